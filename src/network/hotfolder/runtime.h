// Where the hot folder's asynchronous work runs: one io_context and its thread, made with the
// state and kept for the process. The watcher loop and every per-file task run there, so the
// de-duplication registry, the queue and the permits need no lock of their own.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>

#include "zelvio/host/app.h"

namespace zv::hotfolder {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

class HotFolderRuntime {
 public:
  HotFolderRuntime();
  ~HotFolderRuntime();
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Every wait of the hot folder, scaled once by ZELVIO_HOTFOLDER_TIME_SCALE.
struct StabilityProfile {
  Ms window;
  Ms min_mtime_age;
  std::uint16_t required_matches;
  std::uint16_t max_checks;
};
struct HotFolderTimings {
  Ms relay_window{2000};
  Ms relay_purge_age{60000};
  Ms recent_expiry{30000};
  Ms idle_tick{10000};
  Ms fast_pause{500};
  int fast_attempts = 120;
  Ms check_first{2000};
  Ms check_second{1500};
  Ms check_next{1000};
  Ms final_wait{500};
  Ms delete_retry{1000};
  StabilityProfile fast{Ms(3000), Ms(4000), 2, 60};
  StabilityProfile raw{Ms(8000), Ms(6000), 2, 250};
};
const HotFolderTimings& timings();

struct QueueEntry {
  std::filesystem::path path;
  std::uint8_t retries = 0;
};

// The hot-folder queue: many senders (from any thread), one receiver on the io thread.
class HotQueue : public std::enable_shared_from_this<HotQueue> {
 public:
  explicit HotQueue(asio::io_context& io) : io_(io), wake_(io) {}
  // Dropped when the queue is closed.
  void send(QueueEntry e);
  void close();
  // The same, on the io thread: no entry is taken after it.
  void close_now();
  // The next entry, or nothing after `wait` (or once closed: then `closed()` is true).
  asio::awaitable<std::optional<QueueEntry>> receive(Ms wait);
  bool closed() const { return closed_; }

 private:
  asio::io_context& io_;
  asio::steady_timer wake_;
  std::deque<QueueEntry> entries_;
  bool closed_ = false;
};

// A counting semaphore of the io thread.
class Permits {
 public:
  Permits(asio::io_context& io, int n) : io_(io), available_(n) {}
  asio::awaitable<void> acquire();
  void release();

 private:
  asio::io_context& io_;
  int available_;
  std::deque<std::shared_ptr<asio::steady_timer>> waiters_;
};

// The de-duplication registry of one watcher run.
struct Registry {
  Registry(asio::io_context& io) : processing_permits(io, 3) {}
  std::map<std::string, Clock::time_point> recently_ingested_paths;
  std::map<std::string, Clock::time_point> recently_ingested_names;
  std::set<std::string> files_in_progress;
  Permits processing_permits;
};

// Runs `work` on the host's blocking pool and resumes the awaiting coroutine on its own
// executor with the result. Not a coroutine itself: GCC 12 destroys the copies a lambda makes
// of a coroutine's parameters twice.
struct BlockingInitiation {
  host::App app;
  template <class Handler, class T>
  void operator()(Handler handler, std::function<T()> work) const {
    auto ex = asio::get_associated_executor(handler);
    auto h = std::make_shared<Handler>(std::move(handler));
    app.runtime().spawn_blocking_detached([h, ex, work = std::move(work)] {
      auto r = std::make_shared<T>(work());
      asio::post(ex, [h, r] { (*h)(std::move(*r)); });
    });
  }
};

template <class T>
auto on_blocking_pool(host::App app, std::function<T()> work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      BlockingInitiation{std::move(app)}, asio::use_awaitable, std::move(work));
}

asio::awaitable<void> sleep_for(Ms d);

}  // namespace zv::hotfolder
