#include "wal_checkpointer.h"

#include <system_error>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"

namespace zv::catalog {

namespace {
// A commit of fewer pages leaves the copy to the writer, as SQLite's own would: the log starts
// over at its next write, where one copied by the thread meanwhile waits for a write that
// begins once it is all copied, and pages read meanwhile come from the log, not the map.
constexpr int kLargeCommit = WalCheckpointer::kCheckpointFrames / 2;
}  // namespace

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(sql::Db& writer, sql::Db own) {
  // A connection opens the log at its first read; until then a checkpoint on it copies nothing.
  if (auto r = own.query_value<std::int64_t>("SELECT COUNT(*) FROM sqlite_master"); !r) {
    ZV_WARN(kDatabaseTarget, "[Catalogue] connexion des points de reprise : {}", r.error());
    return nullptr;
  }
  std::unique_ptr<WalCheckpointer> c;
  try {
    c.reset(new WalCheckpointer(writer.handle(), std::move(own)));
  } catch (const std::system_error& e) {
    ZV_WARN(kDatabaseTarget, "[Catalogue] fil des points de reprise non démarré : {}", e.what());
    return nullptr;
  }
  sqlite3_wal_hook(writer.handle(), &WalCheckpointer::on_commit, c.get());
  return c;
}

WalCheckpointer::WalCheckpointer(sqlite3* writer, sql::Db own)
    : writer_(writer), own_(std::move(own)), thread_([this] { run(); }) {}

WalCheckpointer::~WalCheckpointer() {
  sqlite3_wal_hook(writer_, nullptr, nullptr);
  {
    std::lock_guard<std::mutex> l(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

std::uint64_t WalCheckpointer::passes() {
  std::lock_guard<std::mutex> l(mu_);
  return passes_;
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  auto* c = static_cast<WalCheckpointer*>(self);
  // The pages this connection wrote since its last commit: this commit's.
  int written = 0, highest = 0;
  sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
  if (frames < kCheckpointFrames) return SQLITE_OK;
  if (frames >= kWriterCatchesUp) {
    // A copy by the thread would make this one busy, and the next commit would grow the log
    // further: the writer waits for it, then copies the whole log.
    {
      std::unique_lock<std::mutex> l(c->mu_);
      c->wanted_ = false;
      c->idle_.wait(l, [c] { return !c->copying_; });
    }
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  if (written < kLargeCommit) {
    // Busy while the thread copies: it goes on with the same work.
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  {
    std::lock_guard<std::mutex> l(c->mu_);
    c->wanted_ = true;
  }
  c->cv_.notify_one();
  return SQLITE_OK;
}

void WalCheckpointer::run() {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    cv_.wait(l, [this] { return wanted_ || stop_; });
    if (stop_) return;
    wanted_ = false;
    copying_ = true;
    l.unlock();
    // Passive: it copies what no reader still needs and never waits for one, as SQLite's own
    // automatic checkpoint does; the writer starts the log over once all of it is copied.
    const int rc = sqlite3_wal_checkpoint_v2(own_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY)
      ZV_WARN(kDatabaseTarget, "[Catalogue] report du journal dans le fichier : {}",
              sqlite3_errmsg(own_.handle()));
    l.lock();
    copying_ = false;
    ++passes_;
    idle_.notify_all();
  }
}

}  // namespace zv::catalog
