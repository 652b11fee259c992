#include "zelvio/ingest/import_routine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "import_hooks.h"
#include "zelvio/catalog/patients/session_writes.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/memory.h"
#include "zelvio/core/text.h"
#include "zelvio/core/uuid.h"
#include "zelvio/ingest/pipeline.h"
#include "zelvio/settings/capture_settings.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::ingest {

namespace fs = std::filesystem;

bool is_accepted_file(const fs::path& path) {
  const auto ext = lower_extension(path.filename().string());
  return ext && std::any_of(ACCEPTED_EXTENSIONS.begin(), ACCEPTED_EXTENSIONS.end(),
                            [&](const char* a) { return *ext == a; });
}

namespace {

void check_file(const fs::path& p, std::vector<fs::path>& files,
                std::vector<SkippedFile>& skipped) {
  if (is_accepted_file(p))
    files.push_back(p);
  else
    record_skipped(p, skipped);
}

bool is_camera_url(const std::string& p) {
  return (p.size() > 6 && p.rfind("http://", 0) == 0) ||
         (p.size() >= 8 && p.rfind("https://", 0) == 0);
}

void emit(const host::App& app, const char* event, const ordered_json& payload) {
  (void)app.emit(event, payload);
}

void emit_error(const host::App& app, const std::string& task_id, const std::string& filename,
                const std::string& error) {
  ordered_json p;
  p["taskId"] = task_id;
  p["filename"] = filename;
  p["error"] = error;
  emit(app, "ingest:error", p);
}

std::string exif_time_text(const imaging::ExifDateTime& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", t.year, t.month, t.day,
                t.hour, t.minute, t.second);
  return buf;
}

Status insert_photo_row(sql::Db& conn, const fs::path& root, const PipelineResult& r) {
  catalog::NewPhotoRow row;
  row.id = r.id;
  row.session_id = r.session_id;
  if (r.raw_path) row.raw_path = catalog::stored_text(root, *r.raw_path);
  row.proxy_path = catalog::stored_text(root, r.proxy_path);
  row.thumb_path = catalog::stored_text(root, r.thumb_path);
  row.sha256_proxy = r.sha256_proxy;
  row.original_filename = r.original_filename;
  row.mime_type = r.mime_type;
  row.byte_size = std::int64_t(r.byte_size);
  row.width = r.width;
  row.height = r.height;
  if (r.original_width) row.original_width = std::int64_t(*r.original_width);
  if (r.original_height) row.original_height = std::int64_t(*r.original_height);
  row.orientation = std::int64_t(r.orientation);
  if (r.captured_at_exif) row.captured_at_exif = exif_time_text(*r.captured_at_exif);
  row.exif_json = r.exif_json;
  row.is_duplicate = r.is_duplicate;
  row.duplicate_of = r.duplicate_of;
  row.raw_content_hash = r.raw_content_hash;
  return catalog::insert_photo(conn, row);
}

ImportedPhoto imported_photo(const PipelineResult& r, const std::optional<ImportGuideSlot>& slot) {
  ImportedPhoto p;
  p.id = r.id;
  p.session_id = r.session_id;
  p.filename = r.original_filename;
  p.proxy_path = r.proxy_path;
  p.thumb_path = r.thumb_path;
  p.width = r.width;
  p.height = r.height;
  p.exif = nullptr;
  if (r.exif_json) {
    auto j = json::parse(*r.exif_json, nullptr, false);
    if (!j.is_discarded() && j.is_object()) p.exif = std::move(j);
  }
  if (slot) {
    p.scenario_step_id = slot->id;
    p.scenario_step_name = slot->name;
    p.scenario_step_position = slot->position;
  }
  return p;
}

// Deletes the per-download folders (or the file alone when it sits in the temporary folder
// itself), on every way out of the batch.
void cleanup_downloads(const std::vector<fs::path>& downloads, const fs::path& temp_dir) {
  for (const auto& d : downloads) {
    const fs::path parent = d.parent_path();
    std::error_code ec;
    if (parent != temp_dir) {
      fs::remove_all(parent, ec);
      if (ec)
        ZV_ERROR(kImportTarget, "[Cleanup] Impossible de supprimer le dossier {}: {}",
                 parent.string(), error_code_text(ec));
    } else {
      fs::remove(d, ec);
      if (ec)
        ZV_ERROR(kImportTarget, "[Cleanup] Impossible de supprimer {}: {}", d.string(),
                 error_code_text(ec));
    }
  }
}

