#include "zelvio/catalog/store/catalog_manager.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <system_error>

#include "kept_upkeep.h"
#include "wal_checkpointer.h"
#include "zelvio/catalog/schema/migration_runner.h"
#include "zelvio/catalog/seeds/composition_sources.h"
#include "zelvio/catalog/seeds/label_seeds.h"
#include "zelvio/catalog/seeds/predefined_scenarios.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/catalog/store/kept_rows.h"
#include "zelvio/catalog/store/open_hook.h"
#include "zelvio/catalog/store/session_photo_stats.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/host/paths.h"

namespace zv::catalog {
namespace {

constexpr const char* kNotACatalogue =
    "ce fichier catalog.db n'est pas un catalogue Zelvio (il n'a pas été modifié)";

// SQLite here is built with URI names on by default, whatever the open flags say: a relative
// name beginning "file:" is made a plain path so that it is never read as a URI.
std::string sqlite_name(const fs::path& p) {
  std::string s = p.string();
  if (s.rfind("file:", 0) == 0) return "./" + s;
  return s;
}

// A connection as every catalogue use opens it, without the manager's pragmas.
Result<sql::Db> open_connection(const fs::path& db_path) {
  ZV_TRY(sql::Db db, sql::Db::open(sqlite_name(db_path), kCatalogOpenFlags));
  ZV_TRY_VOID(db.busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs)));
  return db;
}

// WAL keeps its index in shared memory, which a network file system does not share between
// hosts: two workstations on one catalogue would corrupt it.
const char* journal_mode_for(const fs::path& db_path) {
  struct statfs st {};
  fs::path dir = db_path.parent_path();
  if (dir.empty()) dir = ".";
  if (::statfs(dir.c_str(), &st) != 0) return "WAL";
  return journal_mode_for_fs_magic(std::int64_t(st.f_type));
}

Status configure_manager_connection(sql::Db& db, const fs::path& db_path) {
  const std::string_view mode = journal_mode_for(db_path);
  // Freed pages are zeroed, whatever the library's default: a deleted row leaves no byte.
  ZV_TRY_VOID(db.exec(fmt::format(
      "PRAGMA foreign_keys = ON;\nPRAGMA secure_delete = ON;\nPRAGMA journal_mode = {};\nPRAGMA "
      "busy_timeout = {};",
      mode, kBusyTimeoutMs)));
  return configure_scale_pragmas(db, mode == "WAL");
}

// Read-only probe run before anything is written: the core tables, or the config row.
Result<bool> looks_like_catalogue(sql::Db& db) {
  ZV_TRY(std::int64_t core,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND "
                                      "name IN ('patients', 'sessions', 'photos', 'tags')"));
  if (core >= 4) return true;
  ZV_TRY(std::int64_t meta,
         db.query_value<std::int64_t>(
             "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='catalog_meta'"));
  if (meta == 0) return false;
  ZV_TRY(std::int64_t config,
         db.query_value<std::int64_t>("SELECT COUNT(*) FROM catalog_meta WHERE key = 'config'"));
  return config > 0;
}

void warn_if_failed(const Status& s, const char* line) {
  if (!s) ZV_WARN(kDatabaseTarget, "{}{}", line, s.error());
}

Status create_folder(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(error_code_text(ec));
  return {};
}

// Makes catalog.db exclusively, so that a failed creation knows it may remove it again.
bool make_new_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void remove_database_files(const fs::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = db_path;
    p += suffix;
    std::error_code ec;
    fs::remove(p, ec);
    if (ec)
      ZV_WARN(kDatabaseTarget, "[CatalogManager::create] {} non supprimé après l'échec : {}",
              p.string(), error_code_text(ec));
  }
}

