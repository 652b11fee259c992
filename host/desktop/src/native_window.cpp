// A GTK window with its web view: the window operations, the page's calls and the navigation
// rules (the pages stay the application's own; no other window opens).
#include <gdk/gdkx.h>
// Xlib names that clash with ours.
#undef Status
#undef None

#include <algorithm>
#include <cstdio>
#include <future>

#include "desktop_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/host/content_policy.h"
#include "zelvio/host/window_capture.h"

namespace zv::host {
namespace {

constexpr const char* kTarget = "zelvio_host::desktop";

// Puts exactly one slash between origin and page when the page has none: "index.html" and
// "/index.html" give the same address, and an empty page gives the origin's root.
std::string page_url(const std::string& page) {
  return std::string(kPageOrigin) + (page.empty() || page.front() != '/' ? "/" : "") + page;
}

// The character after the origin must be a slash, or the address must end there; a longer host
// name that merely starts with the same text is not an application page.
bool is_app_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string_view origin(kPageOrigin);
  return u.substr(0, origin.size()) == origin &&
         (u.size() == origin.size() || u[origin.size()] == '/');
}

bool allowed_navigation(const char* uri) {
  if (is_app_page(uri)) return true;
  // A null address becomes empty text, which matches none of the forms below and is refused.
  std::string_view u(uri ? uri : "");
  // Frames of the page's own making.
  return u == "about:blank" || u == "about:srcdoc" ||
         u.substr(0, 5 + std::char_traits<char>::length(kPageOrigin)) ==
             std::string("blob:") + kPageOrigin;
}

// Returning TRUE tells WebKit the decision was made here; FALSE leaves it to WebKit's default
// handling. Requests for a new window are dropped whatever their address, navigations are checked
// against allowed_navigation, and response decisions pass through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (allowed_navigation(uri)) return FALSE;
  ZV_WARN(kTarget, "[Desktop] Navigation refusée: {}", url_origin(uri ? uri : ""));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Null means no web view is provided, so a page's window.open creates nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Only the start and the end of a load are reported; redirects and commits are dropped. The window
// is held weakly, so a load that outlasts it is ignored.
void on_load_changed(WebKitWebView*, WebKitLoadEvent e, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  if (e != WEBKIT_LOAD_STARTED && e != WEBKIT_LOAD_FINISHED) return;
  auto w = n->window.lock();
  if (w && n->on_load)
    n->on_load(*w, e == WEBKIT_LOAD_STARTED ? PageLoad::Started : PageLoad::Finished);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  on_page_message(*static_cast<NativeWindow*>(data), webkit_javascript_result_get_js_value(r));
}

// Runs when GTK destroys the window, whether through close() or the window manager. Clearing the
// pointers first matters: operations already queued hold their own reference to the struct and
// test win before touching GTK. The app and the label test are copied out because n may be freed
// by the erase. Losing the "main" window ends the application.
void on_destroy(GtkWidget*, gpointer data) {
  auto* n = static_cast<NativeWindow*>(data);
  n->view = nullptr;
  n->win = nullptr;
  if (auto w = n->window.lock()) w->mark_closed();
  App app = n->app;
  const bool main = n->cfg.label == "main";
  // Last: this may drop the window's last reference.
  native_windows().erase(n->cfg.label);
  if (main) app.exit(0);
}

GdkRGBA parse_colour(const std::string& hex) {
  GdkRGBA c{1, 1, 1, 1};
  unsigned r = 255, g = 255, b = 255, a = 255;
  // Only the nine-character form #RRGGBBAA is accepted: "#ff000080" gives red 1, green 0, blue 0
  // and alpha 128/255, about 0.5. Anything else, "#ff0000" included, gives opaque white.
  if (hex.size() == 9 && std::sscanf(hex.c_str(), "#%2x%2x%2x%2x", &r, &g, &b, &a) == 4)
    c = GdkRGBA{r / 255.0, g / 255.0, b / 255.0, a / 255.0};
  return c;
}

// Colours the GTK window itself through a style provider of its own; the web view's background is
// set separately in create_native_window. The style context keeps a reference to the provider, so
// ours is dropped at the end.
void paint_background(GtkWidget* win, const std::string& hex) {
  GdkRGBA c = parse_colour(hex);
  char css[160];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }",
                int(c.red * 255), int(c.green * 255), int(c.blue * 255), c.alpha);
  GtkCssProvider* p = gtk_css_provider_new();
  gtk_css_provider_load_from_data(p, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(p),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(p);
}

