// Tasks that spend their time waiting on the network or a timer (a discovery window, a peer's
// answer): they run on threads of their own, made as they are needed and many more than the
// task pool has, so that a wait holds no thread that the other tasks need.
#pragma once

#include <functional>

#include "zelvio/host/app.h"

namespace zv::host {

// Starts the task on one of the application's waiting threads; returns at once.
void spawn_waiting(const App& app, std::function<void()> task);

}  // namespace zv::host