Result<std::shared_ptr<CatalogManager>> create_in_new_file(const CatalogConfig& config) {
  ZV_TRY(sql::Db db, open_connection(config.db_path));
  ZV_TRY_VOID(configure_manager_connection(db, config.db_path));
  ZV_TRY_VOID(run_migrations(db, MigrationOptions{config.root_path, std::nullopt}));
  ZV_TRY_VOID(ensure_scale_indexes(db));
  ZV_TRY_VOID(ensure_text_search(db));
  ZV_TRY_VOID(ensure_gallery_counts(db));
  ZV_TRY_VOID(ensure_session_photo_stats(db));
  ZV_TRY_VOID(ensure_sync_queue_triggers(db));
  ZV_TRY_VOID(ensure_held_media(db));
  ZV_TRY_VOID(ensure_rows_go_with_theirs(db, opened_tables_named_rows()));
  auto m = std::make_shared<CatalogManager>(config, std::move(db));
  ZV_TRY_VOID(seed_tag_catalogue(m->conn));
  warn_if_failed(seed_predefined_custom_labels(m->conn),
                 "[CatalogManager::create] seed_custom_labels a échoué (non bloquant) : ");
  warn_if_failed(ensure_composition_sources_column(m->conn),
                 "[CatalogManager::create] colonne des planches non ajoutée (non bloquant) : ");
  warn_if_failed(
      ensure_export_settings_table(m->conn),
      "[CatalogManager::create] table des réglages d'export non créée (non bloquant) : ");
  ZV_TRY_VOID(save_catalog_config(*m));
  return m;
}

}  // namespace

// ---- the record ----

Result<std::string> CatalogConfig::to_json_text() const {
  auto time_text = [](const SysTime& t) { return format_rfc3339(t, SecondsFormat::AutoSi, true); };
  ordered_json j;
  j["root_path"] = root_path.string();
  j["db_path"] = db_path.string();
  j["media_path"] = media_path.string();
  j["upload_path"] = upload_path.string();
  j["practitioner_id"] = practitioner_id ? ordered_json(*practitioner_id) : ordered_json(nullptr);
  j["created_at"] = time_text(created_at);
  j["last_sync_at"] = last_sync_at ? ordered_json(time_text(*last_sync_at)) : ordered_json(nullptr);
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<CatalogConfig> CatalogConfig::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct CatalogConfig"));
  std::string root, db, media, upload, created;
  std::optional<std::string> practitioner, last_sync;
  FieldReader r(j, "struct CatalogConfig");
  r.req("root_path", root)
      .req("db_path", db)
      .req("media_path", media)
      .req("upload_path", upload)
      .req("practitioner_id", practitioner)
      .req("created_at", created)
      .req("last_sync_at", last_sync);
  if (!r.ok()) return fail(r.error());
  auto created_at = parse_rfc3339(created);
  if (!created_at) return fail("invalid value: `created_at`, expected an RFC 3339 time");
  CatalogConfig c{root, db, media, upload, practitioner, *created_at, std::nullopt};
  if (last_sync) {
    auto t = parse_rfc3339(*last_sync);
    if (!t) return fail("invalid value: `last_sync_at`, expected an RFC 3339 time");
    c.last_sync_at = *t;
  }
  return c;
}

Result<CatalogConfig> CatalogConfig::from_json_text(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  return from_json(j);
}

CatalogConfig new_catalog_config(const fs::path& root) {
  return CatalogConfig{root,         root / "catalog.db", root / "media", root / "upload",
                       std::nullopt, wall_now(),          std::nullopt};
}

// ---- the manager ----

CatalogManager::CatalogManager(CatalogConfig c, sql::Db db)
    : config(std::move(c)), conn(std::move(db)) {}

CatalogManager::~CatalogManager() = default;

namespace {

// From here on the log is copied back by a thread of its own; where its connection does not
// open, SQLite's automatic checkpoints stay.
void hand_over_checkpoints(CatalogManager& m) {
  auto mode = m.conn.query_value<std::string>("PRAGMA journal_mode");
  if (!mode || *mode != "wal") return;
  auto own = open_connection(m.config.db_path);
  if (!own) {
    ZV_WARN(kDatabaseTarget, "[CatalogManager] connexion des points de reprise : {}", own.error());
    return;
  }
  m.checkpointer = WalCheckpointer::start(m.conn, std::move(*own));
}

}  // namespace

