/*
 * Passes the registry on to the thumbnail cache, which adds its commands.
 */
#include "zelvio/geometry/geometry_commands.h"
#include "zelvio/geometry/thumbnail_cache.h"

namespace zv::geometry {

void register_geometry_subsystem_commands(cmd::Registry& r) {
  register_thumbnail_cache_commands(r);
}

}  // namespace zv::geometry