// Carries the bridge script into the page. It is injected at document start so that the bridge
// exists before the page's own scripts run, and in the top frame only, so embedded frames do not
// get it. The caller owns the returned reference.
WebKitUserContentManager* content_manager() {
  auto* ucm = webkit_user_content_manager_new();
  std::string script = page_bridge_script();
#ifdef ZELVIO_TEST_HOOKS
  if (const char* hold = std::getenv("ZELVIO_TEST_HOLD_SPLASH"); hold && std::string(hold) == "1")
    script += "\nObject.defineProperty(window, '__ZELVIO_HOLD_SPLASH__', { value: true });";
#endif
  auto* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  return ucm;
}

// Cairo's ARGB32 (native-endian, premultiplied) as red, green, blue, 255.
Result<ClientAreaPixels> surface_pixels(cairo_surface_t* s) {
  // Mapping gives readable memory whatever the surface's backing. The mapped image has to be
  // unmapped before the caller destroys the surface.
  cairo_surface_t* img = cairo_surface_map_to_image(s, nullptr);
  if (!img || cairo_surface_status(img) != CAIRO_STATUS_SUCCESS)
    return fail("PrintWindow a échoué");
  cairo_surface_flush(img);
  const int w = cairo_image_surface_get_width(img), h = cairo_image_surface_get_height(img);
  const int stride = cairo_image_surface_get_stride(img);
  const unsigned char* data = cairo_image_surface_get_data(img);
  // Starts as the failure, so an empty image or another pixel format still reaches the unmap
  // below.
  Result<ClientAreaPixels> out = fail("PrintWindow a échoué");
  if (data && w > 0 && h > 0 && cairo_image_surface_get_format(img) == CAIRO_FORMAT_ARGB32) {
    ClientAreaPixels p{std::uint32_t(w), std::uint32_t(h), {}};
    p.rgba.resize(std::size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      // Rows are found by stride, which may exceed w * 4, while the output is packed without
      // padding.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
      unsigned char* o = p.rgba.data() + std::size_t(y) * w * 4;
      for (int x = 0; x < w; ++x) {
        // Reading a whole 32-bit word makes the shifts independent of byte order: 0xFF336699 gives
        // 0x33, 0x66, 0x99, then 255.
        const std::uint32_t v = row[x];
        o[4 * x] = static_cast<unsigned char>(v >> 16);
        o[4 * x + 1] = static_cast<unsigned char>(v >> 8);
        o[4 * x + 2] = static_cast<unsigned char>(v);
        o[4 * x + 3] = 255;
      }
    }
    out = std::move(p);
  }
  cairo_surface_unmap_image(s, img);
  return out;
}

// The core's handle on one window. It shares the NativeWindow, so the struct outlives the GTK
// window and a null win marks it as closed. Operations that return a value go through on_main and
// wait; the others go through post and report success once queued.
class DesktopWindow : public WindowBackend {
 public:
  explicit DesktopWindow(std::shared_ptr<NativeWindow> n) : n_(std::move(n)), app_(n_->app) {}

