// The application handle: what commands, tasks and threads reach of the running application.
// Cheap to copy; every copy refers to the same application.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/runtime.h"
#include "zelvio/host/windows.h"

namespace zv::host {

// Receives every event emitted to the page (the bridge's clients, a desktop web view).
// The payload keeps the order of its keys (fixed records keep their field order).
using EventSink = std::function<void(const std::string& event, const ordered_json& payload)>;
using EventListener = std::function<void(const json& payload)>;

struct AppInfo {
  std::string name = "Zelvio";
  std::string version;  // major.minor.patch[-pre][+build]
};

class AppCore;

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  explicit operator bool() const { return bool(core_); }

  // Registers a shared state; a second registration of the same type is dropped (false).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered state of that type, or null.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_erased(typeid(T)));
  }

  // Emits an event to the page and to the native listeners of that name.
  Status emit(const std::string& event, const json& payload) const;
  Status emit(const std::string& event, const ordered_json& payload) const;
  // Native listener of an event; called on the emitting thread.
  void listen(const std::string& event, EventListener fn) const;
  void add_event_sink(EventSink sink) const;

  WindowManager& windows() const;
  Runtime& runtime() const;
  // Queues `fn` for the event-loop (main) thread, in order.
  void run_on_main(std::function<void()> fn) const;
  bool on_main_thread() const;
  // Runs `fn` on the main thread and gives its result: inline there, else queued and waited
  // for. The main thread never waits on other threads, so this cannot deadlock.
  template <class F, class R = std::invoke_result_t<F>>
  R call_on_main(F fn) const {
    if (on_main_thread()) return fn();
    // Shared: the main thread may still be inside set_value when the caller goes on.
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    run_on_main([done, &fn] {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    return fut.get();
  }
  const AppInfo& info() const;

  // Plugins by name, in the order they were added.
  std::vector<std::string> plugins() const;

  // Asks the event loop to end; run() then returns `code`.
  void exit(int code) const;
  // Hooks run before a restart or an exit (single-instance release and the like).
  void on_cleanup(std::function<void()> fn) const;
  void cleanup_before_exit() const;

  AppCore* core() const { return core_.get(); }

 private:
  bool manage_erased(std::type_index t, std::shared_ptr<void> v) const;
  std::shared_ptr<void> find_erased(std::type_index t) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace zv::host
