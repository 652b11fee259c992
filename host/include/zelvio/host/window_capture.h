// What a window shows in its client area, for screen sharing. The desktop front end paints
// its web view; the headless one has no pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::host {

// Rows top to bottom, 4 bytes a pixel: red, green, blue, then 255.
struct ClientAreaPixels {
  std::uint32_t width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

using WindowCapturer =
    std::function<Result<ClientAreaPixels>(const App& app, const std::string& label)>;
// Set by the desktop front end when it starts.
void set_window_capturer(WindowCapturer capturer);

// The client area of window `label`, at least 1 x 1. Fails with "Fenêtre Zelvio réduite" when
// the window is minimised and "PrintWindow a échoué" when it cannot be painted (always so
// headless). Blocks; never call it on the main thread, where a desktop window paints.
Result<ClientAreaPixels> capture_client_area(const App& app, const std::string& label);

}  // namespace zv::host
