#include "handoff.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <vector>

#include "upload_names.h"
#include "zelvio/core/log.h"
#include "zelvio/ingest/import_routine.h"
#include "zelvio/ingest/session_note.h"
#include "zelvio/ingest/source_release.h"
#include "zelvio/network/ftp_integrity/completeness.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

class IngestChannel : public std::enable_shared_from_this<IngestChannel> {
 public:
  explicit IngestChannel(HandoffTarget t) : target_(std::move(t)) {}

  bool send(fs::path p) {
    std::lock_guard g(m_);
    if (ended_) return false;
    queue_.push_back(std::move(p));
    wake_locked();
    return true;
  }
  void sender_gone() {
    std::lock_guard g(m_);
    closed_ = true;
    wake_locked();
  }

 private:
  // Starts a drain on the blocking pool unless one runs; a closed, empty channel ends.
  void wake_locked() {
    if (busy_ || ended_) return;
    busy_ = true;
    target_.app.runtime().spawn_blocking_detached([self = shared_from_this()] { self->drain(); });
  }
  void drain() {
    for (;;) {
      std::vector<fs::path> batch;
      {
        std::lock_guard g(m_);
        if (queue_.empty()) {
          busy_ = false;
          if (closed_ && !ended_) {
            ended_ = true;
            ZV_INFO(kFtpTarget, "[FTP] file d'ingestion fermée (séance {})", target_.session_id);
          }
          return;
        }
        const std::size_t n = std::min(queue_.size(), kBatch);
        batch.assign(std::make_move_iterator(queue_.begin()),
                     std::make_move_iterator(queue_.begin() + std::ptrdiff_t(n)));
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
      }
      process(batch);
      target_.transfers->ingesting.fetch_sub(batch.size());
    }
  }
  void process(const std::vector<fs::path>& batch) { hand_off(target_, batch); }

  // Files that arrived while the previous import ran go in together, so that the import's
  // parallel processing spreads them over the cores; rows and events keep the arrival order.
  static constexpr std::size_t kBatch = 32;

  HandoffTarget target_;
  std::mutex m_;
  std::deque<fs::path> queue_;
  bool busy_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

std::optional<UploadStamp> stamp_upload(const fs::path& path) {
  return stamp_file(path, /*follow_links=*/false);
}

namespace {

// Kept where no start removes it, told and listed: the camera will not send it again.
void keep_not_imported(const HandoffTarget& target, const fs::path& path, const std::string& why) {
  const bool kept_already = path.parent_path() == target.upload / kKeptFolderName;
  auto kept = kept_already ? Result<fs::path>(path) : keep_unimported(target.upload, path);
  if (kept) {
    ZV_ERROR(kFtpTarget, "[FTP] photo non importée, conservée : {} ({})", kept->string(), why);
    // A later start tries it again for the same session.
    if (*kept != path) ingest::drop_session_note(path);
    auto noted = ingest::note_session_durably(*kept, {target.session_id, target.patient_id});
    if (noted) noted = sync_directory(kept->parent_path());
    if (!noted)
      ZV_WARN(kFtpTarget, "[FTP] séance de {} non notée : {}", kept->string(), noted.error());
  } else {
    ZV_ERROR(kFtpTarget, "[FTP] photo non importée, restée : {} ({} ; {})", path.string(), why,
             kept.error());
  }
  NotImported entry{path.filename().string(), kept ? kept->string() : path.string(),
                    target.session_id, why};
  const ordered_json told = entry.to_json();
  {
    std::lock_guard g(target.transfers->not_imported_m);
    auto& list = target.transfers->not_imported;
    std::erase_if(list, [&](const NotImported& e) { return e.kept_at == entry.kept_at; });
    list.push_back(std::move(entry));
  }
  // Told once listed: a page that asks on the event finds it in ftp_get_status.
  (void)target.app.emit("ftp:not-imported", told);
}

// Once the import reported it, a file the list holds is no longer missing.
void forget_not_imported(const HandoffTarget& target, const fs::path& path) {
  std::lock_guard g(target.transfers->not_imported_m);
  std::erase_if(target.transfers->not_imported,
                [&](const NotImported& e) { return e.kept_at == path.string(); });
}

}  // namespace

void hand_off(const HandoffTarget& target, const std::vector<fs::path>& batch) {
  std::vector<fs::path> ready;
  std::map<fs::path, UploadStamp> stamps;
  for (const auto& path : batch) {
    const std::string filename = path.filename().string();
    const auto stamp = stamp_upload(path);
    if (!stamp) {
      ZV_WARN(kFtpTarget, "[FTP] fichier introuvable : {}", path.string());
      continue;
    }
    if (auto whole = ftp_integrity::check_file_complete(path); !whole) {
      ZV_WARN(kFtpTarget, "[FTP] photo incomplète, non importée : {} ({})", path.string(),
              whole.error());
      ordered_json payload;
      payload["filename"] = filename;
      (void)target.app.emit("ftp:incomplete", payload);
      continue;
    }
    ZV_INFO(kFtpTarget, "[FTP] ingestion : {}", path.string());
    ordered_json processing;
    processing["filename"] = filename;
    processing["bytes"] = 0;
    (void)target.app.emit("ftp:processing", processing);
    ready.push_back(path);
    stamps[path] = *stamp;
  }
  if (ready.empty()) return;
  std::vector<std::string> paths;
  for (const auto& p : ready) paths.push_back(p.string());
  std::vector<ingest::FileResult> outcomes;
  auto imported =
      ingest::import_files(target.app, paths, target.patient_id, target.session_id, std::nullopt,
                           std::string("ftp"), *target.catalog, &outcomes);
  if (!imported) ZV_ERROR(kFtpTarget, "[FTP] erreur ingestion : {}", imported.error());
  std::map<fs::path, const ingest::FileResult*> outcome_of;
  for (const auto& o : outcomes) outcome_of[o.path] = &o;
  for (const auto& path : ready) {
    auto o = outcome_of.find(path);
    if (o == outcome_of.end() || o->second->outcome == ingest::FileOutcome::Failed) {
      // No row holds it: it waits, whole, where no start removes it.
      const std::string why = !imported               ? imported.error()
                              : o == outcome_of.end() ? std::string("type de fichier non importé")
                              : o->second->error.empty() ? std::string("voir l'erreur d'import")
                                                         : o->second->error;
      keep_not_imported(target, path, why);
      continue;
    }
    forget_not_imported(target, path);
    // Changed since it was stamped (a client wrote to that name again): not what was imported.
    if (auto it = stamps.find(path); it != stamps.end() && stamp_upload(path) != it->second) {
      ZV_INFO(kFtpTarget, "[FTP] ingéré, fichier renvoyé depuis, conservé : {}", path.string());
      continue;
    }
    ZV_INFO(kFtpTarget, "[FTP] ingéré, suppression : {}", path.string());
    const auto& original = o->second->original;
    Status removed;
    if (original) {
      removed = ingest::remove_source_once_kept(path, *original);
    } else {
      // A duplicate: the photo that holds these bytes was kept by its own import.
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) removed = fail(ec.message());
      ingest::drop_session_note(path);
    }
    if (!removed) ZV_ERROR(kFtpTarget, "[FTP] erreur suppression fichier : {}", removed.error());
  }
}

IngestSender::~IngestSender() { ch_->sender_gone(); }
bool IngestSender::send(fs::path path) const { return ch_->send(std::move(path)); }

std::shared_ptr<IngestSender> start_ftp_handoff(HandoffTarget target) {
  return std::make_shared<IngestSender>(std::make_shared<IngestChannel>(std::move(target)));
}

}  // namespace zv::ftp_server
