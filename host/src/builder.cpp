#include "zelvio/host/builder.h"

#include <future>
#include <iostream>

#include "app_core.h"
#include "bridge.h"
#include "zelvio/host/asset_scheme.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/shell_open.h"

namespace zv::host {

namespace {
thread_local std::string t_caller_window;
}  // namespace

std::string plugin_caller_window() { return t_caller_window.empty() ? "main" : t_caller_window; }

Plugin dialog_plugin() {
  Plugin p{"dialog", {}, {}};
  for (const char* kind : {"open", "save", "message", "ask", "confirm"}) {
    p.commands[kind] = [kind = std::string(kind)](App app, const json& args) -> Result<json> {
      if (!app.core()->frontend) return json(nullptr);
      // Shared: the main thread may still be inside set_value when this thread goes on.
      auto answered = std::make_shared<std::promise<Result<json>>>();
      auto f = answered->get_future();
      const std::string parent = plugin_caller_window();
      app.run_on_main([app, kind, args, parent, answered] {
        app.core()->frontend->dialog(app, kind, args, parent, [answered](Result<json> r) {
          answered->set_value(std::move(r));
        });
      });
      return f.get();
    };
  }
  return p;
}

void deliver_call(App app, Call&& call, const std::string& window) {
  const std::string& name = call.name;
  // The framework's own inspection commands.
  if (name == "plugin:window|list") {
    call.reply.resolve(app.windows().list());
    return;
  }
  if (name == "plugin:shell|recorded") {
    json out = json::array();
    for (const auto& r : recorded_open_requests())
      out.push_back({{"kind", r.kind}, {"target", r.target}});
    call.reply.resolve(out);
    return;
  }
  if (name == "plugin:app|plugins") {
    call.reply.resolve(json(app.plugins()));
    return;
  }
  if (name.rfind("plugin:", 0) == 0) {
    auto bar = name.find('|');
    std::string plugin = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
    std::string cmd = bar == std::string::npos ? "" : name.substr(bar + 1);
    for (const auto& p : app.core()->plugins) {
      if (p.name != plugin) continue;
      auto it = p.commands.find(cmd);
      if (it == p.commands.end()) break;
      // Plugin commands may wait on the network (the updater): never on the event loop.
      app.runtime().spawn([app, fn = it->second, args = call.args(), reply = call.reply, window] {
        t_caller_window = window;
        auto r = fn(app, args);
        if (r)
          reply.resolve(r.value());
        else
          reply.reject(r.error());
      });
      return;
    }
    call.reply.reject("Command " + name + " not found");
    return;
  }
  Reply reply = call.reply;
  std::string copy = name;
  auto& handler = app.core()->handler;
  if (!handler || !handler(std::move(call))) reply.reject("Command " + copy + " not found");
}

std::vector<std::string> app_scheme_names(const App& app) {
  std::vector<std::string> names;
  for (const auto& [scheme, handler] : app.core()->schemes) names.push_back(scheme);
  return names;
}

void deliver_fetch(App app, const std::string& url, SchemeResponder respond) {
  auto sep = url.find("://");
  SchemeRequest req;
  req.url = url;
  std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  std::string rest = sep == std::string::npos ? "" : url.substr(sep + 3);
  auto slash = rest.find('/');
  std::string path_query = slash == std::string::npos ? "/" : rest.substr(slash);
  auto q = path_query.find('?');
  req.path = path_query.substr(0, q);
  req.query = q == std::string::npos ? "" : path_query.substr(q + 1);
  auto it = app.core()->schemes.find(scheme);
  if (it == app.core()->schemes.end()) {
    respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}, {}});
    return;
  }
  auto handler = it->second;
  app.runtime().spawn([app, handler, req, respond] { handler(app, req, respond); });
}

Builder::Builder() : app_(std::make_shared<AppCore>()) {
  app_.core()->schemes[kAssetScheme] = &serve_asset;
}
Builder::~Builder() = default;

Builder& Builder::plugin(Plugin p) {
  app_.core()->plugins.push_back(std::move(p));
  return *this;
}

