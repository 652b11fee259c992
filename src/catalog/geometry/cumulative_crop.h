// The cumulative crop: a crop in oriented-original pixels, computed from a crop drawn on a
// frame and kept in the photo row (cumulative_crop_* columns), which export and other
// full-resolution work read.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/sqlite.h"

namespace zv::geometry {

using geometry_model::CropRect;
using geometry_model::FrameBox;

// `crop` in frame-box pixels of a frame_w x frame_h frame, into the orig_w x orig_h oriented
// original: scaled by orig_w / frame_w on both axes, or, composed into `existing` (with
// `unrotated_source` the frame it was drawn on), offset by it and scaled by the mean of its two
// ratios. Nothing is rounded or clamped.
CropRect calculate_cumulative_crop(
    const CropRect& crop, std::uint32_t frame_w, std::uint32_t frame_h, std::uint32_t orig_w,
    std::uint32_t orig_h, const std::optional<CropRect>& existing,
    const std::optional<std::pair<std::uint32_t, std::uint32_t>>& unrotated_source);

// Stores the crop, raises proxy_generation and sets baked_transforms {"crop": true}.
// "Erreur mise à jour crop cumulatif: …".
Status save_cumulative_crop(sql::Db& conn, const std::string& photo_id, const CropRect& crop);
// The stored crop when all four columns are set. "Erreur récupération crop cumulatif: …" (a
// missing row included).
Result<std::optional<CropRect>> load_cumulative_crop(sql::Db& conn, const std::string& photo_id);

// Refusals of a crop against its frame box ("CROP_OUT_OF_FRAME: …", "CROP_PAD_TOO_LARGE: …").
Status check_crop_in_frame(const CropRect& crop, FrameBox box);
Status check_padded_crop(const CropRect& crop, FrameBox box);

}  // namespace zv::geometry
