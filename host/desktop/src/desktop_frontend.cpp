/*
 * Connects the application core to GTK and WebKit: opening succeeds only with a display, and start
 * then installs the window capturer, the URI schemes, the clipboard backend and the event sink.
 * Events become script text on the emitting thread, and that text is queued to the main thread,
 * where it runs in each live window. Evaluations and dialogs answer later through a callback. At
 * exit the clipboard is handed over.
 */
#include <gtk/gtk.h>

#include <iostream>

#include "desktop_internal.h"
#include "zelvio/host/desktop/desktop.h"
#include "zelvio/host/desktop_entry.h"
#include "zelvio/host/paths.h"

namespace zv::host {
namespace {

// Ends one evaluation: an exception or a rejected promise becomes an error, undefined has no JSON
// text and becomes null, and other values go through JSON. The callback allocated in eval is freed
// here.
void on_eval_done(GObject* view, GAsyncResult* res, gpointer data) {
  auto* done = static_cast<std::function<void(Result<json>)>*>(data);
  GError* err = nullptr;
  JSCValue* v =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    (*done)(fail(std::string("script failed: ") + (err ? err->message : "?")));
    if (err) g_error_free(err);
  } else {
    char* text = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
    auto parsed = text ? parse_json(text) : Result<json>(json(nullptr));
    g_free(text);
    g_object_unref(v);
    (*done)(std::move(parsed));
  }
  delete done;
}

class DesktopFrontend : public Frontend {
 public:
  std::unique_ptr<MainThread> main_thread() override { return glib_main_thread(); }

  Status start(App app) override {
    set_window_capturer(&capture_native_window);
    App self = weak_app(app);
    register_schemes(self, webkit_web_context_get_default());
    // The desktop opens "zelvio://" links with this program (before the log exists).
    auto exe = current_exe();
    auto installed = exe ? install_desktop_entry(*exe) : Result<bool>(fail(exe.error()));
    if (!installed)
      std::cerr << "[DeepLink] Gestionnaire zelvio:// non installé: " << installed.error()
                << std::endl;
    install_clipboard(self);
    // Every event reaches every page.
    app.add_event_sink([self](const std::string& event, const ordered_json& payload) {
      std::string script;
      try {
        // Event "x" with payload {"n":1} gives
        // window.__ZELVIO__&&window.__ZELVIO__._event("x",{"n":1}); a page without the bridge
        // object skips the call.
        script = "window.__ZELVIO__&&window.__ZELVIO__._event(" + script_json(ordered_json(event)) +
                 "," + script_json(payload) + ")";
      } catch (const json::exception&) {
        return;  // text that is not UTF-8 cannot reach a page
      }
      self.run_on_main([script = std::move(script)] {
        for (auto& [label, w] : native_windows()) run_page_script(*w, script);
      });
    });
    return {};
  }

  Result<std::unique_ptr<WindowBackend>> create_window(App app, std::shared_ptr<Window> window,
                                                       PageLoadHandler on_load) override {
    return create_native_window(app, std::move(window), std::move(on_load));
  }

  void dialog(App, const std::string& kind, const json& args, const std::string& parent,
              std::function<void(Result<json>)> done) override {
    show_dialog(kind, args, parent, std::move(done));
  }

  void before_exit(App) override { store_clipboard(); }

  void eval(App, const std::string& label, const std::string& script,
            std::function<void(Result<json>)> done) override {
    auto it = native_windows().find(label);
    if (it == native_windows().end() || !it->second->view) {
      done(fail("no window " + label));
      return;
    }
    // WebKit runs the script as the body of an async function, so it must use return to give a
    // value, and a returned promise is awaited.
    webkit_web_view_call_async_javascript_function(
        it->second->view, script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr, nullptr,
        on_eval_done, new std::function<void(Result<json>)>(std::move(done)));
  }
};

}  // namespace

Result<std::unique_ptr<Frontend>> open_desktop_frontend() {
  // Unlike gtk_init, the check variant returns when there is no display instead of ending the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("no display: GTK could not open one");
  return std::unique_ptr<Frontend>(std::make_unique<DesktopFrontend>());
}

}  // namespace zv::host
