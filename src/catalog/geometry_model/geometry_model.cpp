/*
 * Decides from a photo's recorded fields whether its geometry must be migrated. The first check
 * that matches answers true, and a numeric check is skipped when a value it needs is missing.
 */
#include "zelvio/catalog/geometry_model/geometry_model.h"

#include <algorithm>
#include <cmath>

#include "zelvio/catalog/geometry_model/crop_records.h"

namespace zv::geometry_model {

bool needs_geometry_migration(const GeometryInputs& in) {
  if (in.has_raw_path && !in.has_proxy_path) return true;
  if (in.geometry_model != "parametric") return true;
  if (in.baked_fine_rotation && std::fabs(*in.baked_fine_rotation) > 1e-6) return true;
  if (in.crop_width && in.crop_height && (*in.crop_width <= 0 || *in.crop_height <= 0)) return true;
  // Two percent of slack: with a limit of 2000, a long edge of 2030 passes and 2050 migrates.
  if (in.proxy_size_limit && *in.proxy_size_limit != 0 && in.width && in.height &&
      double(std::max(*in.width, *in.height)) > double(*in.proxy_size_limit) * 1.02)
    return true;
  if (in.width && in.height && in.original_width && in.original_height && *in.width > 0 &&
      *in.height > 0 && *in.original_width > 0 && *in.original_height > 0) {
    // An original of 6000 x 4000 with orientation 6 is compared as 4000 x 6000, matching a 2000 x
    // 3000 proxy.
    const bool swap = orientation_swaps(in.orientation);
    const double ow = swap ? *in.original_height : *in.original_width;
    const double oh = swap ? *in.original_width : *in.original_height;
    if (std::fabs(double(*in.width) / double(*in.height) - ow / oh) > 0.02) return true;
  }
  return false;
}

}  // namespace zv::geometry_model