  Result<bool> is_visible() override {
    return on_main(
        [](NativeWindow& n) -> Result<bool> { return bool(gtk_widget_get_visible(n.win)); });
  }
  Status show() override {
    return post([](NativeWindow& n) { gtk_widget_show(n.win); });
  }
  Status hide() override {
    return post([](NativeWindow& n) { gtk_widget_hide(n.win); });
  }
  Status close() override {
    // Destroying the widget triggers on_destroy, which marks the window closed and removes it from
    // native_windows.
    return post([](NativeWindow& n) { gtk_widget_destroy(n.win); });
  }
  Status maximize() override {
    return post([](NativeWindow& n) { gtk_window_maximize(GTK_WINDOW(n.win)); });
  }
  Status set_focus() override {
    return post([](NativeWindow& n) {
      // The token is taken from the window list for this one request; an empty one means no launch
      // is waiting to be honoured.
      std::string token = n.app.windows().take_activation_token();
      if (!token.empty()) {
        // The launch's token carries the time of the user's action: the window manager
        // grants the focus to it.
        gtk_window_set_startup_id(GTK_WINDOW(n.win), token.c_str());
        gtk_window_present(GTK_WINDOW(n.win));
        return;
      }
      // Without a token, X11 gets the server's current time, because a window manager may refuse
      // focus to a request with an old or missing timestamp. Other display systems use the plain
      // call.
      GdkWindow* gw = gtk_widget_get_window(n.win);
      if (gw && GDK_IS_X11_WINDOW(gw))
        gtk_window_present_with_time(GTK_WINDOW(n.win), gdk_x11_get_server_time(gw));
      else
        gtk_window_present(GTK_WINDOW(n.win));
    });
  }
  Status set_focusable(bool focusable) override {
    return post([focusable](NativeWindow& n) {
      gtk_window_set_accept_focus(GTK_WINDOW(n.win), focusable);
      gtk_window_set_focus_on_map(GTK_WINDOW(n.win), focusable);
    });
  }
  Status unminimize() override {
    return post([](NativeWindow& n) { gtk_window_deiconify(GTK_WINDOW(n.win)); });
  }
  Result<std::optional<MonitorSize>> monitor_size() override {
    return on_main([](NativeWindow& n) -> Result<std::optional<MonitorSize>> {
      // The GDK window exists only once the widget is realised, and the monitor lookup needs it;
      // this does not show the window.
      gtk_widget_realize(n.win);
      GdkWindow* gw = gtk_widget_get_window(n.win);
      if (!gw) return fail("window not realised");
      GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_window_get_display(gw), gw);
      // No monitor is an empty value, not an error.
      if (!m) return std::optional<MonitorSize>();
      GdkRectangle geo;
      gdk_monitor_get_geometry(m, &geo);
      // GDK reports geometry in scaled units, so the factor restores device pixels: 1920 x 1080 at
      // scale 2 gives 3840 x 2160.
      const int scale = gdk_monitor_get_scale_factor(m);
      return std::optional<MonitorSize>(
          MonitorSize{std::uint32_t(geo.width * scale), std::uint32_t(geo.height * scale)});
    });
  }
  json state() override {
    auto r = on_main([](NativeWindow& n) -> Result<json> {
      GdkWindow* gw = gtk_widget_get_window(n.win);
      const bool iconified = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
      return json{{"visible", bool(gtk_widget_get_visible(n.win))},
                  {"focused", bool(gtk_window_is_active(GTK_WINDOW(n.win)))},
                  {"focusable", bool(gtk_window_get_accept_focus(GTK_WINDOW(n.win)))},
                  {"maximized", bool(gtk_window_is_maximized(GTK_WINDOW(n.win)))},
                  {"minimized", iconified}};
    });
    // A closed window answers with these two keys only; readers cannot count on the others.
    return r ? r.value() : json{{"visible", false}, {"focused", false}};
  }

 private:
  // Runs fn on the main thread and waits, so fn can be captured by reference. The test for a
  // closed window is made there, on the thread that destroys windows, so it cannot change before
  // fn runs.
  template <class F, class R = std::invoke_result_t<F, NativeWindow&>>
  R on_main(F fn) {
    auto n = n_;
    return app_.call_on_main([n, &fn]() -> R {
      if (!n->win) return fail("window closed");
      return fn(*n);
    });
  }
  // Queued in order behind earlier operations; the answer is not waited for.
  template <class F>
  Status post(F fn) {
    auto n = n_;
    app_.run_on_main([n, fn] {
      if (n->win) fn(*n);
    });
    return {};
  }

  // Must stay declared before app_, whose initialiser reads it.
  std::shared_ptr<NativeWindow> n_;
  App app_;
};

}  // namespace

std::map<std::string, std::shared_ptr<NativeWindow>>& native_windows() {
  static std::map<std::string, std::shared_ptr<NativeWindow>> all;
  return all;
}

