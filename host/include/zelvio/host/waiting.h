// Tasks that spend their time waiting on the network or a timer (a discovery window, a peer's
// answer): they run on threads of their own, made as they are needed and many more than the
// task pool has, so that a wait holds no thread that the other tasks need.
#pragma once

#include <cstdint>
#include <functional>

#include "zelvio/host/app.h"

namespace zv::host {

// Threads of the waiting pool, and how many of them one caller may hold at once: a caller's
// further waiting tasks wait for its own to end, so that another caller always finds threads.
inline constexpr unsigned kWaitingThreads = 256;
inline constexpr unsigned kWaitingShare = 64;

// Starts the task on one of the application's waiting threads within `caller`'s share (see
// Call::caller); returns at once.
void spawn_waiting(const App& app, std::int64_t caller, std::function<void()> task);

}  // namespace zv::host
