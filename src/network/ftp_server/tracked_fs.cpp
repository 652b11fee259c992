#include "tracked_fs.h"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "zelvio/core/log.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool is_provisional_name(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == "tmp" || ext == "part" || ext == "partial" || ext == "crdownload";
}

namespace {

ordered_json file_event(const std::string& filename, std::uint64_t bytes) {
  ordered_json j;
  j["filename"] = filename;
  j["bytes"] = bytes;
  return j;
}

// Counts the bytes of one upload, keeps its activity time and sends progress at most every
// 250 ms.
class ProgressReader final : public ByteSource {
 public:
  ProgressReader(host::App app, std::string filename, ByteSource& inner,
                 std::shared_ptr<std::atomic<std::uint64_t>> activity, std::uint64_t total)
      : app_(std::move(app)),
        filename_(std::move(filename)),
        inner_(inner),
        activity_(std::move(activity)),
        total_(total),
        last_emit_ms_(now_ms()) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into) override {
    auto n = co_await inner_.read(into);
    if (n && *n > 0) {
      const auto now = now_ms();
      activity_->store(now);
      total_ += *n;
      if ((now > last_emit_ms_ ? now - last_emit_ms_ : 0) >= 250) {
        last_emit_ms_ = now;
        (void)app_.emit("ftp:upload-progress", file_event(filename_, total_));
      }
    }
    co_return std::move(n);
  }

 private:
  host::App app_;
  std::string filename_;
  ByteSource& inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
  std::uint64_t total_;
  std::uint64_t last_emit_ms_;
};

class TrackedFs final : public Storage {
 public:
  TrackedFs(fs::path root, std::shared_ptr<FtpTransfers> transfers,
            std::shared_ptr<IngestSender> tx, host::App app)
      : inner_(make_fs_storage(root)),
        root_(std::move(root)),
        transfers_(std::move(transfers)),
        ingest_tx_(std::move(tx)),
        app_(std::move(app)) {}

  Result<FileInfo> metadata(const std::string& p) override { return inner_->metadata(p); }
  Result<std::vector<FileInfo>> list(const std::string& p) override { return inner_->list(p); }
  Result<ReadFile> get(const std::string& p, std::uint64_t o) override { return inner_->get(p, o); }
  Status del(const std::string& p) override { return inner_->del(p); }
  Status mkd(const std::string& p) override { return inner_->mkd(p); }
  Status rmd(const std::string& p) override { return inner_->rmd(p); }
  Status cwd(const std::string& p) override { return inner_->cwd(p); }

  asio::awaitable<Result<std::uint64_t>> put(ByteSource& in, const std::string& path,
                                             std::uint64_t offset, bool append) override {
    const fs::path full = full_path(path);
    const std::string filename = full.filename().string();
    auto guard = begin_transfer(transfers_);
    (void)app_.emit("ftp:upload-start", file_event(filename, offset));
    ProgressReader reader(app_, filename, in, guard->activity(), offset);
    auto r = co_await inner_->put(reader, path, offset, append);
    if (!r) {
      (void)app_.emit("ftp:upload-failed", file_event(filename, 0));
      ZV_WARN(kFtpTarget, "[FTP] envoi interrompu : {} ({})", full.string(), r.error());
      co_return std::move(r);
    }
    ZV_INFO(kFtpTarget, "[FTP] envoi terminé : {} ({} octets, reprise à {})", full.string(), *r,
            offset);
    if (is_provisional_name(full))
      ZV_INFO(kFtpTarget, "[FTP] nom provisoire, ingestion au renommage : {}", full.string());
    else
      queue_for_ingest(full);
    // The upload leaves `receiving` only now that its file is queued.
    guard.reset();
    co_return std::move(r);
  }

  Status rename(const std::string& from, const std::string& to) override {
    ZV_TRY_VOID(inner_->rename(from, to));
    const fs::path target = full_path(to);
    // A file renamed to a final name is taken even when its old name was final too, so that
    // a picture renamed after its upload is not lost; the import's duplicate check keeps a
    // second row away when the old name was imported already.
    auto m = inner_->metadata(to);
    if (!is_provisional_name(target) && m && !m->is_dir) {
      ZV_INFO(kFtpTarget, "[FTP] renommé après envoi : {}", target.string());
      queue_for_ingest(target);
    }
    return {};
  }

 private:
  fs::path full_path(const std::string& virtual_path) const {
    return root_ / fs::path(virtual_path).relative_path();
  }
  void queue_for_ingest(const fs::path& path) {
    transfers_->ingesting.fetch_add(1);
    if (!ingest_tx_->send(path)) {
      transfers_->ingesting.fetch_sub(1);
      ZV_ERROR(kFtpTarget, "[FTP] file d'ingestion fermée, photo non importée");
    }
  }

  std::unique_ptr<Storage> inner_;
  fs::path root_;
  std::shared_ptr<FtpTransfers> transfers_;
  std::shared_ptr<IngestSender> ingest_tx_;
  host::App app_;
};

}  // namespace

std::unique_ptr<Storage> make_tracked_fs(fs::path root, std::shared_ptr<FtpTransfers> transfers,
                                         std::shared_ptr<IngestSender> ingest_tx, host::App app) {
  return std::make_unique<TrackedFs>(std::move(root), std::move(transfers), std::move(ingest_tx),
                                     std::move(app));
}

}  // namespace zv::ftp_server
