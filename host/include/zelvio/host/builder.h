// Assembles and runs the application: plugins in order, shared states, URI scheme handlers,
// the command handler and the setup step, then the event loop on the calling (main) thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/host/app.h"
#include "zelvio/host/call.h"
#include "zelvio/host/frontend.h"

namespace zv::host {

// Gives true when it took the call (and will answer it); false leaves the answer
// "Command {name} not found" to the framework.
using CommandHandler = std::function<bool(Call&&)>;
using SchemeHandler = std::function<void(App, SchemeRequest, SchemeResponder)>;
using SetupFn = std::function<Status(App)>;
// A plugin's own page commands, named "plugin:<plugin>|<command>".
using PluginCommand = std::function<Result<json>(App, const json& args)>;

// Inside a plugin command: the label of the window whose page called ("main" when the call
// came from elsewhere).
std::string plugin_caller_window();

// The dialogs plugin: file and message dialogs of the desktop, modal to the calling window;
// headless there is nobody to answer, so every dialog answers as cancelled (null).
struct Plugin;
Plugin dialog_plugin();

struct Plugin {
  std::string name;
  std::map<std::string, PluginCommand> commands;
  // Runs when the application is built, before setup; may end the process (single instance).
  std::function<Status(App)> init;
};

struct RunOptions {
  std::vector<std::string> argv;      // program path first
  std::string bridge_path;            // bridge socket; empty: the default one when headless
  std::vector<WindowConfig> windows;  // created before setup (the window "main")
  AppInfo info;
  FrontendChoice frontend = FrontendChoice::Auto;
  DesktopOpener desktop;  // empty: headless only
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(Plugin p);
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    app_.manage(std::move(value));
    return *this;
  }
  Builder& register_uri_scheme(const std::string& scheme, SchemeHandler handler);
  // `runs_anywhere` names the calls that the handler may take on a thread other than the main
  // one (those it only hands to a task): a bridge client's such calls then do not wait for a
  // turn of the main loop behind the others' commands.
  Builder& invoke_handler(CommandHandler handler,
                          std::function<bool(std::string_view name)> runs_anywhere = {});
  // Marks `event` as progress: the bridge may let a client that reads slowly have only the
  // latest of those waiting for it with the same value of `work_key` in the payload (empty:
  // the latest of that name). Every other event reaches every client.
  Builder& progress_event(std::string event, std::string work_key = {});
  Builder& setup(SetupFn fn);
  App app() const { return app_; }

  // Chooses the front end, builds the application and runs the event loop; returns the exit
  // code. A desktop asked for without a display, a failure of a plugin's init, of setup or
  // of the loop is answered as an error (the caller exits 101).
  Result<int> run(RunOptions options);

 private:
  App app_;
};

}  // namespace zv::host
