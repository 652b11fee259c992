// The copy of the open catalogue into another folder: the database by VACUUM INTO under the
// lock, the file tree on the blocking pool without the lock, then the copy's own record and,
// for a move, the switch to the copy.
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/open_hook.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"

namespace zv::catalog {
namespace {

constexpr const char* kTarget = "zelvio_lib::catalog::commands";
constexpr const char* kProgressEvent = "catalog_copy_progress";

// File names go to the page as text; bytes that are not UTF-8 become U+FFFD.
std::string lossy(const std::string& s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// ZELVIO_TEST_COPY_FILE_DELAY_MS (tests only): a pause after each copied file, so that a test
// can kill the program while the tree copy is running.
std::chrono::milliseconds test_file_delay() {
  const char* v = std::getenv("ZELVIO_TEST_COPY_FILE_DELAY_MS");
  if (!v) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
}

constexpr const char* kCopyDbTemporaryName = "catalog.db.copie-en-cours";

// The top-level files the VACUUM has already written: catalog.db, its WAL, its shared memory.
bool is_database_file(const std::string& name) {
  return name == "catalog.db" || (name.size() > 10 && name.rfind("catalog.db-", 0) == 0);
}

// Without a trailing separator, "." and repeated separators: equality of paths as written.
fs::path lexical_key(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// `inner` lies strictly below `outer` (both canonical).
bool is_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

Status check_destination(const fs::path& source, const fs::path& dest) {
  constexpr const char* kSame = "Le dossier de destination est identique à la source.";
  if (lexical_key(dest) == lexical_key(source)) return fail(kSame);
  if (!dest.is_absolute()) return fail("Le dossier de destination doit être un chemin absolu.");
  // Through links and "..": a destination that resolves into the source would be met again by
  // the tree copy among the source's own entries.
  std::error_code ec;
  fs::path src = fs::weakly_canonical(fs::absolute(source), ec);
  if (ec) return fail("Erreur vérification dossier source: " + error_code_text(ec));
  fs::path dst = fs::weakly_canonical(dest, ec);
  if (ec) return fail("Erreur vérification dossier destination: " + error_code_text(ec));
  if (lexical_key(dst) == lexical_key(src)) return fail(kSame);
  if (is_below(dst, src))
    return fail(
        "Le dossier de destination ne peut pas se trouver dans le dossier du catalogue "
        "source.");
  return {};
}

// Sum of the file sizes under the root; directory links are not followed.
Result<std::uint64_t> tree_size(const fs::path& root) {
  std::error_code ec;
  std::uint64_t total = 0;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;  // a dangling link is no file: nothing to count
    if (!it->is_regular_file(kind_ec)) continue;
    std::uint64_t size = it->file_size(ec);
    if (ec) break;
    total += size;
  }
  if (ec) return fail("Erreur calcul taille: " + error_code_text(ec));
  return total;
}

struct TreeCopy {
  host::App app;
  std::uint64_t total = 0;
  std::uint64_t copied = 0;
  std::chrono::milliseconds delay{0};
};

void emit_progress(const TreeCopy& t, const std::string& name) {
  const std::uint64_t pct =
      t.total == 0 ? 0 : std::min<std::uint64_t>(t.copied * 100 / t.total, 100);
  ordered_json payload = {{"copiedBytes", t.copied},
                          {"totalBytes", t.total},
                          {"currentFile", name},
                          {"percentage", pct}};
  (void)t.app.emit(kProgressEvent, payload);
}

Status copy_catalog_tree(const fs::path& from, const fs::path& to, TreeCopy& t, bool skip_db) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return fail("Erreur création dossier " + to.string() + ": " + error_code_text(ec));
  fs::directory_iterator it(from, ec), end;
  if (ec) return fail("Erreur lecture dossier " + from.string() + ": " + error_code_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail("Erreur entrée dossier: " + error_code_text(ec));
    const fs::path& src = it->path();
    const std::string name = lossy(src.filename().string());
    if (skip_db && is_database_file(name)) {
      ZV_INFO(kTarget, "[catalog_copy_to] Fichier DB exclu de la copie fs (déjà traité) : {}",
              name);
      continue;
    }
    const fs::path dst = to / src.filename();
    std::error_code kind_ec;
    const bool link = it->is_symlink(kind_ec);
    const bool dir = it->is_directory(kind_ec);
    if (link && dir) {
      // A link may lead anywhere, up to the catalogue itself: its target is not copied.
      ZV_WARN(kTarget, "[catalog_copy_to] Lien vers un dossier non suivi : {}", src.string());
      continue;
    }
    if (dir) {
      ZV_TRY_VOID(copy_catalog_tree(src, dst, t, false));
      continue;
    }
    // A retry into the folder of a killed copy takes the place of what that one left.
    if (auto placed = place_copy_durably(src, dst, Existing::Replace); !placed)
      return fail("Erreur copie " + src.string() + " → " + dst.string() + ": " + placed.error());
    std::uint64_t size = fs::file_size(dst, ec);
    if (ec)
      return fail("Erreur copie " + src.string() + " → " + dst.string() + ": " +
                  error_code_text(ec));
    t.copied += size;
    emit_progress(t, name);
    if (t.delay.count() > 0) std::this_thread::sleep_for(t.delay);
  }
  return {};
}

Status rewrite_copy_config(const fs::path& source, const fs::path& dest, const fs::path& db) {
  auto conn = sql::Db::open(db.string(), kCatalogOpenFlags);
  if (!conn) return fail("Erreur ouverture DB destination: " + conn.error());
  (void)conn->busy_timeout(std::chrono::milliseconds(kBusyTimeoutMs));
  auto text = catalog_config_for_folder(dest).to_json_text();
  if (!text) return fail("Erreur sérialisation config: " + text.error());
  auto updated =
      conn->execute("UPDATE catalog_meta SET value = ? WHERE key = 'config'", text.value());
  if (!updated) return fail("Erreur mise à jour config dans DB: " + updated.error());
  ZV_INFO(kTarget, "[catalog_copy_to] Config catalogue mise à jour: {} → {}", source.string(),
          dest.string());
  return {};
}

}  // namespace

Status copy_catalog_to(const host::App& app, CatalogState& state, const std::string& dest_text,
                       bool switch_to_destination) {
  fs::path source;
  {
    ZV_TRY(CatalogGuard g, lock_open_catalog(state));
    source = (*g)->config.root_path;
  }
  const fs::path dest(dest_text);
  ZV_TRY_VOID(check_destination(source, dest));

  // The copy's database keeps a temporary name until every file is there: a killed copy never
  // looks like a good catalogue, and a retry starts again from its own temporary name.
  const fs::path db_final = dest / "catalog.db";
  const fs::path db_copy = dest / kCopyDbTemporaryName;
  {
    ZV_TRY(CatalogGuard g, lock_open_catalog(state));
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail("Erreur création dossier destination: " + error_code_text(ec));
    // A catalogue already there is never replaced.
    if (fs::exists(fs::symlink_status(db_final, ec)))
      return fail("Erreur VACUUM INTO catalog.db: output file already exists");
    fs::remove(db_copy, ec);
    if (ec) return fail("Erreur suppression " + db_copy.string() + ": " + error_code_text(ec));
    // Bound, not spliced into the statement: the path is data whatever quotes it holds.
    auto vacuum = (*g)->conn.execute("VACUUM INTO ?1", db_copy.string());
    if (!vacuum) return fail("Erreur VACUUM INTO catalog.db: " + vacuum.error());
    ZV_INFO(kTarget, "[catalog_copy_to] DB copiée via VACUUM INTO → {}", db_copy.string());
  }

  auto task = app.runtime().spawn_blocking([app, source, dest]() -> Status {
    ZV_TRY(std::uint64_t total, tree_size(source));
    TreeCopy t{app, total, 0, test_file_delay()};
    return copy_catalog_tree(source, dest, t, true);
  });
  Result<Status> joined = task.get();
  if (!joined) return fail("Erreur tâche copie: " + joined.error());
  if (!joined.value()) return joined.value();

  ZV_TRY_VOID(rewrite_copy_config(source, dest, db_copy));
  {
    std::error_code ec;
    fs::rename(db_copy, db_final, ec);
    if (ec) return fail("Erreur renommage " + db_copy.string() + ": " + error_code_text(ec));
    (void)sync_directory(dest);
  }

  if (switch_to_destination) {
    auto opened = CatalogManager::open(catalog_config_for_folder(dest));
    if (!opened) return fail("Erreur ouverture catalogue destination: " + opened.error());
    run_catalog_open_hook(opened.value());
    ZV_TRY_VOID(install_catalog(state, std::move(opened).value()));
    ZV_INFO(kTarget, "[catalog_copy_to] Catalogue actif basculé sur la destination: {}",
            dest.string());
  } else {
    ZV_INFO(kTarget, "[catalog_copy_to] Mode backup: catalogue actif inchangé ({})",
            source.string());
  }
  (void)app.emit(
      kProgressEvent,
      ordered_json{
          {"copiedBytes", 0}, {"totalBytes", 0}, {"currentFile", ""}, {"percentage", 100}});
  return {};
}

}  // namespace zv::catalog
