// The splash window: hidden at creation, shown when its page has loaded or after 1.5 s at the
// latest, closed by the page, which then hands over to the window "main".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "shell.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/ui_settings.h"

namespace zv::shell {
namespace {

constexpr const char* kSplashLabel = "splashscreen";

// Window errors are dropped: a window that cannot be shown or focused is no reason to stop.
// In the background the window is shown while it cannot take the focus, so that the
// application the user works in keeps it.
void reveal(host::Window& w, bool splash_foreground) {
  if (splash_foreground) {
    (void)w.show();
    (void)w.set_focus();
  } else {
    (void)w.set_focusable(false);
    (void)w.show();
    (void)w.set_focusable(true);
  }
}

void on_splash_page_load(host::Window& w, host::PageLoad event, bool splash_foreground) {
  if (event != host::PageLoad::Finished) return;
  auto visible = w.is_visible();
  if (visible && *visible) return;
  reveal(w, splash_foreground);
}

// Keeps the window alive until it ends. A failed visibility question means the window is gone
// (closed by the page), so there is nothing to show.
void splash_watchdog(std::shared_ptr<host::Window> w, bool splash_foreground) {
  std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  auto visible = w->is_visible();
  if (!visible || *visible) return;
  ZV_WARN(kRootTarget,
          "[Setup] Écran de démarrage sans fin de chargement après 1,5 s, affichage forcé");
  visible = w->is_visible();
  if (visible && *visible) return;
  reveal(*w, splash_foreground);
}

Result<json> close_splashscreen(cmd::Ctx& c) {
  const host::App& app = c.app();
  if (auto splash = app.windows().get(kSplashLabel)) (void)splash->close();
  // Read anew: a change of the setting since start applies to the main window.
  const bool splash_foreground = settings::get_ui_settings().splash_foreground;
  if (auto main = app.windows().get("main")) {
    (void)main->maximize();
    reveal(*main, splash_foreground);
  }
  return json(nullptr);
}

}  // namespace

Status create_splash(host::App app, bool splash_foreground) {
  host::WindowConfig cfg;
  cfg.label = kSplashLabel;
  cfg.url = "splashscreen.html";
  cfg.title = "Zelvio";
  cfg.width = 600;
  cfg.height = 400;
  cfg.visible = false;
  cfg.focused = splash_foreground;
  cfg.background = "#000000FF";
  cfg.decorated = false;
  cfg.browser_args = kBrowserArgs;
  ZV_TRY(auto w,
         app.windows().create(cfg, [splash_foreground](host::Window& win, host::PageLoad e) {
           on_splash_page_load(win, e, splash_foreground);
         }));
  try {
    std::thread(splash_watchdog, w, splash_foreground).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "fatal: splash watchdog thread not started: %s\n", e.what());
    std::_Exit(101);
  }
  return {};
}

void register_splash_commands(cmd::Registry& r) {
  r.add("close_splashscreen", cmd::Mode::Sync, &close_splashscreen);
}

}  // namespace zv::shell
