// Moved to the store's public headers, where the photos subsystem reaches it too.
#pragma once

#include "zelvio/catalog/catalog_paths.h"
