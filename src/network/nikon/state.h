// The inside of NikonState: its fields behind their lock, the I/O context and the control
// block of a running event loop.
#pragma once

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "channel.h"
#include "store.h"
#include "zelvio/core/sync.h"
#include "zelvio/host/app.h"
#include "zelvio/network/nikon/nikon.h"

namespace zv::nikon {

struct PendingPairing {
  ConnectionPtr connection;
  std::string pin;
  std::uint32_t next_transaction_id = 0;
};

// Shared between a running loop and whoever stops it. The loop's coroutine and every socket
// it uses live on the I/O thread; the other fields may be touched from any thread.
struct LoopControl {
  std::atomic<bool> stop_flag{false};
  std::atomic<bool> signalled{false};  // stop signal sent, or its sender dropped
  std::atomic<bool> aborted{false};
  std::promise<void> done;
  std::shared_future<void> finished = done.get_future().share();
  // I/O thread only: what a stop must wake.
  PtpIpConnection* conn = nullptr;
  asio::steady_timer* pause = nullptr;
};

// Asks the loop to stop (the stop signal); wakes whatever it waits on.
void signal_loop(asio::io_context& io, const std::shared_ptr<LoopControl>& ctl);

class EventLoopHandle {
 public:
  EventLoopHandle(asio::io_context& io, std::shared_ptr<LoopControl> ctl)
      : io_(&io), ctl_(std::move(ctl)) {}
  EventLoopHandle(EventLoopHandle&& o) noexcept : io_(o.io_), ctl_(std::move(o.ctl_)) {}
  EventLoopHandle& operator=(EventLoopHandle&& o) noexcept {
    if (this != &o) {
      release();
      io_ = o.io_;
      ctl_ = std::move(o.ctl_);
    }
    return *this;
  }
  // Dropping the handle drops the stop signal's sender: the loop ends as on a stop.
  ~EventLoopHandle() { release(); }
  const std::shared_ptr<LoopControl>& control() const { return ctl_; }

 private:
  void release() {
    if (ctl_) signal_loop(*io_, ctl_);
    ctl_.reset();
  }
  asio::io_context* io_;
  std::shared_ptr<LoopControl> ctl_;
};

struct PairingTarget {
  std::string addr;
  std::string bonjour_fullname;
};

struct NikonFields {
  std::optional<std::uint64_t> buffer_queue_estimate;
  std::optional<PendingPairing> pending;
  ConnectionPtr link;  // no operation stores one; kept for the status rule
  std::optional<BufferProgress> buffer_status;
  std::optional<PairingTarget> pairing_target;
  std::optional<std::string> camera_name;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::optional<EventLoopHandle> event_loop;
};

struct NikonStateImpl {
  NikonStateImpl();
  ~NikonStateImpl();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::thread_pool blocking{2};  // imports and deletions, off the I/O thread
  std::thread thread;
  AsyncMutex<NikonFields> fields;
};

// Runs `f` on the blocking pool and resumes on the I/O thread with its result. The initiation
// captures only pointers into this frame: GCC 12 may destroy a temporary of a co_await
// expression twice, which must then be harmless.
template <class F>
Aw<std::invoke_result_t<F>> offload(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  asio::thread_pool* pp = &pool;
  F* fp = &f;
  decltype(ex)* exp = &ex;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [pp, fp, exp](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = *exp;
        asio::post(*pp, [done, h, fp]() {
          auto r = std::make_shared<R>((*fp)());
          asio::post(done, [h, r]() { (*h)(std::move(*r)); });
        });
      },
      asio::use_awaitable);
}

// Runs a coroutine on the I/O context and waits for its result (from a command's thread).
template <class T>
T run_on_io(NikonStateImpl& s, Aw<T> a) {
  return asio::co_spawn(s.io, std::move(a), asio::use_future).get();
}

void emit(const host::App& app, const std::string& name, const ordered_json& payload);

// The two catalogue folders pictures pass through.
Result<fs::path> nikon_buffer_dir(const host::App& app);
Result<fs::path> nikon_upload_dir(const host::App& app);

struct NikonStatus {
  bool pending, connected, running;
  std::optional<std::string> camera_name;
  ordered_json to_json() const;
};
NikonStatus nikon_status_of(NikonStateImpl& s);

}  // namespace zv::nikon
