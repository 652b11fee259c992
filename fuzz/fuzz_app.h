// An application object for readers that emit events or look up shared states: no front end,
// no event loop, nobody listening.
#pragma once

#include "zelvio/host/app.h"
#include "zelvio/host/builder.h"

namespace zv::fuzz {

inline host::App bare_app() {
  static host::Builder builder;
  return builder.app();
}

}  // namespace zv::fuzz
