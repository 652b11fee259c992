// A photo's edits as they stand at its history cursor, replayed from the history rows for its
// thumbnail: the geometry from the transform rows, the edit parameters from the adjustment,
// preset and reset rows. Both loads start from defaults, fold the rows in sequence order and
// never fail: what cannot be read is passed over. The caller holds the catalogue lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/json.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/gpu/model/adjustments.h"

namespace zv::progressive_thumbnails {

using geometry_model::CropData;

inline constexpr const char* kProgressiveLog = "zelvio_lib::catalog::progressive_thumbnails";

struct ThumbnailTransforms {
  std::optional<std::string> crop_edit_type;  // "crop" or "straighten": the row that set crop
  std::optional<CropData> crop;
  double rotation = 0;  // fine rotation, degrees
  bool flip_h = false;
  bool flip_v = false;
  std::uint8_t orientation_quarter_turns = 0;  // 0..3
};

// "rotation", "flip", "crop", "straighten", "orientation" and "reset" rows up to the cursor;
// "orientation90" turns are in the proxy's pixels already and are not replayed.
ThumbnailTransforms load_thumbnail_transforms(sql::Db& conn, const std::string& photo_id);
// "adjustment", "preset" and "reset" rows up to the cursor.
gpu::FrontendAdjustments load_thumbnail_adjustments(sql::Db& conn, const std::string& photo_id);

// A "straighten" crop is stored for the row's width x height; moves it into the pixel space of
// the proxy file when its header gives another size. Other crops are left as they are.
ThumbnailTransforms scale_straighten_crop(ThumbnailTransforms t,
                                          const std::filesystem::path& proxy_path,
                                          std::uint32_t stored_width, std::uint32_t stored_height);

// One history value applied at a dotted parameter path (the rules of an "adjustment" row).
void apply_history_value(gpu::FrontendAdjustments& a, std::string_view path, const json& value);

}  // namespace zv::progressive_thumbnails
