// Whether a photo's proxy still has to be rebuilt as a parametric proxy: the test the geometry
// migration applies, also behind the photo records' "needsGeometryMigration". Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zv::geometry_model {

struct GeometryInputs {
  std::optional<std::int32_t> width, height;  // the proxy's
  std::optional<std::int32_t> original_width, original_height;
  std::int32_t orientation = 1;
  std::string geometry_model;
  // The proxy's longer side may pass this by 2 %; none (or 0) skips that check.
  std::optional<std::uint32_t> proxy_size_limit;
  bool has_raw_path = false;
  bool has_proxy_path = false;
  std::optional<double> crop_width, crop_height;
  std::optional<double> baked_fine_rotation;
};

// True when any holds, in this order: an original without proxy; a model other than
// "parametric"; a baked fine rotation beyond 1e-6; a cumulative crop of width or height <= 0;
// a proxy side above limit x 1.02; a proxy aspect more than 0.02 away from the oriented
// original's.
bool needs_geometry_migration(const GeometryInputs& in);

}  // namespace zv::geometry_model