Result<ClientAreaPixels> capture_native_window(const App& app, const std::string& label) {
  // The wait at the end needs the main loop to run the queued work and the snapshot callback; on
  // the main thread it would block forever.
  if (app.on_main_thread()) return fail("PrintWindow a échoué");
  // Shared because the queued work, and then the snapshot callback, complete it after the code
  // that created it has moved on.
  auto done = std::make_shared<std::promise<Result<ClientAreaPixels>>>();
  auto result = done->get_future();
  app.run_on_main([label, done] {
    auto it = native_windows().find(label);
    std::shared_ptr<NativeWindow> n = it == native_windows().end() ? nullptr : it->second;
    if (!n || !n->win || !n->view) return done->set_value(fail("PrintWindow a échoué"));
    GdkWindow* gw = gtk_widget_get_window(n->win);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED))
      return done->set_value(fail("Fenêtre Zelvio réduite"));
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(n->view), &a);
    if (!gtk_widget_get_mapped(GTK_WIDGET(n->view)))
      return done->set_value(fail("PrintWindow a échoué"));
    if (a.width <= 1 || a.height <= 1) {
      // Nothing to paint (a window reduced to its title bar): one pixel, as a bitmap of
      // that size painted with nothing would be.
      ClientAreaPixels p{
          std::uint32_t(std::max(a.width, 1)), std::uint32_t(std::max(a.height, 1)), {}};
      // Opaque black of the clamped size: an allocation of 300 x 1 gives 1200 bytes, with each
      // fourth one at 255.
      p.rgba.assign(std::size_t(p.width) * p.height * 4, 0);
      for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
      return done->set_value(std::move(p));
    }
    // WebKit's callback takes only a plain pointer, so a heap copy of the shared pointer carries
    // the promise across; the callback's unique_ptr frees it on every path.
    auto* slot = new std::shared_ptr<std::promise<Result<ClientAreaPixels>>>(done);
    webkit_web_view_get_snapshot(
        n->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::shared_ptr<std::promise<Result<ClientAreaPixels>>>> d(
              static_cast<std::shared_ptr<std::promise<Result<ClientAreaPixels>>>*>(data));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (err) g_error_free(err);
          if (!s) return (*d)->set_value(fail("PrintWindow a échoué"));
          (*d)->set_value(surface_pixels(s));
          cairo_surface_destroy(s);
        },
        slot);
  });
  return result.get();
}

Result<std::unique_ptr<WindowBackend>> create_native_window(App app, std::shared_ptr<Window> window,
                                                            PageLoadHandler on_load) {
  auto n = std::make_shared<NativeWindow>();
  n->app = weak_app(app);
  n->cfg = window->config();
  n->window = window;
  n->on_load = std::move(on_load);
  const WindowConfig& cfg = n->cfg;

  n->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gw = GTK_WINDOW(n->win);
  gtk_window_set_role(gw, cfg.label.c_str());
  gtk_window_set_title(gw, cfg.title.c_str());
  gtk_window_set_default_size(gw, cfg.width, cfg.height);
  gtk_window_set_decorated(gw, cfg.decorated);
  gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_window_set_focus_on_map(gw, cfg.focused);
  if (!cfg.background.empty()) paint_background(n->win, cfg.background);

  auto* ucm = content_manager();
  n->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         webkit_web_context_get_default(), "user-content-manager",
                                         ucm, nullptr));
  // The view holds its own reference to the manager, so ucm stays valid for the calls below.
  g_object_unref(ucm);
  if (!cfg.background.empty()) {
    // The view paints its own background over the window's, so it needs the colour too, or white
    // would show before the page draws.
    GdkRGBA c = parse_colour(cfg.background);
    webkit_web_view_set_background_color(n->view, &c);
  }
  // Handlers get a plain pointer that owns nothing; the entry in native_windows keeps the struct
  // alive until on_destroy removes it.
  NativeWindow* raw = n.get();
  // Connected before the handler is registered, so that no message can arrive with nobody
  // listening.
  g_signal_connect(ucm, "script-message-received::zelvio", G_CALLBACK(on_message), raw);
  webkit_user_content_manager_register_script_message_handler(ucm, "zelvio");
  g_signal_connect(n->view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(n->view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(n->view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(n->win, "destroy", G_CALLBACK(on_destroy), raw);

  gtk_container_add(GTK_CONTAINER(n->win), GTK_WIDGET(n->view));
  gtk_widget_show(GTK_WIDGET(n->view));
  // Realised, not shown: setup can ask for the monitor before the window appears.
  gtk_widget_realize(n->win);
  if (cfg.maximized) gtk_window_maximize(gw);
  if (cfg.visible) gtk_widget_show(n->win);
  native_windows()[cfg.label] = n;
  // Loading comes last: by now the handlers are connected and the label can be found, so the
  // page's first calls, events and dialogs reach this window.
  webkit_web_view_load_uri(n->view, page_url(cfg.url).c_str());
  return std::unique_ptr<WindowBackend>(std::make_unique<DesktopWindow>(n));
}

void run_page_script(NativeWindow& w, const std::string& script) {
  // The view is null once the window is destroyed; a script that arrives later is dropped.
  if (!w.view) return;
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

}  // namespace zv::host
