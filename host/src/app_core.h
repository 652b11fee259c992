// The application's shared core, private to the host.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "zelvio/host/app.h"
#include "zelvio/host/builder.h"
#include "zelvio/host/frontend.h"
#include "zelvio/host/main_thread.h"

namespace zv::host {

class AppCore {
 public:
  AppCore();

  // Swapped for the desktop's loop when the front end is chosen, before anything runs.
  std::unique_ptr<MainThread> main;
  std::unique_ptr<Frontend> frontend;  // null: headless
  Runtime runtime;
  // The threads of tasks that wait on the network or a timer (zelvio/host/waiting.h).
  Runtime waiting;
  // Each caller's waiting tasks on those threads, and those past its share, in call order.
  struct WaitingShare {
    unsigned running = 0;
    std::deque<std::function<void()>> later;
  };
  std::mutex waiting_m;
  std::unordered_map<std::int64_t, WaitingShare> waiting_shares;
  WindowManager windows;
  AppInfo info;

  std::shared_mutex states_m;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::mutex events_m;
  std::vector<EventSink> sinks;
  std::multimap<std::string, EventListener> listeners;

  std::mutex cleanup_m;
  std::vector<std::function<void()>> cleanups;

  std::vector<Plugin> plugins;
  std::map<std::string, SchemeHandler> schemes;
  CommandHandler handler;
  // Names of the calls the handler takes on any thread (it hands them to tasks at once).
  std::function<bool(std::string_view name)> runs_anywhere;
  // Events that only tell how far a piece of work has gone, by name, with the payload's key
  // that names the work (empty: one piece of work at a time): a client slow to read may get
  // only the latest of each kind and work.
  std::map<std::string, std::string, std::less<>> progress_events;
  // Set once setup is done and the loop runs: until then every call waits for the loop.
  std::atomic<bool> serving{false};
  SetupFn setup;
  std::optional<int> exit_code;
};

// Runs a script in a page (the test build's eval request); headless answers an error.
void deliver_eval(App app, const std::string& label, const std::string& script,
                  std::function<void(Result<json>)> done);

}  // namespace zv::host
