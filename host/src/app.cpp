/*
 * Gives App its working parts: the shared core with its two thread pools and main loop, and the
 * methods that act on that core. Waiting tasks are counted per caller: one within its share goes
 * to the waiting pool at once, one past it is queued until a task of the same caller ends and
 * passes its place on. States, events, cleanups and shares each have their own mutex, and
 * callbacks are taken out under it but run after it is released, so they may call back into App.
 */
#include <thread>

#include "app_core.h"
#include "zelvio/host/waiting.h"

namespace zv::host {

// Counts under 4 give 8 threads, including the 0 the standard library answers when it cannot tell;
// 4 cores also give 8, and 16 give 32.
static unsigned task_threads() {
  unsigned hw = std::thread::hardware_concurrency();
  return hw < 4 ? 8 : hw * 2;
}

// The lambda reads main at each post, so windows follow the loop even after main is swapped.
AppCore::AppCore()
    : main(asio_main_thread()),
      runtime(task_threads(), 32),
      waiting(kWaitingThreads, 1),
      windows([this](std::function<void()> fn) { main->post(std::move(fn)); }) {}

// Threads that mostly sleep cost little; past kWaitingThreads, waiting tasks wait for one
// another, and past kWaitingShare for the same caller's.
static void run_in_share(const App& app, std::int64_t caller, std::function<void()> task) {
  app.core()->waiting.spawn([app, caller, task = std::move(task)]() mutable {
    task();
    // Destroys what the task captured before its place goes to another.
    task = nullptr;
    AppCore& core = *app.core();
    std::function<void()> next;
    {
      std::lock_guard l(core.waiting_m);
      // The entry must exist: it is erased only when running reaches 0, and this task is still
      // counted.
      auto it = core.waiting_shares.find(caller);
      // A queued task inherits the place, so running does not change: with 64 running and 3
      // queued, 64 and 2 remain.
      if (!it->second.later.empty()) {
        next = std::move(it->second.later.front());
        it->second.later.pop_front();
      } else if (--it->second.running == 0) {
        core.waiting_shares.erase(it);
      }
    }
    if (next) run_in_share(app, caller, std::move(next));
  });
}

void spawn_waiting(const App& app, std::int64_t caller, std::function<void()> task) {
  AppCore& core = *app.core();
  {
    std::lock_guard l(core.waiting_m);
    AppCore::WaitingShare& share = core.waiting_shares[caller];
    if (share.running == kWaitingShare) {
      share.later.push_back(std::move(task));
      return;
    }
    ++share.running;
  }
  run_in_share(app, caller, std::move(task));
}

bool App::manage_erased(std::type_index t, std::shared_ptr<void> v) const {
  std::unique_lock l(core_->states_m);
  // An existing value of the same type is kept and the answer is false.
  return core_->states.emplace(t, std::move(v)).second;
}

std::shared_ptr<void> App::find_erased(std::type_index t) const {
  std::shared_lock l(core_->states_m);
  auto it = core_->states.find(t);
  return it == core_->states.end() ? nullptr : it->second;
}

Status App::emit(const std::string& event, const json& payload) const {
  return emit(event, ordered_json(payload));
}

Status App::emit(const std::string& event, const ordered_json& payload) const {
  std::vector<EventSink> sinks;
  std::vector<EventListener> listeners;
  {
    std::lock_guard l(core_->events_m);
    sinks = core_->sinks;
    auto [b, e] = core_->listeners.equal_range(event);
    for (auto it = b; it != e; ++it) listeners.push_back(it->second);
  }
  // Outside the lock: a listener may emit in turn.
  for (auto& s : sinks) s(event, payload);
  if (!listeners.empty()) {
    // Native listeners look values up by key; the order is the page's concern.
    const json plain = sorted_json(payload);
    for (auto& l : listeners) l(plain);
  }
  return {};
}

void App::listen(const std::string& event, EventListener fn) const {
  std::lock_guard l(core_->events_m);
  core_->listeners.emplace(event, std::move(fn));
}

void App::add_event_sink(EventSink sink) const {
  std::lock_guard l(core_->events_m);
  core_->sinks.push_back(std::move(sink));
}

WindowManager& App::windows() const { return core_->windows; }
Runtime& App::runtime() const { return core_->runtime; }
const AppInfo& App::info() const { return core_->info; }

void App::run_on_main(std::function<void()> fn) const { core_->main->post(std::move(fn)); }

bool App::on_main_thread() const { return core_->main->on_main(); }

std::vector<std::string> App::plugins() const {
  std::vector<std::string> out;
  for (const auto& p : core_->plugins) out.push_back(p.name);
  return out;
}

void App::exit(int code) const {
  auto core = core_;
  {
    std::lock_guard l(core->cleanup_m);
    core->exit_code = code;
  }
  core->main->quit();
}

void App::on_cleanup(std::function<void()> fn) const {
  std::lock_guard l(core_->cleanup_m);
  core_->cleanups.push_back(std::move(fn));
}

void App::cleanup_before_exit() const {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(core_->cleanup_m);
    // After the swap a second call finds nothing to repeat; a function registered by a running
    // cleanup waits for the next call.
    fns.swap(core_->cleanups);
  }
  for (auto& f : fns) f();
}

}  // namespace zv::host
