// Work a room above the store starts with every catalogue the program opens.
#pragma once

#include <memory>

namespace zv::catalog {

class CatalogManager;

// Handed the new manager before it is installed, so before any command reaches its connection.
// Each room adds its hook once at start-up (at most eight; one added twice runs once); they run
// in the order added. Must not block: long work goes to a thread of its own.
using CatalogOpenHook = void (*)(const std::shared_ptr<CatalogManager>& manager);
void add_catalog_open_hook(CatalogOpenHook hook);
void run_catalog_open_hook(const std::shared_ptr<CatalogManager>& manager);

}  // namespace zv::catalog