Result<std::shared_ptr<CatalogManager>> CatalogManager::open(const CatalogConfig& config) {
  std::error_code ec;
  if (!fs::exists(config.db_path, ec) || ec) return fail(sql::kNoRows);

  ZV_TRY(sql::Db db, open_connection(config.db_path));
  ZV_TRY(bool is_catalogue, looks_like_catalogue(db));
  if (!is_catalogue) return fail(kNotACatalogue);

  if (!fs::exists(config.upload_path, ec)) ZV_TRY_VOID(create_folder(config.upload_path));

  ZV_TRY_VOID(configure_manager_connection(db, config.db_path));
  ZV_TRY_VOID(run_migrations(db, MigrationOptions{config.root_path, std::nullopt}));
  warn_if_failed(ensure_scale_indexes(db),
                 "[CatalogManager::open] index de recherche non créés (non bloquant) : ");
  warn_if_failed(ensure_text_search(db),
                 "[CatalogManager::open] index des noms de fichier non créé (non bloquant) : ");
  warn_if_failed(ensure_gallery_counts(db),
                 "[CatalogManager::open] décomptes de la galerie non tenus (non bloquant) : ");
  warn_if_failed(ensure_session_photo_stats(db),
                 "[CatalogManager::open] décomptes des séances non tenus (non bloquant) : ");
  warn_if_failed(ensure_sync_queue_triggers(db),
                 "[CatalogManager::open] file de synchronisation non réparée (non bloquant) : ");
  warn_if_failed(ensure_held_media(db),
                 "[CatalogManager::open] relevé des images détenues non tenu (non bloquant) : ");
  warn_if_failed(
      ensure_rows_go_with_theirs(db, opened_tables_named_rows()),
      "[CatalogManager::open] lignes tenues à côté non liées aux leurs (non bloquant) : ");
  warn_if_failed(drop_former_objects(db),
                 "[CatalogManager::open] anciens déclencheurs non supprimés (non bloquant) : ");
  auto m = std::make_shared<CatalogManager>(config, std::move(db));
  warn_if_failed(seed_predefined_custom_labels(m->conn),
                 "[CatalogManager::open] seed_custom_labels a échoué (non bloquant) : ");
  warn_if_failed(seed_predefined_scenarios(m->conn),
                 "[CatalogManager::open] seed des scénarios a échoué (non bloquant) : ");
  warn_if_failed(ensure_composition_sources_column(m->conn),
                 "[CatalogManager::open] colonne des planches non ajoutée (non bloquant) : ");
  warn_if_failed(ensure_export_settings_table(m->conn),
                 "[CatalogManager::open] table des réglages d'export non créée (non bloquant) : ");
  hand_over_checkpoints(*m);
  return m;
}

Result<std::shared_ptr<CatalogManager>> CatalogManager::create(const CatalogConfig& config) {
  ZV_TRY_VOID(create_folder(config.root_path));
  ZV_TRY_VOID(create_folder(config.media_path));
  ZV_TRY_VOID(create_folder(config.upload_path));
  const bool made_here = make_new_file(config.db_path);
  auto m = create_in_new_file(config);
  // The connection is closed by now: a half-made catalogue must not pass for one later.
  if (!m && made_here) remove_database_files(config.db_path);
  if (m) hand_over_checkpoints(**m);
  return m;
}

Result<CatalogGuard> lock_open_catalog(CatalogState& state) {
  ZV_TRY(CatalogGuard g, state.inner.lock());
  if (!*g) return fail(kCatalogNotOpen);
  return g;
}

