// The entry the program looks up when it opens the desktop front end as a module.
#include "zelvio/host/desktop/desktop.h"

extern "C" void zelvio_open_desktop_frontend(zv::Result<std::unique_ptr<zv::host::Frontend>>* out) {
  *out = zv::host::open_desktop_frontend();
}
