// The desktop front end: GTK 3 windows, each with a WebKitGTK web view showing a page of the
// embedded front end, the page's side of the command bridge in the web view, the custom URI
// schemes, dialogs and the clipboard. Programs that may show windows link this library and
// hand open_desktop_frontend to the builder, or open its module (below).
#pragma once

#include <memory>

#include "zelvio/core/result.h"
#include "zelvio/host/frontend.h"

namespace zv::host {

// Opens the display (GTK's); fails when there is none.
Result<std::unique_ptr<Frontend>> open_desktop_frontend();

// The module form, libzelvio_desktop.so beside the program, which takes the rest of the host
// from the program that opens it: this entry, looked up by name, answers open_desktop_frontend.
inline constexpr const char* kDesktopModuleFile = "libzelvio_desktop.so";
inline constexpr const char* kDesktopModuleEntry = "zelvio_open_desktop_frontend";
using DesktopModuleEntry = void (*)(Result<std::unique_ptr<Frontend>>* out);

}  // namespace zv::host

extern "C" void zelvio_open_desktop_frontend(zv::Result<std::unique_ptr<zv::host::Frontend>>* out);