ordered_json complete_payload(std::size_t total, std::size_t imported, std::size_t duplicates,
                              const std::string& session_id,
                              const std::vector<SkippedFile>& skipped) {
  auto sub = [](std::size_t a, std::size_t b) { return a > b ? a - b : 0; };
  std::set<std::string> exts;
  for (const auto& s : skipped) exts.insert(s.extension);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < skipped.size() && i < 5; ++i) names.push_back(skipped[i].name);
  ordered_json p;
  p["total"] = total;
  p["imported"] = imported;
  p["duplicates"] = duplicates;
  p["errors"] = sub(sub(total, imported), duplicates);
  p["session_id"] = session_id;
  p["skipped"] = skipped.size();
  p["skippedExtensions"] = std::vector<std::string>(exts.begin(), exts.end());
  p["skippedFiles"] = names;
  return p;
}

using Outcome = std::variant<PipelineResult, PipelineError>;

// What files being processed side by side may hold at once: with the program itself, an import
// of 24-megapixel photos stays under about 600 MiB.
constexpr std::uint64_t kImportMemoryBudget = 448ull << 20;

// The files of a call processed ahead of their commits on a few threads, and handed over in
// path order. Work is started in path order, at most a few files ahead of the one being
// committed and within the memory budget (one file always runs, however large).
class AheadProcessing {
 public:
  // `discard` removes what was made for a file that will get no row.
  AheadProcessing(std::size_t count, std::function<Outcome(std::size_t)> work,
                  std::vector<std::uint64_t> cost,
                  std::function<void(const PipelineResult&)> discard)
      : work_(std::move(work)), discard_(std::move(discard)), cost_(std::move(cost)), done_(count) {
    const unsigned threads =
        unsigned(std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), count));
    window_ = 2 * std::size_t(threads);
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  AheadProcessing(const AheadProcessing&) = delete;
  AheadProcessing& operator=(const AheadProcessing&) = delete;
  ~AheadProcessing() { stop(); }

  // Blocks until file `i` is done; the files before it must have been taken.
  Outcome take(std::size_t i) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_[i].has_value(); });
    Outcome out = std::move(*done_[i]);
    done_[i].reset();
    taken_ = i + 1;
    cv_.notify_all();
    return out;
  }

  // Starts nothing more, waits for the files under way and removes what was made for every
  // file not taken: none of them will get a row.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    for (std::size_t i = taken_; i < done_.size(); ++i)
      if (done_[i])
        if (auto* r = std::get_if<PipelineResult>(&*done_[i])) discard_(*r);
    done_.clear();
    taken_ = 0;
  }

 private:
  void run() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] {
          return stopping_ || next_ >= done_.size() ||
                 (next_ < taken_ + window_ &&
                  (in_use_ == 0 || in_use_ + cost_[next_] <= kImportMemoryBudget));
        });
        if (stopping_ || next_ >= done_.size()) return;
        i = next_++;
        in_use_ += cost_[i];
      }
      Outcome out = work_(i);
      {
        std::lock_guard lock(mu_);
        in_use_ -= cost_[i];
        done_[i] = std::move(out);
      }
      cv_.notify_all();
    }
  }

  std::function<Outcome(std::size_t)> work_;
  std::function<void(const PipelineResult&)> discard_;
  std::vector<std::uint64_t> cost_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Outcome>> done_;
  std::size_t next_ = 0, taken_ = 0, window_ = 1;
  std::uint64_t in_use_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

ordered_json ImportedPhoto::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["sessionId"] = session_id;
  j["filename"] = filename;
  j["proxyPath"] = proxy_path;
  j["thumbPath"] = thumb_path;
  j["width"] = width;
  j["height"] = height;
  j["exif"] = exif.is_object() ? ordered_json(exif) : ordered_json(nullptr);
  j["scenarioStepId"] = scenario_step_id ? ordered_json(*scenario_step_id) : ordered_json();
  j["scenarioStepName"] = scenario_step_name ? ordered_json(*scenario_step_name) : ordered_json();
  j["scenarioStepPosition"] =
      scenario_step_position ? ordered_json(*scenario_step_position) : ordered_json();
  return j;
}

