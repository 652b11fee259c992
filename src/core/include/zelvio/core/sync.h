// Locks shared by the subsystems. A lock whose holder failed (an exception left the scope
// while it held the lock) stays poisoned, and later takers are told so, as the message
// kPoisonedLock.
#pragma once

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "zelvio/core/result.h"

namespace zv {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T, class M, class L>
class LockGuard {
 public:
  LockGuard(L lock, T* value, bool* poison)
      : lock_(std::move(lock)),
        value_(value),
        poison_(poison),
        exceptions_(std::uncaught_exceptions()) {}
  LockGuard(LockGuard&& o) noexcept
      : lock_(std::move(o.lock_)),
        value_(o.value_),
        poison_(o.poison_),
        exceptions_(o.exceptions_) {
    o.value_ = nullptr;
  }
  LockGuard& operator=(LockGuard&&) = delete;
  ~LockGuard() {
    if (value_ && poison_ && std::uncaught_exceptions() > exceptions_) *poison_ = true;
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  T* get() const { return value_; }

 private:
  L lock_;
  T* value_;
  bool* poison_;
  int exceptions_;
};

// A mutex around a value.
template <class T>
class Mutex {
 public:
  using Guard = LockGuard<T, std::mutex, std::unique_lock<std::mutex>>;
  Mutex() = default;
  explicit Mutex(T v) : value_(std::move(v)) {}

  // Waits for the lock; fails with kPoisonedLock when a holder failed inside.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> l(m_);
    if (poisoned_) return fail(kPoisonedLock);
    return Guard(std::move(l), &value_, &poisoned_);
  }
  // Ignores poisoning: for state whose invariants cannot break (plain values).
  Guard lock_ignoring_poison() {
    std::unique_lock<std::mutex> l(m_);
    return Guard(std::move(l), &value_, &poisoned_);
  }
  bool is_poisoned() {
    std::lock_guard<std::mutex> l(m_);
    return poisoned_;
  }

 private:
  std::mutex m_;
  bool poisoned_ = false;
  T value_{};
};

// A read-write lock around a value, taken by tasks of the runtime (which may wait while
// holding it, since each task has its own thread).
template <class T>
class RwLock {
 public:
  using ReadGuard = LockGuard<const T, std::shared_mutex, std::shared_lock<std::shared_mutex>>;
  using WriteGuard = LockGuard<T, std::shared_mutex, std::unique_lock<std::shared_mutex>>;
  RwLock() = default;
  explicit RwLock(T v) : value_(std::move(v)) {}
  ReadGuard read() { return ReadGuard(std::shared_lock<std::shared_mutex>(m_), &value_, nullptr); }
  WriteGuard write() {
    return WriteGuard(std::unique_lock<std::shared_mutex>(m_), &value_, nullptr);
  }

 private:
  std::shared_mutex m_;
  T value_{};
};

// The asynchronous lock kinds of the design: tasks run on threads of their own here, so a
// blocking lock that may be held across a wait serves.
template <class T>
class AsyncMutex {
 public:
  using Guard = LockGuard<T, std::mutex, std::unique_lock<std::mutex>>;
  AsyncMutex() = default;
  explicit AsyncMutex(T v) : value_(std::move(v)) {}
  Guard lock() { return Guard(std::unique_lock<std::mutex>(m_), &value_, nullptr); }

 private:
  std::mutex m_;
  T value_{};
};
template <class T>
using AsyncRwLock = RwLock<T>;

}  // namespace zv
