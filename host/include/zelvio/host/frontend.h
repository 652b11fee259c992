// The front end the host runs: headless (the bridge socket stands for the page) or desktop
// (GTK windows with web views, in zelvio_host_desktop). Nothing above the host knows which.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/host/call.h"
#include "zelvio/host/windows.h"

namespace zv::host {

class MainThread;

// "--frontend desktop|headless" wins; Auto takes the desktop when it finds a display.
enum class FrontendChoice { Auto, Desktop, Headless };
std::optional<FrontendChoice> parse_frontend_choice(std::string_view text);

// What a front end hands to the application. Routes one call: plugin commands first, then the
// command handler, else "not found". `window`: label of the window whose page called; empty for
// a bridge client.
void deliver_call(App app, Call&& call, const std::string& window = {});
// Serves one scheme request; an unknown scheme answers 404.
void deliver_fetch(App app, const std::string& url, SchemeResponder respond);
// The schemes the application serves, for a front end to register with its web views.
std::vector<std::string> app_scheme_names(const App& app);

class Frontend {
 public:
  virtual ~Frontend() = default;
  virtual std::unique_ptr<MainThread> main_thread() = 0;
  // On the main thread, after the plugins' init and before the first window.
  virtual Status start(App app) = 0;
  // On the main thread. The backend owns the native window and its web view.
  virtual Result<std::unique_ptr<WindowBackend>> create_window(App app,
                                                               std::shared_ptr<Window> window,
                                                               PageLoadHandler on_load) = 0;
  // On the main thread: runs `script` (an async function body) in the page of window `label`
  // and gives its awaited value as JSON.
  virtual void eval(App app, const std::string& label, const std::string& script,
                    std::function<void(Result<json>)> done) = 0;
  // On the main thread: a dialog ("open", "save", "message", "ask", "confirm") modal to the
  // window `parent`; `done` gets the answer, null when the user cancels.
  virtual void dialog(App app, const std::string& kind, const json& args, const std::string& parent,
                      std::function<void(Result<json>)> done) = 0;
  // On the main thread, once the loop has ended.
  virtual void before_exit(App app) { (void)app; }
};

// Opens the desktop front end; fails when there is no display to open.
using DesktopOpener = std::function<Result<std::unique_ptr<Frontend>>()>;

}  // namespace zv::host