Builder& Builder::register_uri_scheme(const std::string& scheme, SchemeHandler handler) {
  app_.core()->schemes[scheme] = std::move(handler);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler,
                                 std::function<bool(std::string_view name)> runs_anywhere) {
  app_.core()->handler = std::move(handler);
  app_.core()->runs_anywhere = std::move(runs_anywhere);
  return *this;
}

Builder& Builder::progress_event(std::string event, std::string work_key) {
  app_.core()->progress_events[std::move(event)] = std::move(work_key);
  return *this;
}

Builder& Builder::setup(SetupFn fn) {
  app_.core()->setup = std::move(fn);
  return *this;
}

std::optional<FrontendChoice> parse_frontend_choice(std::string_view text) {
  if (text == "desktop") return FrontendChoice::Desktop;
  if (text == "headless") return FrontendChoice::Headless;
  return std::nullopt;
}

// Takes the desktop when it is asked for or found; a desktop that was asked for and cannot
// open is a start-up failure.
static Status choose_frontend(App app, const RunOptions& options) {
  auto* core = app.core();
  if (options.frontend == FrontendChoice::Headless) return {};
  if (!options.desktop) {
    if (options.frontend == FrontendChoice::Desktop)
      return fail("the desktop front end is not part of this program");
    return {};
  }
  auto fe = options.desktop();
  if (!fe) {
    if (options.frontend == FrontendChoice::Desktop) return fail(fe.error());
    return {};
  }
  auto main = fe.value()->main_thread();
  core->main->drain();
  core->main = std::move(main);
  core->main->bind_current();
  core->frontend = std::move(fe).value();
  core->windows.set_backend_factory([app](std::shared_ptr<Window> w, PageLoadHandler on_load) {
    return app.call_on_main([&] { return app.core()->frontend->create_window(app, w, on_load); });
  });
  return {};
}

void deliver_eval(App app, const std::string& label, const std::string& script,
                  std::function<void(Result<json>)> done) {
  if (!app.core()->frontend) {
    done(fail("no page to run a script in: the front end is headless"));
    return;
  }
  app.run_on_main(
      [app, label, script, done] { app.core()->frontend->eval(app, label, script, done); });
}

Result<int> Builder::run(RunOptions options) {
  auto* core = app_.core();
  core->info = options.info;
  core->main->bind_current();
  ZV_TRY_VOID(choose_frontend(app_, options));
  for (auto& p : core->plugins) {
    if (!p.init) continue;
    ZV_TRY_VOID(p.init(app_));
    // A plugin may end the start here (a second instance that handed its arguments over).
    if (core->exit_code) return *core->exit_code;
  }
  if (core->frontend) ZV_TRY_VOID(core->frontend->start(app_));
  for (auto& w : options.windows) ZV_TRY_VOID(core->windows.create(w));
  // Headless, the bridge is the only way in: without a named socket it takes the default one.
  std::string bridge_path = options.bridge_path;
  if (bridge_path.empty() && !core->frontend) {
    ZV_TRY(fs::path p, default_bridge_path());
    bridge_path = p.string();
  }
  // Headless, the bridge listens before the setup step: a client's connection and first calls
  // wait for the loop instead of the client retrying, and are answered once setup is done.
  std::unique_ptr<Bridge> bridge;
  const bool bridge_first = !core->frontend;
  auto start_bridge = [&]() -> Status {
    if (bridge_path.empty()) return {};
    ZV_TRY(bridge, Bridge::start(app_, bridge_path));
    std::cout << "Zelvio: bridge socket " << bridge_path << std::endl;
    return {};
  };
  if (bridge_first) ZV_TRY_VOID(start_bridge());
  if (core->setup) ZV_TRY_VOID(core->setup(app_));
  if (!bridge_first) ZV_TRY_VOID(start_bridge());
  core->main->post([core] { core->serving = true; });
  core->main->run();
  if (core->frontend) core->frontend->before_exit(app_);
  return core->exit_code.value_or(0);
}

}  // namespace zv::host
