#pragma once
// After a large commit, the catalogue's write-ahead log is copied back into its file by a thread
// of its own, on a connection of its own, rather than by that commit: a pull or an import
// holding the catalogue no longer waits for pages of earlier writes to reach the file.
#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

class WalCheckpointer {
 public:
  // SQLite's own threshold for its automatic checkpoints, in frames of the log.
  static constexpr int kCheckpointFrames = 1000;
  // Large writes back to back give the thread no moment when the whole log is copied: past
  // this, the writer copies the log itself.
  static constexpr int kWriterCatchesUp = 4 * kCheckpointFrames;

  // Takes over the automatic checkpoints of `writer`, a connection in WAL mode, at the same
  // threshold: after a large commit they are done on `own`, another connection to the same
  // file, by the thread; after a small one, by the writer, as before.
  static std::unique_ptr<WalCheckpointer> start(sql::Db& writer, sql::Db own);
  // Takes its hook off the writer, which is closing, and stops the thread.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Checkpoints done so far.
  std::uint64_t passes();

 private:
  WalCheckpointer(sqlite3* writer, sql::Db own);
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void run();

  sqlite3* writer_;
  sql::Db own_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;  // a copy by the thread is over
  bool wanted_ = false;
  bool copying_ = false;
  bool stop_ = false;
  std::uint64_t passes_ = 0;
  std::thread thread_;
};

}  // namespace zv::catalog