namespace {
constexpr std::size_t kMaxOpenHooks = 8;
std::array<std::atomic<CatalogOpenHook>, kMaxOpenHooks> g_open_hooks{};
}  // namespace

void add_catalog_open_hook(CatalogOpenHook hook) {
  for (auto& slot : g_open_hooks) {
    CatalogOpenHook expected = nullptr;
    if (slot.compare_exchange_strong(expected, hook) || expected == hook) return;
  }
}

void run_catalog_open_hook(const std::shared_ptr<CatalogManager>& manager) {
  for (auto& slot : g_open_hooks)
    if (CatalogOpenHook hook = slot.load()) hook(manager);
}

Status install_catalog(CatalogState& state, std::shared_ptr<CatalogManager> manager) {
  std::shared_ptr<CatalogManager> previous;
  {
    ZV_TRY(CatalogGuard g, state.inner.lock());
    previous = std::exchange(*g, std::move(manager));
  }
  // Closing checkpoints the WAL; done outside the lock.
  previous.reset();
  return {};
}

bool has_core_tables(CatalogManager& m) {
  auto n = m.conn.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name IN ('patients', "
      "'sessions', 'photos', 'tags')");
  return n && *n >= 4;
}

fs::path catalog_media_dir(const CatalogManager& m) { return m.config.media_path; }

Status save_catalog_config(CatalogManager& m) {
  ZV_TRY(std::string text, m.config.to_json_text());
  ZV_TRY_VOID(m.conn.execute(
      "INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('config', ?)", text));
  return {};
}

bool catalog_db_exists(const fs::path& folder) {
  std::error_code ec;
  (void)fs::status(folder / "catalog.db", ec);
  return !ec;
}

std::optional<CatalogConfig> read_catalog_config(const fs::path& folder) {
  if (!catalog_db_exists(folder)) return std::nullopt;
  auto db = open_connection(folder / "catalog.db");
  if (!db) return std::nullopt;
  auto text = db->query_value<std::string>("SELECT value FROM catalog_meta WHERE key = 'config'");
  if (!text) return std::nullopt;
  auto config = CatalogConfig::from_json_text(*text);
  if (!config) return std::nullopt;
  return std::move(config).value();
}

std::optional<std::string> catalog_owner(const fs::path& folder) {
  auto c = read_catalog_config(folder);
  if (!c) return std::nullopt;
  return c->practitioner_id;
}

Status claim_catalog_owner(const fs::path& folder, const std::string& practitioner_id) {
  auto c = read_catalog_config(folder);
  if (!c) return fail("catalogue illisible");
  if (c->practitioner_id) {
    if (*c->practitioner_id == practitioner_id) return {};
    return fail("catalogue déjà rattaché au praticien " + *c->practitioner_id);
  }
  c->practitioner_id = practitioner_id;
  ZV_TRY(std::string text, c->to_json_text());
  ZV_TRY(sql::Db db, open_connection(folder / "catalog.db"));
  ZV_TRY_VOID(
      db.execute("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('config', ?)", text));
  ZV_INFO(kDatabaseTarget, "[Catalog] catalogue rattaché au praticien {}", practitioner_id);
  return {};
}

Result<fs::path> default_catalog_dir() {
  fs::path base = host::profile_dir().value_or(fs::path("."));
  if (auto pictures = host::pictures_dir()) base = pictures.value();
  return base / "Zelvio";
}

const char* journal_mode_for_fs_magic(std::int64_t magic) {
  switch (std::uint32_t(magic)) {
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x517Bu:      // SMB
    case 0x6969u:      // NFS
      return "DELETE";
    default:
      return "WAL";
  }
}

