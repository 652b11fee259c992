/*
 * Runs the io thread that the hot folder's coroutines share, reads their waits, and gives them a
 * queue and a semaphore. Senders on other threads post into the queue, while entries, waiters and
 * counts are touched on the io thread and so need no lock. Both primitives use a timer as a
 * wake-up signal: cancelling it resumes the coroutine that waits on it.
 */
#include "runtime.h"

#include <cstdlib>

namespace zv::hotfolder {

// The guard precedes the thread: without outstanding work run() would return at once.
HotFolderRuntime::HotFolderRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

HotFolderRuntime::~HotFolderRuntime() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

const HotFolderTimings& timings() {
  static const HotFolderTimings t = [] {
    HotFolderTimings v;
    const char* s = std::getenv("ZELVIO_HOTFOLDER_TIME_SCALE");
    const long pct = s ? std::strtol(s, nullptr, 10) : 100;
    // Unreadable text gives 0 and so the defaults; 10 turns the 2000 ms relay window into 200 ms.
    if (pct <= 0 || pct == 100) return v;
    auto scale = [pct](Ms& d) { d = Ms(d.count() * pct / 100); };
    for (Ms* d :
         {&v.relay_window, &v.relay_purge_age, &v.recent_expiry, &v.idle_tick, &v.fast_pause,
          &v.check_first, &v.check_second, &v.check_next, &v.final_wait, &v.delete_retry,
          &v.fast.window, &v.fast.min_mtime_age, &v.raw.window, &v.raw.min_mtime_age})
      scale(*d);
    return v;
  }();
  return t;
}

void HotQueue::send(QueueEntry e) {
  asio::post(io_, [self = shared_from_this(), e = std::move(e)]() mutable {
    if (self->closed_) return;
    self->entries_.push_back(std::move(e));
    self->wake_.cancel();
  });
}

void HotQueue::close() {
  asio::post(io_, [self = shared_from_this()] { self->close_now(); });
}

void HotQueue::close_now() {
  closed_ = true;
  entries_.clear();
  wake_.cancel();
}

asio::awaitable<std::optional<QueueEntry>> HotQueue::receive(Ms wait) {
  if (entries_.empty() && !closed_) {
    wake_.expires_after(wait);
    boost::system::error_code ec;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Expiry and cancel both end the wait, so the state decides, not the error code.
  if (closed_ || entries_.empty()) co_return std::nullopt;
  QueueEntry e = std::move(entries_.front());
  entries_.pop_front();
  co_return e;
}

asio::awaitable<void> Permits::acquire() {
  if (available_ > 0) {
    --available_;
    co_return;
  }
  auto t = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  waiters_.push_back(t);
  boost::system::error_code ec;
  // The releaser hands its permit over by waking this waiter.
  co_await t->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void Permits::release() {
  // With a waiter the count stays as it is: the permit passes straight to the longest waiting one.
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  auto t = waiters_.front();
  waiters_.pop_front();
  t->cancel();
}

asio::awaitable<void> sleep_for(Ms d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace zv::hotfolder