void record_skipped(const fs::path& path, std::vector<SkippedFile>& skipped) {
  SkippedFile s;
  s.name = path.has_filename() ? path.filename().string() : path.string();
  auto ext = lower_extension(path.filename().string());
  s.extension = ext ? "." + *ext : "(sans extension)";
  skipped.push_back(std::move(s));
}

void collect_files(const fs::path& folder, bool recursive, std::vector<fs::path>& files,
                   std::vector<SkippedFile>& skipped) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code tec;
    const auto& entry = *it;
    if (entry.is_directory(tec)) {
      if (recursive) collect_files(entry.path(), recursive, files, skipped);
    } else if (entry.is_regular_file(tec)) {
      check_file(entry.path(), files, skipped);
    }
  }
}

Status check_session_for_import(sql::Db& conn, const std::string& session_id,
                                const std::string& patient_id) {
  struct Row {
    std::string patient_id;
    std::optional<std::string> deleted_at;
  };
  ZV_TRY(auto row, conn.query_optional("SELECT patient_id, deleted_at FROM sessions WHERE id = ?1",
                                       {session_id}, [](const sql::Row& r) -> Result<Row> {
                                         ZV_TRY(auto p, r.get<std::string>(0));
                                         ZV_TRY(auto d, r.get<std::optional<std::string>>(1));
                                         return Row{std::move(p), std::move(d)};
                                       }));
  if (!row) return {};
  if (row->deleted_at) {
    ZV_ERROR(kImportTarget, "[Import] Séance {} supprimée : import refusé", session_id);
    return fail("La séance ouverte a été supprimée : photo non rangée");
  }
  if (row->patient_id != patient_id) {
    ZV_ERROR(kImportTarget,
             "[Import] Séance {} du patient {}, import demandé pour le patient {} : refusé",
             session_id, row->patient_id, patient_id);
    return fail("La séance ouverte n'appartient pas à ce patient : photo non rangée");
  }
  return {};
}

namespace {

std::atomic<PushEnqueuer> push_enqueuer{nullptr};

// Step 2: the folder that camera downloads go to.
Result<fs::path> make_temp_dir() {
  const fs::path temp_dir = fs::temp_directory_path() / "zelvio_import";
  std::error_code ec;
  fs::create_directories(temp_dir, ec);
  if (ec) {
    ZV_WARN(kImportTarget, "[Import] ⚠️ Impossible de créer le dossier temporaire: {}",
            error_code_text(ec));
    return fail("Impossible de créer le dossier temporaire: " + error_code_text(ec));
  }
  return temp_dir;
}

// What step 3 found: the files to import in path order, those of them that were downloaded,
// and the files skipped for their extension.
struct ImportList {
  std::vector<fs::path> files;
  std::vector<fs::path> downloads;
  std::vector<SkippedFile> skipped;
};

// A camera URL: downloaded onto the list (or skipped), or reported and dropped.
void add_download(const host::App& app, const std::string& url, const fs::path& temp_dir,
                  ImportList& list) {
  auto d = import_download(url, temp_dir);
  if (auto* path = std::get_if<fs::path>(&d)) {
    if (is_accepted_file(*path)) {
      list.files.push_back(*path);
      list.downloads.push_back(*path);
    } else {
      record_skipped(*path, list.skipped);
      // Not on the import list, so nothing else would remove it.
      cleanup_downloads({*path}, temp_dir);
    }
    return;
  }
  const auto& f = std::get<ImportDownloadFailure>(d);
  if (f.busy) {
    ZV_WARN(kImportTarget,
            "[Import] ⚠️ Téléchargement abandonné après max retries (appareil occupé): {}",
            url);
    ordered_json b;
    b["url"] = url;
    b["message"] = "Appareil occupé, réessayez plus tard";
    emit(app, "ingest:busy", b);
  } else {
    ZV_ERROR(kImportTarget, "[Import] ❌ Erreur téléchargement {}: {}", url, f.text);
    emit_error(app, uuid_v4(), url, f.text);
  }
}

// Step 3: camera URLs, folders and files in list order; anything else is ignored.
ImportList collect_import_list(const host::App& app, const std::vector<std::string>& paths,
                               bool recursive, const fs::path& temp_dir) {
  ImportList list;
  for (const auto& p : paths) {
    if (is_camera_url(p)) {
      add_download(app, p, temp_dir, list);
      continue;
    }
    std::error_code ec;
    const fs::path path(p);
    if (fs::is_directory(path, ec))
      collect_files(path, recursive, list.files, list.skipped);
    else if (fs::is_regular_file(path, ec))
      check_file(path, list.files, list.skipped);
  }
  return list;
}

// Removes the downloads once, on the way out of the batch however it ends.
class DownloadsCleanup {
 public:
  DownloadsCleanup(const std::vector<fs::path>& downloads, const fs::path& temp_dir)
      : downloads_(downloads), temp_dir_(temp_dir) {}
  DownloadsCleanup(const DownloadsCleanup&) = delete;
  DownloadsCleanup& operator=(const DownloadsCleanup&) = delete;
  ~DownloadsCleanup() { run(); }
  void run() {
    if (!done_) cleanup_downloads(downloads_, temp_dir_);
    done_ = true;
  }