Status ensure_export_settings_table(sql::Db& db) {
  return db.exec(
      "CREATE TABLE IF NOT EXISTS export_settings (id TEXT PRIMARY KEY, value TEXT NOT NULL, "
      "updated_at TEXT NOT NULL DEFAULT (datetime('now')), sync_status TEXT DEFAULT 'pending');\n"
      "DROP TRIGGER IF EXISTS trg_export_settings_updated;\n"
      "CREATE TRIGGER trg_export_settings_updated AFTER UPDATE ON export_settings FOR EACH ROW "
      "WHEN NEW.updated_at IS OLD.updated_at BEGIN UPDATE export_settings SET updated_at = "
      "datetime('now') WHERE id = NEW.id; END;\n"
      "DROP TRIGGER IF EXISTS trg_export_settings_tombstone;\n"
      "CREATE TRIGGER trg_export_settings_tombstone AFTER DELETE ON export_settings FOR EACH ROW "
      "BEGIN INSERT INTO sync_tombstones (table_name, record_id) VALUES ('export_settings', "
      "OLD.id) ON CONFLICT(table_name, record_id) DO UPDATE SET deleted_at = excluded.deleted_at; "
      "END;");
}

Status drop_former_objects(sql::Db& db) {
  // The count of changes to the patients alike, replaced by sync_duplicate_count: its triggers
  // went on firing on every write of a patient. Its table goes with them, so that an earlier
  // version, which makes both when the table is missing, counts its patients anew rather than
  // trust a count that no longer moves.
  return db.exec(
      "DROP TRIGGER IF EXISTS trg_patients_duplicates_added;\n"
      "DROP TRIGGER IF EXISTS trg_patients_duplicates_removed;\n"
      "DROP TRIGGER IF EXISTS trg_patients_duplicates_changed;\n"
      "DROP TABLE IF EXISTS sync_duplicate_groups;");
}

Status ensure_sync_queue_triggers(sql::Db& db) {
  struct Queued {
    const char* trigger;
    const char* table;
    const char* action;
  };
  constexpr Queued kQueued[] = {{"trg_patients_sync_insert", "patients", "insert"},
                                {"trg_patients_sync_update", "patients", "update"},
                                {"trg_sessions_sync_insert", "sessions", "insert"},
                                {"trg_photos_sync_insert", "photos", "insert"}};
  constexpr std::string_view kReplace = "INSERT OR REPLACE INTO sync_queue";
  // A random key puts each new entry on its own page of the key's index: in a large catalogue
  // a pull or an import of n rows then writes some n pages more. The milliseconds first (12
  // hexadecimal digits), then 10 random bytes: still 32 lower-case hexadecimal characters, and
  // the entries of one moment lie together.
  constexpr std::string_view kRandomId = "lower(hex(randomblob(16)))";
  constexpr std::string_view kTimedId =
      "printf('%012x', CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)) || "
      "lower(hex(randomblob(10)))";
  std::string sql;
  for (const Queued& q : kQueued) {
    ZV_TRY(auto text,
           db.query_optional("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?1",
                             {std::string(q.trigger)},
                             [](const sql::Row& r) { return r.get<std::string>(0); }));
    if (!text) continue;
    bool changed = false;
    if (const auto at = text->find(kReplace); at != std::string::npos) {
      text->replace(at, kReplace.size(),
                    fmt::format("DELETE FROM sync_queue WHERE table_name = '{}' AND record_id = "
                                "NEW.id AND action = '{}';\n    INSERT INTO sync_queue",
                                q.table, q.action));
      changed = true;
    }
    if (const auto at = text->find(kRandomId); at != std::string::npos) {
      text->replace(at, kRandomId.size(), kTimedId);
      changed = true;
    }
    if (changed) sql += fmt::format("DROP TRIGGER {};\n{};\n", q.trigger, *text);
  }
  if (sql.empty()) return {};
  ZV_TRY(sql::Transaction tx, db.transaction(sql::TxKind::Immediate));
  ZV_TRY_VOID(db.exec(sql));
  return tx.commit();
}

