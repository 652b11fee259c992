// The application's shared core, private to the host.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <map>
#include <optional>

#include "zelvio/host/app.h"
#include "zelvio/host/builder.h"

namespace zv::host {

class AppCore {
 public:
  AppCore();

  boost::asio::io_context loop;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  Runtime runtime;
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
  SetupFn setup;
  std::optional<int> exit_code;
};

// Routes one call: plugin commands first, then the command handler, else "not found".
void deliver_call(App app, Call&& call);
// Serves one scheme request; an unknown scheme answers 404.
void deliver_fetch(App app, const std::string& url, SchemeResponder respond);

}  // namespace zv::host
