/*
 * Counts uploads by the age of their last activity and turns counts and records into JSON or text.
 * begin_transfer puts an entry in the shared map and returns the guard whose destructor removes
 * it; count_transfers reads the entries under the same mutex.
 */
#include "transfers.h"

#include <fmt/format.h>

#include <chrono>

namespace zv::ftp_server {

ordered_json FtpPendingTransfers::to_json() const {
  ordered_json j;
  j["receiving"] = receiving;
  j["stalled"] = stalled;
  j["ingesting"] = ingesting;
  return j;
}

ordered_json NotImported::to_json() const {
  ordered_json j;
  j["filename"] = filename;
  j["keptAt"] = kept_at;
  j["sessionId"] = session_id;
  j["reason"] = reason;
  return j;
}

std::string FtpPendingTransfers::debug() const {
  return fmt::format("FtpPendingTransfers {{ receiving: {}, stalled: {}, ingesting: {} }}",
                     receiving, stalled, ingesting);
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : std::uint64_t(ms);
}

TransferGuard::~TransferGuard() {
  std::lock_guard g(transfers_->m);
  transfers_->receiving.erase(id_);
}

std::unique_ptr<TransferGuard> begin_transfer(const std::shared_ptr<FtpTransfers>& t) {
  const auto id = t->next_id.fetch_add(1);
  // The map and the guard share this one atomic, so a time stored through the guard's activity()
  // is the one count_transfers reads.
  auto activity = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
  {
    std::lock_guard g(t->m);
    t->receiving[id] = activity;
  }
  return std::make_unique<TransferGuard>(t, std::move(activity), id);
}

FtpPendingTransfers count_transfers(FtpTransfers& t) {
  FtpPendingTransfers out;
  const auto now = now_ms();
  {
    std::lock_guard g(t.m);
    for (const auto& [id, last] : t.receiving) {
      const auto l = last->load();
      // `now` is taken before the lock, so an entry may already carry a later time: 1005 against
      // 1000 gives 0, where the unsigned subtraction would wrap and count the upload as stalled.
      const auto elapsed = now > l ? now - l : 0;
      (elapsed >= 30000 ? out.stalled : out.receiving)++;
    }
  }
  out.ingesting = t.ingesting.load();
  return out;
}

}  // namespace zv::ftp_server