namespace {

// The queue's rows carry their row's values (names, notes) in their payload; only the
// statistics read them.
std::vector<NamedRows> sync_queue_named_rows() {
  std::vector<NamedRows> out;
  for (const char* t : {"patients", "sessions", "photos"})
    out.push_back({"sync_queue", "record_id", t, fmt::format("table_name = '{}'", t), false, true});
  return out;
}

}  // namespace

std::vector<NamedRows> opened_tables_named_rows() {
  std::vector<NamedRows> out = kept_tables_named_rows();
  for (auto more : {session_photo_stats_named_rows(), sync_queue_named_rows()})
    out.insert(out.end(), more.begin(), more.end());
  return out;
}

Status ensure_scale_indexes(sql::Db& db) {
  return db.exec(
      // The gallery's default order (newest first, then id), live photos only: a page is read
      // straight off the index.
      "CREATE INDEX IF NOT EXISTS idx_photos_gallery_order ON photos("
      "COALESCE(captured_at_exif, created_at, '') DESC, id) WHERE deleted_at IS NULL;\n"
      // The live photos of each session, their times beside: the gallery's count and the
      // sessions' photo counts and latest times are read off the index alone.
      "CREATE INDEX IF NOT EXISTS idx_photos_live_session ON photos(session_id, "
      "captured_at_exif, created_at) WHERE deleted_at IS NULL;\n"
      // The photos of a tag read off the index alone: the gallery's tag filter builds its set of
      // photos without a row of photo_tags each.
      "CREATE INDEX IF NOT EXISTS idx_photo_tags_tag_photo ON photo_tags(tag_id, photo_id);\n"
      // The gallery's date filter and the count of the last days.
      "CREATE INDEX IF NOT EXISTS idx_photos_created_at ON photos(created_at);\n"
      // The trash's counts per root read only trashed rows.
      "CREATE INDEX IF NOT EXISTS idx_photos_deleted_root ON photos(deleted_root) "
      "WHERE deleted_root IS NOT NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_sessions_deleted_root ON sessions(deleted_root) "
      "WHERE deleted_root IS NOT NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_patients_deleted_root ON patients(deleted_root) "
      "WHERE deleted_root IS NOT NULL;\n"
      // The sessions and patients in the trash (few), as the photos have them: the pull's
      // repair of rows trashed under no root reads only those.
      "CREATE INDEX IF NOT EXISTS idx_sessions_deleted ON sessions(deleted_at) "
      "WHERE deleted_at IS NOT NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_patients_deleted ON patients(deleted_at) "
      "WHERE deleted_at IS NOT NULL;\n"
      // The home search's sessions in their order, read without a sort (ties in table order,
      // as the sort gave them).
      "CREATE INDEX IF NOT EXISTS idx_sessions_home_order ON sessions(created_at DESC, "
      "captured_at DESC) WHERE specialty_id IS NOT NULL AND deleted_at IS NULL;\n"
      // The sessions of one speciality in the same order, read without a sort. No column past
      // the two times: every indexed column orders the ties, which must stay in table order.
      "CREATE INDEX IF NOT EXISTS idx_sessions_specialty_order ON sessions(specialty_id, "
      "created_at DESC, captured_at DESC) WHERE specialty_id IS NOT NULL AND deleted_at IS NULL;\n"
      // The live photos of each session (in idx_photos_live_session's order) and the live
      // patients, each with the column its condition reads: a list of sessions reads its photos
      // and patients off these alone, without looking up the row of each.
      "CREATE INDEX IF NOT EXISTS idx_photos_live_session_times ON photos(session_id, "
      "captured_at_exif, created_at, deleted_at) WHERE deleted_at IS NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_patients_live ON patients(id, deleted_at, nom, prenom, "
      "date_naissance) WHERE deleted_at IS NULL;\n"
      // The hash backfill finds what is left without reading every photo, in table order
      // (every key is null, so the entries follow the rowid).
      "CREATE INDEX IF NOT EXISTS idx_photos_raw_hash_missing ON photos(raw_content_hash) "
      "WHERE raw_content_hash IS NULL AND raw_path IS NOT NULL AND raw_path != '';\n"
      // A photo's local copies of one picture, with where each is stored: the media step, the
      // case imports and pickups look one up a photo, which must not read every photo.
      "CREATE INDEX IF NOT EXISTS idx_photos_raw_hash ON photos(raw_content_hash, raw_path) "
      "WHERE raw_content_hash IS NOT NULL;\n"
      // What a synchronisation reads at every run, each off an index so that a run with
      // nothing new costs the same in any catalogue: the rows changed since the last push, in
      // their order of change;
      "CREATE INDEX IF NOT EXISTS idx_photos_updated_at ON photos(updated_at);\n"
      "CREATE INDEX IF NOT EXISTS idx_sessions_updated_at ON sessions(updated_at);\n"
      "CREATE INDEX IF NOT EXISTS idx_patients_updated_at ON patients(updated_at);\n"
      "CREATE INDEX IF NOT EXISTS idx_clinical_cases_updated_at ON clinical_cases(updated_at);\n"
      "CREATE INDEX IF NOT EXISTS idx_sync_tombstones_deleted_at ON sync_tombstones(deleted_at);\n"
      // the photos marked as another's duplicate (few), which the foreign key's check reads
      // when a photo is deleted or a pulled one written, instead of every photo;
      "CREATE INDEX IF NOT EXISTS idx_photos_duplicate_of ON photos(duplicate_of) "
      "WHERE duplicate_of IS NOT NULL;\n"
      // the photo stored at a path (the files of each photo received, removed or moved);
      "CREATE INDEX IF NOT EXISTS idx_photos_raw_path ON photos(raw_path) "
      "WHERE raw_path IS NOT NULL;\n"
      // the photos the media step fills (the receiver's query carries the same terms);
      "CREATE INDEX IF NOT EXISTS idx_photos_awaiting_media ON photos(session_id) WHERE "
      "COALESCE(raw_path, '') = '' AND COALESCE(proxy_path, '') = '' AND "
      "COALESCE(raw_content_hash, '') <> '';\n"
      // (those without any file are counted by triggers instead: held_media.h)
      "DROP INDEX IF EXISTS idx_photos_without_media;\n"
      // the edits not yet in the replicated journal;
      "CREATE INDEX IF NOT EXISTS idx_adjustments_history_unjournaled ON "
      "photo_adjustments_history(photo_id) WHERE event_id IS NULL;\n"
      // the patients with a picture of their own, by its hash.
      "CREATE INDEX IF NOT EXISTS idx_patients_picture ON patients(profil_picture_hash) "
      "WHERE profil_picture IS NOT NULL;\n"
      "CREATE INDEX IF NOT EXISTS idx_patients_picture_hash ON patients(profil_picture_hash) "
      "WHERE profil_picture_hash IS NOT NULL AND profil_picture_hash <> '';\n"
      // The synchronisation entries that have no attempt left (few or none): the statistics
      // count the others as all entries but these, each count read off an index.
      "CREATE INDEX IF NOT EXISTS idx_sync_queue_spent ON sync_queue(attempts, max_attempts) "
      "WHERE (attempts < max_attempts) IS NOT 1;");
}

Status configure_scale_pragmas(sql::Db& db, bool local_file) {
  // 64 MiB of page cache (negative: KiB) and sorts and temporary B-trees in memory; on a local
  // file, reads through a map of up to 2 GiB of it (SQLite's own cap): the rows a large
  // catalogue's counts and pages visit lie all over the file, and through the map they are
  // read from the system's cache without a copy each (a network file system's pages may change
  // under a map).
  ZV_TRY_VOID(db.exec("PRAGMA cache_size = -65536;\nPRAGMA temp_store = MEMORY;"));
  return db.exec(local_file ? "PRAGMA mmap_size = 2147418112;" : "PRAGMA mmap_size = 0;");
}

}  // namespace zv::catalog
