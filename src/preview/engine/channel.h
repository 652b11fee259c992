// An unbounded channel of many senders and one receiver: posting never blocks, the receiver
// waits for the next value or takes what is queued without waiting. A post to a channel whose
// receiver is gone fails at once; the receiver learns when no sender is left.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zv::preview::engine {

template <class T>
class Receiver;

template <class T>
struct ChannelCore {
  std::mutex m;
  std::condition_variable cv;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { detach(); }

  // Moves the value in; false when the receiver is gone (the value is then destroyed here,
  // outside the channel's lock).
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard l(core_->m);
      if (core_->receiver_alive) {
        core_->queue.push_back(std::move(value));
        core_->cv.notify_one();
        return true;
      }
    }
    return false;
  }
  explicit operator bool() const { return bool(core_); }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard l(core_->m);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::lock_guard l(core_->m);
    if (--core_->senders == 0) core_->cv.notify_all();
    core_.reset();
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  ~Receiver() {
    if (!core_) return;
    std::deque<T> left;  // destroyed after the lock is released
    std::lock_guard l(core_->m);
    core_->receiver_alive = false;
    left.swap(core_->queue);
  }

  // The next value, waiting without limit; nothing once the queue is empty and no sender is left.
  std::optional<T> recv() {
    std::unique_lock l(core_->m);
    core_->cv.wait(l, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return pop_locked();
  }
  // The next queued value, or nothing, without waiting.
  std::optional<T> try_recv() {
    std::lock_guard l(core_->m);
    return pop_locked();
  }

 private:
  std::optional<T> pop_locked() {
    if (core_->queue.empty()) return std::nullopt;
    std::optional<T> v(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return v;
  }
  std::shared_ptr<ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace zv::preview::engine
