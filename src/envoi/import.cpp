#include "zelvio/envoi/import.h"

#include <tbb/task_arena.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/uuid.h"
#include "zelvio/envoi/lecture.h"
#include "zelvio/envoi/row_source.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/media_sync.h"
#include "zelvio/receiver/media_transfer.h"
#include "zelvio/receiver/projection.h"
#include "zelvio/receiver/sync.h"
#include "zelvio/sync_proto/envoi_rows.h"

namespace zv::envoi {
namespace {

constexpr const char* kLog = "zelvio_lib::envoi::import";
constexpr const char* kWriteFailed = "Écriture impossible : ";

struct Checked {
  std::string staging_name;
  bool deja_present = false;
  catalog::CatalogConfig config;
};

Result<Checked> check_against_catalogue(catalog::CatalogState& state, const Manifeste& m) {
  ZV_TRY(auto guard, lock_catalog(state));
  auto& conn = (*guard)->conn;
  ZV_TRY(std::uint32_t version, read_schema_version(conn));
  if (m.catalogue > version) return fail(kTooNew);
  ZV_TRY(auto tomb,
         conn.prepare("SELECT 1 FROM sync_tombstones WHERE table_name = 'clinical_cases' "
                      "AND record_id = ?1"));
  ZV_TRY_VOID(tomb.bind(1, sql::Value(m.casId)));
  ZV_TRY(bool deleted, tomb.step());
  if (deleted)
    return fail("Ce cas a été supprimé de votre catalogue : il ne peut pas être rouvert.");
  ZV_TRY(auto count, conn.prepare("SELECT COUNT(*) FROM clinical_cases WHERE id = ?1"));
  ZV_TRY_VOID(count.bind(1, sql::Value(m.casId)));
  ZV_TRY(bool counted, count.step());
  Checked c;
  c.deja_present = counted && count.row().get<std::int64_t>(0).value_or(0) > 0;
  c.staging_name = "envoi-" + uuid_v4();
  c.config = (*guard)->config;
  return c;
}

// The columns a package may write per table: what a sender's collect puts there. A package
// cannot so set a path, a trash mark or a counter on a row this catalogue already has.
Result<std::map<std::string, std::set<std::string>>> allowed_columns(catalog::CatalogState& state) {
  std::map<std::string, std::set<std::string>> out;
  for (const char* t : {"patients", "sessions", "photos", "photo_edit_events", "clinical_cases"}) {
    const auto* cols = sync_proto::envoi_columns(t);
    auto& set = out[t];
    for (const char* c : cols->always) set.insert(c);
    for (const char* c : cols->with_identity) set.insert(c);
  }
  ZV_TRY(auto guard, lock_catalog(state));
  for (const char* t : {"specialities", "classes", "custom_labels"}) {
    ZV_TRY(auto cols, receiver::replicated_columns((*guard)->conn, t));
    out[t] = {cols.begin(), cols.end()};
  }
  out["custom_labels"].erase("reference_image_path");
  return out;
}

std::vector<receiver::PulledRow> as_pulled(
    const std::vector<const LigneEnvoi*>& rows,
    const std::map<std::string, std::set<std::string>>& allowed, const std::string& origin) {
  std::vector<receiver::PulledRow> out;
  std::int64_t seq = 0;
  for (const auto* r : rows) {
    json content = json::object();
    const auto& keep = allowed.at(r->table);
    for (auto it = r->contenu.begin(); it != r->contenu.end(); ++it)
      if (keep.count(it.key())) content[it.key()] = it.value();
    receiver::PulledRow p;
    p.server_seq = ++seq;
    p.table_name = r->table;
    p.record_id = r->id;
    p.row_updated_at = r->updated_at;
    p.payload_json = dump_compact(content);
    p.origin_device_id = origin;
    out.push_back(std::move(p));
  }
  return out;
}

struct PlacementTarget {
  std::string patient_id, session_id;
  fs::path root, raw, proxy, thumbs;
  std::optional<fs::path> shared;
  bool done = false;
};

Result<PlacementTarget> placement_target(catalog::CatalogState& state, const EnvoiOriginal& o) {
  ZV_TRY(auto guard, lock_catalog(state));
  auto& m = **guard;
  PlacementTarget t;
  t.root = m.config.root_path;
  auto st = m.conn.prepare(
      "SELECT p.session_id, s.patient_id, COALESCE(p.raw_path, '')\n"
      "      FROM photos p JOIN sessions s ON s.id = p.session_id WHERE p.id = ?1");
  if (!st) return fail("photo absente du catalogue : " + st.error());
  ZV_TRY_VOID(st->bind(1, sql::Value(o.photo_id)));
  auto has = st->step();
  if (!has) return fail("photo absente du catalogue : " + has.error());
  if (!*has) return fail("photo absente du catalogue : aucune ligne");
  t.session_id = st->row().get<std::string>(0).value_or("");
  t.patient_id = st->row().get<std::string>(1).value_or("");
  const std::string own = st->row().get<std::string>(2).value_or("");
  std::error_code ec;
  if (!own.empty() && fs::is_regular_file(catalog::resolve_catalog_path(t.root, own), ec)) {
    t.done = true;
    return t;
  }
  ZV_TRY(t.shared, catalog::find_raw_path_by_content_hash(m, o.empreinte, o.photo_id));
  if (auto made = catalog::ensure_session_dirs(m, t.patient_id, t.session_id); !made)
    return fail(kWriteFailed + made.error());
  t.raw = catalog::session_raw_dir(m, t.patient_id, t.session_id);
  t.proxy = catalog::session_proxy_dir(m, t.patient_id, t.session_id);
  t.thumbs = catalog::session_thumbs_dir(m, t.patient_id, t.session_id);
  return t;
}

// The proxies and thumbnails of an import, made on a few threads in the order they are asked
// for, each started once those under way leave room for it in a memory budget (one alone may
// pass it). Jobs not started when the pool goes are dropped; those under way are waited for.
class MediaMakers {
 public:
  MediaMakers() {
    try {
      for (std::size_t i = 0; i < kAtOnce; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: submit then makes each one itself.
    }
  }
  ~MediaMakers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      queue_.clear();
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  std::future<receiver::AttachedMedia> submit(receiver::MediaAttachment a) {
    // A JPEG streamed to its proxy holds a few MiB; one held whole, tens.
    const std::uint64_t footprint = imaging::proxy_in_bands_footprint(a.raw_path, a.proxy_max_size,
                                                                      std::uint32_t(a.orientation))
                                        .value_or(kBudget / 2);
    Job job{std::packaged_task<receiver::AttachedMedia()>(
                [a = std::move(a)] { return receiver::make_attached_media(a); }),
            footprint};
    auto made = job.task.get_future();
    if (threads_.empty()) {
      job.task();
      return made;
    }
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_all();
    return made;
  }

 private:
  static constexpr std::uint64_t kBudget = std::uint64_t(40) << 20;
  static constexpr std::size_t kAtOnce = 8;

  struct Job {
    std::packaged_task<receiver::AttachedMedia()> task;
    std::uint64_t footprint = 0;
  };

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] {
        return stop_ || (!queue_.empty() &&
                         (in_flight_ == 0 || in_flight_ + queue_.front().footprint <= kBudget));
      });
      if (stop_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      in_flight_ += job.footprint;
      lock.unlock();
      // The photos already run side by side: inside one, rows handed to other threads would
      // only wake and switch them.
      tbb::task_arena alone(1);
      alone.execute([&] { job.task(); });
      lock.lock();
      in_flight_ -= job.footprint;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::uint64_t in_flight_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

receiver::MediaAttachment attachment(const EnvoiOriginal& o, const fs::path& raw,
                                     const fs::path& proxy_dir, const fs::path& thumbs_dir,
                                     const fs::path& root, std::uint32_t limit,
                                     std::uint8_t quality) {
  receiver::MediaAttachment a;
  a.photo_id = o.photo_id;
  a.raw_path = raw;
  a.proxy_dir = proxy_dir;
  a.thumbs_dir = thumbs_dir;
  a.root = root;
  a.fallback_stem = o.empreinte.substr(0, 16);
  a.orientation = o.orientation;
  a.proxy_max_size = limit;
  a.proxy_quality = quality;
  return a;
}

// An extracted original. Under the name it will most likely be filed by, its proxy and
// thumbnail are made in the staging folder while the next originals come out of the package;
// a photo filed under that name by that photo takes them, any other makes its own.
struct Staged {
  fs::path file;
  std::string photo_id;  // the photo the files were made for; empty when none were
  std::future<receiver::AttachedMedia> made;
  fs::path proxy, thumb;
};

Status extract_staged(const OpenEnvoi& pkg, const EnvoiOriginal& o, const fs::path& staging,
                      std::uint32_t limit, std::uint8_t quality, MediaMakers& makers, Staged& out) {
  const std::string name = receiver::received_file_name(o.original_filename, o.empreinte);
  const fs::path folder = staging / o.empreinte;
  const fs::path proxies = staging / (o.empreinte + ".proxy"),
                 thumbs = staging / (o.empreinte + ".vignette");
  std::error_code ec;
  // A name the file system cannot hold is left to the filing.
  if (name.size() > 255 || !fs::create_directory(folder, ec) ||
      !fs::create_directory(proxies, ec) || !fs::create_directory(thumbs, ec)) {
    out.file = staging / (o.empreinte + ".bin");
    return extract_original(pkg, o.empreinte, out.file);
  }
  out.file = folder / name;
  ZV_TRY_VOID(extract_original(pkg, o.empreinte, out.file));
  auto a = attachment(o, out.file, proxies, thumbs, staging, limit, quality);
  std::tie(out.proxy, out.thumb) = receiver::attached_media_files(a);
  out.photo_id = o.photo_id;
  out.made = makers.submit(std::move(a));
  return {};
}

// A free name in the session's raw folder for the photo's original, written down before it is
// made.
Result<fs::path> raw_destination(const fs::path& raw, const EnvoiOriginal& o,
                                 catalog::LongWriteRecord& record) {
  const fs::path dest = receiver::free_raw_destination(raw, o.original_filename, o.empreinte);
  if (!catalog::is_strictly_inside(raw, dest))
    return fail("Chemin hors du catalogue : " + dest.string());
  ZV_TRY_VOID(record.will_write(dest));
  return dest;
}

// Linked rather than renamed, so that it never lands over a file another photo took meanwhile;
// the content is synced first and the raw folder after, so that the row committed next never
// names a file a power cut empties. Another file system gets a durable copy instead.
Result<fs::path> move_into_raw(const fs::path& staged, const fs::path& raw, const EnvoiOriginal& o,
                               catalog::LongWriteRecord& record) {
  ZV_TRY(const fs::path dest, raw_destination(raw, o, record));
  if (auto synced = sync_file(staged); !synced) return fail(kWriteFailed + synced.error());
  if (auto placed = link_or_copy_file(staged, dest); !placed)
    return fail(kWriteFailed + placed.error());
  std::error_code ec;
  fs::remove(staged, ec);
  test_seams::slow_file_step();
  return dest;
}

// A photo's files, about to be made or taken from the staging folder.
struct Placement {
  receiver::MediaAttachment media;
  Staged* staged = nullptr;  // made beforehand for this photo, under the same name
};

// Placement up to the making of the proxy and thumbnail: the attachment to make, or none when
// the photo already has its original.
Result<std::optional<Placement>> prepare_placement(catalog::CatalogState& state,
                                                   const EnvoiOriginal& o,
                                                   std::map<std::string, Staged>& extracted,
                                                   catalog::LongWriteRecord& record,
                                                   std::uint32_t limit, std::uint8_t quality) {
  ZV_TRY(PlacementTarget t, placement_target(state, o));
  if (t.done) return std::optional<Placement>();
  fs::path file;
  Staged* staged = nullptr;
  if (t.shared) {
    // The picture another photo holds, under a name of this photo's own: removing either photo
    // leaves the other's original.
    ZV_TRY(file, raw_destination(t.raw, o, record));
    if (auto linked = link_or_copy_file(*t.shared, file); !linked)
      return fail("copie du média : " + linked.error());
  } else if (auto it = extracted.find(o.empreinte); it != extracted.end()) {
    ZV_TRY(file, move_into_raw(it->second.file, t.raw, o, record));
    if (it->second.photo_id == o.photo_id && file.filename() == it->second.file.filename())
      staged = &it->second;
  } else {
    return fail("fichier d'origine absent de l'envoi");
  }
  Placement p{attachment(o, file, t.proxy, t.thumbs, t.root, limit, quality), staged};
  const auto [proxy, thumb] = receiver::attached_media_files(p.media);
  ZV_TRY_VOID(record.will_write(proxy));
  ZV_TRY_VOID(record.will_write(thumb));
  return std::optional(std::move(p));
}

// The files made beforehand, given the names `media` wants; false when they cannot all be, or
// when making them said anything (its messages would name the staging folder). Their content was
// synced where it was made; each new name is synced in its folder before the row that names it
// is committed, and never lands over a file already there.
bool take_made(Staged& s, const receiver::MediaAttachment& media) {
  const receiver::AttachedMedia made = s.made.get();
  if (!made.warnings.empty()) return false;
  const auto [proxy, thumb] = receiver::attached_media_files(media);
  if (!link_or_copy_file(s.proxy, proxy)) return false;
  std::error_code ec;
  if (!link_or_copy_file(s.thumb, thumb)) {
    fs::remove(proxy, ec);
    return false;
  }
  fs::remove(s.proxy, ec);
  fs::remove(s.thumb, ec);
  return true;
}

// The originals filed in package order, the proxies and thumbnails of a few of them made at
// once while the next ones are moved into place; each photo's outcome is logged and recorded in
// order. A photo whose original an earlier one is still filing waits for it, so that it finds
// that original as the earlier one left it.
class Placements {
 public:
  Placements(catalog::CatalogState& state, EnvoiImporte& out, MediaMakers& makers)
      : state_(state), out_(out), makers_(makers) {}
  ~Placements() { drain(); }

  // Room for `o`: fewer than the photos made at once, none of them with its original.
  void make_room(const EnvoiOriginal& o) {
    const auto same = [&] {
      for (const auto& p : pending_)
        if (p.original->empreinte == o.empreinte) return true;
      return false;
    };
    while (!pending_.empty() && (pending_.size() >= kAtOnce || same())) finish_first();
  }

  void add(const EnvoiOriginal& o, Result<std::optional<Placement>> target) {
    Pending p{&o, std::move(target), {}};
    if (p.target && *p.target) {
      auto& placement = **p.target;
      if (placement.staged && take_made(*placement.staged, placement.media)) {
        std::promise<receiver::AttachedMedia> ready;
        ready.set_value({});
        p.made = ready.get_future();
      } else {
        p.made = makers_.submit(placement.media);
      }
    }
    pending_.push_back(std::move(p));
  }

  void drain() {
    while (!pending_.empty()) finish_first();
  }

 private:
  static constexpr std::size_t kAtOnce = 8;

  struct Pending {
    const EnvoiOriginal* original;
    Result<std::optional<Placement>> target;
    std::future<receiver::AttachedMedia> made;
  };

  void finish_first() {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    Status placed;
    if (!p.target)
      placed = std::move(p.target).take_error();
    else if (*p.target)
      placed = receiver::record_attached_media(state_, (*p.target)->media, p.made.get());
    if (!placed) {
      ZV_WARN(kLog, "[Envoi] fichier de la photo {} non rangé : {}", p.original->photo_id,
              placed.error());
      ++out_.fichiersNonRanges;
      const auto& o = *p.original;
      out_.nonRanges.push_back(
          {o.photo_id, o.original_filename.value_or(o.empreinte), placed.error()});
    }
  }

  catalog::CatalogState& state_;
  EnvoiImporte& out_;
  MediaMakers& makers_;
  std::deque<Pending> pending_;
};

Status restamp(catalog::CatalogState& state, const std::vector<LigneEnvoi>& rows) {
  ZV_TRY(auto guard, lock_catalog(state));
  auto& conn = (*guard)->conn;
  ZV_TRY(sql::Transaction tx, conn.transaction());
  for (const auto& r : rows) {
    if (!is_envoi_table(r.table)) continue;
    ZV_TRY_VOID(conn.execute(
        "UPDATE " + r.table + " SET updated_at = datetime('now') WHERE id = ?1 AND updated_at = ?2",
        r.id, r.updated_at));
  }
  return tx.commit();
}

Result<EnvoiImporte> import_rows(catalog::CatalogState& state, const OpenEnvoi& pkg,
                                 const std::vector<LigneEnvoi>& rows,
                                 const std::vector<EnvoiOriginal>& originals,
                                 const fs::path& staging, catalog::LongWriteRecord& record,
                                 std::uint32_t limit, std::uint8_t quality, bool deja_present) {
  // Goes last: what it makes lies in the staging folder until then.
  MediaMakers makers;
  std::map<std::string, Staged> extracted;
  for (const auto& o : originals) {
    if (extracted.count(o.empreinte)) continue;
    ZV_TRY(auto found, catalog::find_raw_path_by_content_hash(state, o.empreinte));
    if (found) continue;
    Staged staged;
    ZV_TRY_VOID(extract_staged(pkg, o, staging, limit, quality, makers, staged));
    extracted.emplace(o.empreinte, std::move(staged));
  }

  ZV_TRY(auto allowed, allowed_columns(state));
  std::vector<const LigneEnvoi*> events, others;
  for (const auto& r : rows) (r.table == "photo_edit_events" ? events : others).push_back(&r);
  const std::string origin = "envoi:" + pkg.manifeste.casId;
  ZV_TRY_VOID(receiver::apply_pulled_rows(state, as_pulled(others, allowed, origin), limit));

  EnvoiImporte out;
  {
    Placements placements(state, out, makers);
    for (const auto& o : originals) {
      placements.make_room(o);
      placements.add(o, prepare_placement(state, o, extracted, record, limit, quality));
      out.photosTouchees.push_back(o.photo_id);
    }
  }
  ZV_TRY_VOID(receiver::apply_pulled_rows(state, as_pulled(events, allowed, origin), limit));
  ZV_TRY_VOID(restamp(state, rows));

  out.casId = pkg.manifeste.casId;
  out.titre = pkg.manifeste.titre;
  out.photos = originals.size();
  out.dejaPresent = deja_present;
  return out;
}

}  // namespace

ordered_json FichierNonRange::to_json() const {
  ordered_json o;
  o["photoId"] = photoId;
  o["fichier"] = fichier;
  o["cause"] = cause;
  return o;
}

ordered_json EnvoiImporte::to_json() const {
  ordered_json o;
  o["casId"] = casId;
  o["titre"] = titre;
  o["photos"] = photos;
  o["dejaPresent"] = dejaPresent;
  o["fichiersNonRanges"] = fichiersNonRanges;
  o["photosTouchees"] = photosTouchees;
  o["nonRanges"] = ordered_json::array();
  for (const auto& n : nonRanges) o["nonRanges"].push_back(n.to_json());
  return o;
}

Result<EnvoiImporte> import_envoi(catalog::CatalogState& state, const fs::path& chemin,
                                  std::uint32_t proxy_max_size, std::uint8_t proxy_quality) {
  ZV_TRY(OpenEnvoi pkg, open_envoi_file(chemin));
  ZV_TRY(auto rows, read_envoi_rows(pkg));
  ZV_TRY(auto originals, check_envoi_rows(pkg.manifeste, rows, pkg));
  ZV_TRY(Checked c, check_against_catalogue(state, pkg.manifeste));
  const fs::path staging = c.config.upload_path / c.staging_name;
  // Written down before anything is made, so that a kill leaves nothing the opening cannot find.
  ZV_TRY(catalog::LongWriteRecord record, catalog::LongWriteRecord::begin(c.config, staging));
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    record.finish(state);
    return fail(error_code_text(ec));
  }
  auto result = import_rows(state, pkg, rows, originals, staging, record, proxy_max_size,
                            proxy_quality, c.deja_present);
  record.finish(state);
  return result;
}

void after_import(const host::App& app, const EnvoiImporte& r) {
  for (const auto& id : r.photosTouchees) progressive_thumbnails::enqueue_thumbnail_regen(app, id);
  ZV_INFO("zelvio_lib::envoi::commands", "[Envoi] envoi ouvert : {} photo(s), déjà présent : {}",
          r.photos, r.dejaPresent ? "true" : "false");
}

}  // namespace zv::envoi
