// The desktop front end: GTK 3 windows, each with a WebKitGTK web view showing a page of the
// embedded front end, the page's side of the command bridge in the web view, the custom URI
// schemes, dialogs and the clipboard. Programs that may show windows link this library and
// hand open_desktop_frontend to the builder.
#pragma once

#include <memory>

#include "zelvio/core/result.h"
#include "zelvio/host/frontend.h"

namespace zv::host {

// Opens the display (GTK's); fails when there is none.
Result<std::unique_ptr<Frontend>> open_desktop_frontend();

}  // namespace zv::host
