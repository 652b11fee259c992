// The shared catalogue handle: a poisonable lock around the optional open catalogue. At most
// one catalogue is open in the process; every catalogue operation holds the lock for the
// length of its statements and answers kCatalogNotOpen when none is open.
#pragma once

#include <memory>

#include "zelvio/core/sync.h"

namespace zv::catalog {

class CatalogManager;

inline constexpr const char* kCatalogNotOpen = "Catalogue non ouvert";

struct CatalogState {
  // Empty until a catalogue is opened or created.
  Mutex<std::shared_ptr<CatalogManager>> inner;
};

}  // namespace zv::catalog
