#include "handoff.h"

#include "zelvio/core/log.h"
#include "zelvio/ftp_integrity/completeness.h"
#include "zelvio/ftp_server/upload_dir.h"
#include "zelvio/ingest/import_routine.h"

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
      fs::path p;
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
        p = std::move(queue_.front());
        queue_.pop_front();
      }
      process(p);
      target_.transfers->ingesting.fetch_sub(1);
    }
  }
  void process(const fs::path& path);

  HandoffTarget target_;
  std::mutex m_;
  std::deque<fs::path> queue_;
  bool busy_ = false;
  bool closed_ = false;
  bool ended_ = false;
};

void IngestChannel::process(const fs::path& path) {
  const std::string filename = path.filename().string();
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
    ZV_WARN(kFtpTarget, "[FTP] fichier introuvable : {}", path.string());
    return;
  }
  if (auto whole = ftp_integrity::check_file_complete(path); !whole) {
    ZV_WARN(kFtpTarget, "[FTP] photo incomplète, non importée : {} ({})", path.string(), whole.error());
    ordered_json payload;
    payload["filename"] = filename;
    (void)target_.app.emit("ftp:incomplete", payload);
    return;
  }
  ZV_INFO(kFtpTarget, "[FTP] ingestion : {}", path.string());
  ordered_json processing;
  processing["filename"] = filename;
  processing["bytes"] = 0;
  (void)target_.app.emit("ftp:processing", processing);
  auto imported = ingest::import_files(target_.app, {path.string()}, target_.patient_id,
                                       target_.session_id, std::nullopt, std::string("ftp"), *target_.catalog);
  if (!imported) {
    ZV_ERROR(kFtpTarget, "[FTP] erreur ingestion : {}", imported.error());
    return;
  }
  ZV_INFO(kFtpTarget, "[FTP] ingéré, suppression : {}", path.string());
  if (!fs::remove(path, ec) || ec)
    ZV_ERROR(kFtpTarget, "[FTP] erreur suppression fichier : {}", ec ? ec.message() : "fichier absent");
}

IngestSender::~IngestSender() { ch_->sender_gone(); }
bool IngestSender::send(fs::path path) const { return ch_->send(std::move(path)); }

std::shared_ptr<IngestSender> start_ftp_handoff(HandoffTarget target) {
  return std::make_shared<IngestSender>(std::make_shared<IngestChannel>(std::move(target)));
}

}  // namespace zv::ftp_server
