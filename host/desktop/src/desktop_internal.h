// Private interfaces between the desktop front end's files. Everything here runs on the main
// (GTK) thread unless it says otherwise.
#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

#include "zelvio/host/frontend.h"
#include "zelvio/host/main_thread.h"
#include "zelvio/host/window_capture.h"

namespace zv::host {

std::unique_ptr<MainThread> glib_main_thread();
const char* page_bridge_script();

// A non-owning handle: the core owns the front end, which must not own the core back.
inline App weak_app(const App& app) {
  return App(std::shared_ptr<AppCore>(std::shared_ptr<void>(), app.core()));
}

// One GTK window with its web view; lives until GTK destroys the window.
struct NativeWindow {
  App app;
  WindowConfig cfg;
  std::weak_ptr<Window> window;
  PageLoadHandler on_load;
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;  // null once destroyed
};

// The windows alive, by label; on the main thread only.
std::map<std::string, std::shared_ptr<NativeWindow>>& native_windows();

// Builds the window, its web view and its page; the backend acts on it.
Result<std::unique_ptr<WindowBackend>> create_native_window(App app, std::shared_ptr<Window> window,
                                                            PageLoadHandler on_load);
// The client area of window `label` painted by its web view (from a thread other than the
// main one, which paints).
Result<ClientAreaPixels> capture_native_window(const App& app, const std::string& label);
// Evaluates `script` in the page (values written as JSON by us); errors are dropped.
void run_page_script(NativeWindow& w, const std::string& script);
// The page's calls arrive here (the script message handler).
void on_page_message(NativeWindow& w, JSCValue* message);

// The URI schemes of the web context: the pages from memory, and the app's scheme handlers.
void register_schemes(App app, WebKitWebContext* ctx);

// A dialog modal to the window `parent` (none when it is gone); `done` gets the answer.
void show_dialog(const std::string& kind, const json& args, const std::string& parent,
                 std::function<void(Result<json>)> done);

// The clipboard through GTK from here on; at exit, handed to the clipboard manager.
void install_clipboard(App app);
void store_clipboard();

// JSON text of a value for a script: ASCII only, so no character can end a string literal or
// a line; throws nlohmann's error on text that is not UTF-8.
std::string script_json(const ordered_json& v);

}  // namespace zv::host
