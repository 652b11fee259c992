/*
 * Hands a request for a window's pixels to the installed capturer, or fails when none is installed
 * or the caller is on the main thread.
 */
#include "zelvio/host/window_capture.h"

#include <mutex>

namespace zv::host {

namespace {
std::mutex g_m;
WindowCapturer g_capturer;
}  // namespace

void set_window_capturer(WindowCapturer capturer) {
  std::lock_guard l(g_m);
  g_capturer = std::move(capturer);
}

Result<ClientAreaPixels> capture_client_area(const App& app, const std::string& label) {
  // Copied under the lock but called after its release, so a slow capture never blocks
  // set_window_capturer.
  WindowCapturer capturer;
  {
    std::lock_guard l(g_m);
    capturer = g_capturer;
  }
  if (capturer && !app.on_main_thread()) return capturer(app, label);
  auto w = app.windows().get(label);
  if (w && w->state().value("minimized", false)) return fail("Fenêtre Zelvio réduite");
  return fail("PrintWindow a échoué");
}

}  // namespace zv::host
