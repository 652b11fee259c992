// Upload bookkeeping shared by the server, every session and every hand-off worker: uploads
// whose bytes are arriving, uploads that broke off, and files queued for the import.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cut_uploads.h"
#include "zelvio/core/json.h"

namespace zv::ftp_server {

struct FtpPendingTransfers {
  std::uint64_t receiving = 0;
  std::uint64_t stalled = 0;
  std::uint64_t ingesting = 0;
  ordered_json to_json() const;
  // "FtpPendingTransfers { receiving: 1, stalled: 0, ingesting: 2 }"
  std::string debug() const;
};

// Milliseconds since the epoch, 0 before it.
std::uint64_t now_ms();

// A picture the server acknowledged that no session received, and why.
struct NotImported {
  std::string filename;
  std::string kept_at;
  std::string session_id;
  std::string reason;
  ordered_json to_json() const;  // {"filename", "keptAt", "sessionId", "reason"}
};

struct FtpTransfers {
  std::atomic<std::uint64_t> next_id{0};
  std::mutex m;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<std::uint64_t>>> receiving;
  std::atomic<std::uint64_t> ingesting{0};
  CutUploads cut;
  std::mutex not_imported_m;
  std::vector<NotImported> not_imported;  // since the program started, oldest first
};

// One upload in `receiving` for as long as it lives.
class TransferGuard {
 public:
  TransferGuard(std::shared_ptr<FtpTransfers> t,
                std::shared_ptr<std::atomic<std::uint64_t>> activity, std::uint64_t id)
      : transfers_(std::move(t)), activity_(std::move(activity)), id_(id) {}
  ~TransferGuard();
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  const std::shared_ptr<std::atomic<std::uint64_t>>& activity() const { return activity_; }

 private:
  std::shared_ptr<FtpTransfers> transfers_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
  std::uint64_t id_;
};

std::unique_ptr<TransferGuard> begin_transfer(const std::shared_ptr<FtpTransfers>& t);
// An upload without bytes for 30 s or more counts as stalled.
FtpPendingTransfers count_transfers(FtpTransfers& t);

}  // namespace zv::ftp_server