 private:
  const std::vector<fs::path>& downloads_;
  const fs::path& temp_dir_;
  bool done_ = false;
};

// Step 4's outcome: where the session's files go, the content hashes it holds, and the record
// that each photo's files are written down in before they are made and crossed out once its
// row commits or they are removed (the opening after a kill removes the others).
struct SessionTarget {
  fs::path session_folder;
  fs::path catalog_root;
  std::vector<std::string> known_hashes;
  std::optional<catalog::LongWriteRecord> record;

  // What the pipeline tells of each photo's files, written into the record of long writes as the
  // row will name them. Holds this target: take it once the target has its place.
  FileNotices notices() {
    return {[this](const std::string& id, const std::vector<fs::path>& made) {
              std::vector<std::string> stored;
              for (const auto& f : made) stored.push_back(catalog::stored_text(catalog_root, f));
              return record->will_write_photo(id, stored);
            },
            [this](const std::string& id) { record->settled(id); }};
  }
  // For a prepared photo that gets no row.
  void discard(const PipelineResult& r) {
    remove_pipeline_files(r);
    record->settled(r.id);
  }
};

// Step 4, under the catalogue lock: the session checked, its folders and row made.
Result<SessionTarget> prepare_session(catalog::CatalogState& catalog, const std::string& patient_id,
                                      const std::string& session_id) {
  ZV_TRY(auto guard, catalog::lock_open_catalog(catalog));
  catalog::CatalogManager& m = **guard;
  SessionTarget t;
  t.catalog_root = m.config.root_path;
  t.session_folder = catalog::session_dir(m, patient_id, session_id);
  ZV_TRY(t.known_hashes,
         m.conn.query_all(
             "SELECT raw_content_hash FROM photos WHERE session_id = ? AND raw_content_hash "
             "IS NOT NULL",
             {session_id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  ZV_INFO(kImportTarget, "[Import] {} hash existants dans cette session pour détection doublons",
          t.known_hashes.size());
  ZV_TRY_VOID(check_session_for_import(m.conn, session_id, patient_id));
  if (auto s = catalog::ensure_session_dirs(m, patient_id, session_id); !s)
    return fail("Erreur création dossiers session: " + s.error());
  if (auto s = catalog::insert_imported_session(m.conn, session_id, patient_id); !s)
    return fail("Erreur création session en base: " + s.error());
  ZV_INFO(kImportTarget, "[Import] Session {} vérifiée en base", session_id);
  auto begun = catalog::LongWriteRecord::begin(m.config, std::nullopt);
  if (!begun) return fail("Impossible de noter les fichiers de l'import: " + begun.error());
  t.record.emplace(std::move(*begun));
  return t;
}

// Step 5: the capture settings only for the methods that bring camera shots.
PipelineConfig batch_pipeline_config(const fs::path& temp_dir,
                                     const Result<settings::ProxyConfig>& proxy_settings,
                                     const std::optional<std::string>& method) {
  PipelineConfig config = new_pipeline_config(temp_dir, proxy_settings);
  if (!method ||
      !(*method == "mobile" || *method == "ccapi" || *method == "nikon" || *method == "ftp"))
    return config;
  if (auto cs = settings::read_capture_settings()) {
    config = with_capture_settings(std::move(config), std::move(*cs));
    config.acquisition_method = *method;
    ZV_INFO(kImportTarget, "[Import] Capture settings chargés pour méthode: {}", *method);
  }
  return config;
}

void emit_import_start(const host::App& app, std::size_t n, const std::string& session_id) {
  ZV_INFO(kImportTarget, "[Import] {} fichiers trouvés à importer", n);
  ordered_json p;
  p["total"] = n;
  p["session_id"] = session_id;
  emit(app, "ingest:import_start", p);
}

void emit_progress(const host::App& app, const std::string& task_id, const std::string& filename,
                   std::size_t i, std::size_t n) {
  const float pct = float(i) / float(n) * 100.0f;
  ordered_json p;
  p["taskId"] = task_id;
  p["filename"] = filename;
  p["stage"] = "processing";
  p["progress"] = std::uint8_t(std::clamp(pct, 0.0f, 255.0f));
  emit(app, "ingest:progress", p);
}

void emit_duplicate(const host::App& app, const std::string& filename, const PipelineResult& r) {
  ZV_INFO(kImportTarget, "[Import] Doublon détecté et ignoré: {}", filename);
  ordered_json p;
  p["filename"] = filename;
  p["duplicate_of"] = r.duplicate_of ? ordered_json(*r.duplicate_of) : ordered_json();
  emit(app, "ingest:duplicate", p);
}

// Where a prepared photo's row went: refused with the database's text, found a duplicate of a
// photo another import filed meanwhile, or inserted and perhaps filed on a step of the capture
// guide.
struct RowOutcome {
  std::optional<std::string> refused;
  bool duplicate = false;
  std::optional<ImportGuideSlot> slot;
};

// Under the catalogue lock: the photo's row, crossed out of the record once committed, then its
// place on the capture guide. The session's hashes are looked at again under the same lock, so
// that two imports side by side (a camera's resend, a hot folder beside FTP) never both file one
// picture. Fails only when the catalogue went away.
Result<RowOutcome> insert_row_and_slot(const host::App& app, catalog::CatalogState& catalog,
                                       SessionTarget& target, const std::string& session_id,
                                       PipelineResult& r, const std::string& filename,
                                       const PipelineConfig& config) {
  ZV_TRY(auto guard, catalog::lock_open_catalog(catalog));
  catalog::CatalogManager& m = **guard;
  RowOutcome out;
  if (config.detect_duplicates) {
    auto held = m.conn.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM photos WHERE session_id = ? AND raw_content_hash = ?",
        {session_id, r.raw_content_hash});
    if (!held) {
      out.refused = held.error();
      return out;
    }
    if (*held > 0) {
      out.duplicate = mark_if_duplicate(config, r, {r.raw_content_hash});
      return out;
    }
  }
  if (auto s = insert_photo_row(m.conn, target.catalog_root, r); !s) {
    out.refused = s.error();
    return out;
  }
  target.record->settled(r.id);
  auto a = import_assign_guide_slot(app, m.conn, session_id, r.id);
  if (!a) {
    ZV_INFO(kImportTarget, "[Import] Affectation au slot impossible pour {}: {}", filename,
            a.error());
  } else if (*a) {
    out.slot = **a;
    ZV_INFO(kImportTarget, "[Import] Photo {} → slot {} « {} »", r.id, out.slot->position + 1,
            out.slot->name);
  }
  return out;
}

}  // namespace

void set_push_enqueuer(PushEnqueuer hook) { push_enqueuer.store(hook); }

void vdds_push_enqueue_photo(const host::App& app, const std::string& photo_id) {
  if (auto hook = push_enqueuer.load()) hook(app, photo_id);
}

// The steps in order: configuration, temporary folder, the list of files, the session, the
// pipeline's configuration, then each file prepared ahead on other threads and filed here in
// path order, and the clean-up.
Result<std::vector<ImportedPhoto>> import_files(
    const host::App& app, const std::vector<std::string>& paths, const std::string& patient_id,
    const std::string& session_id, std::optional<bool> recursive,
    std::optional<std::string> acquisition_method, catalog::CatalogState& catalog,
    std::vector<FileResult>* outcomes) {
  auto tell = [outcomes](const fs::path& p, FileOutcome o, std::string error = {},
                         std::optional<fs::path> original = std::nullopt) {
    if (outcomes) outcomes->push_back({p, o, std::move(error), std::move(original)});
  };
  // On every way out, once the files prepared ahead are gone: their decoded pictures were freed.
  struct GiveBack {
    ~GiveBack() { give_back_memory_when_quiet(); }
  } give_back;
  const Result<settings::ProxyConfig> proxy_settings = settings::read_proxy_settings();
  ZV_TRY(const fs::path temp_dir, make_temp_dir());
  const ImportList list = collect_import_list(app, paths, recursive.value_or(false), temp_dir);
  DownloadsCleanup downloads_cleanup(list.downloads, temp_dir);
  ZV_TRY(SessionTarget target, prepare_session(catalog, patient_id, session_id));
  catalog::LongWriteRecord& record = *target.record;
  const PipelineConfig config = batch_pipeline_config(temp_dir, proxy_settings, acquisition_method);
  const std::size_t n = list.files.size();
  emit_import_start(app, n, session_id);

  // Files are processed ahead on other threads against the hashes known before the call;
  // rows, duplicate decisions and events stay in path order here.
  const FileNotices notices = target.notices();
  auto discard = [&](const PipelineResult& r) { target.discard(r); };
  std::vector<ImportedPhoto> imported;
  std::size_t duplicates = 0;
  std::vector<std::string> known_hashes = target.known_hashes;
  std::vector<std::uint64_t> cost(n);
  for (std::size_t i = 0; i < n; ++i) cost[i] = pipeline_memory_estimate(config, list.files[i]);
  AheadProcessing ahead(
      n,
      [&](std::size_t i) {
        return process_file(config, list.files[i], session_id, target.session_folder,
                            target.known_hashes, &notices);
      },
      std::move(cost), discard);
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path& path = list.files[i];
    const std::string task_id = uuid_v4();
    const std::string filename = path.has_filename() ? path.filename().string() : "unknown";
    ZV_INFO(kImportTarget, "[Import] Traitement {}/{}: {}", i + 1, n, filename);
    emit_progress(app, task_id, filename, i, n);

    auto outcome = ahead.take(i);
    if (auto* err = std::get_if<PipelineError>(&outcome)) {
      ZV_ERROR(kImportTarget, "[Import] Erreur pour {}: {}", filename, err->text());
      emit_error(app, task_id, filename, err->text());
      tell(path, FileOutcome::Failed, err->text());
      continue;
    }
    PipelineResult& r = std::get<PipelineResult>(outcome);
    ZV_INFO(kImportTarget, "[Import] Succès: {} -> {}", filename, r.proxy_path);
    // No row for a duplicate, so none of its files may stay.
    auto skip_duplicate = [&] {
      discard(r);
      emit_duplicate(app, filename, r);
      ++duplicates;
      tell(path, FileOutcome::Duplicate);
    };
    // An earlier file of this call may have brought the same content.
    if (!r.is_duplicate) mark_if_duplicate(config, r, known_hashes);
    if (r.is_duplicate) {
      skip_duplicate();
      continue;
    }

    auto row = insert_row_and_slot(app, catalog, target, session_id, r, filename, config);
    if (!row) {
      // The catalogue went away under the batch: this file gets no row, so its files go, and
      // the downloads; the user learns what did get in.
      discard(r);
      ahead.stop();
      record.finish(catalog);
      downloads_cleanup.run();
      ZV_ERROR(kImportTarget, "[Import] Import interrompu après {} photo(s) importée(s): {}",
               imported.size(), row.error());
      emit(app, "ingest:import_complete",
           complete_payload(n, imported.size(), duplicates, session_id, list.skipped));
      return std::move(row).take_error();
    }
    if (row->duplicate) {
      skip_duplicate();
      continue;
    }
    if (row->refused) {
      ZV_ERROR(kImportTarget, "[Import] Erreur insertion DB pour {}: {}", filename, *row->refused);
      discard(r);
      emit_error(app, task_id, filename, "Erreur insertion DB: " + *row->refused);
      tell(path, FileOutcome::Failed, "Erreur insertion DB: " + *row->refused);
      continue;
    }
    ZV_INFO(kImportTarget, "[Import] Photo insérée en DB: {}", r.id);
    known_hashes.push_back(r.raw_content_hash);
    ImportedPhoto photo = imported_photo(r, row->slot);
    emit(app, "ingest:done", photo.to_json());
    vdds_push_enqueue_photo(app, r.id);
    imported.push_back(std::move(photo));
    tell(path, FileOutcome::Imported, {},
         r.raw_path ? std::optional<fs::path>(*r.raw_path) : std::nullopt);
  }

  // Clean-up and counts.
  ahead.stop();
  record.finish(catalog);
  downloads_cleanup.run();
  emit(app, "ingest:import_complete",
       complete_payload(n, imported.size(), duplicates, session_id, list.skipped));
  return imported;
}

}  // namespace zv::ingest
