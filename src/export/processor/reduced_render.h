// A shortcut of the render for JPEG sources that the recipe shrinks and whose edits all work at
// any scale: the decoder's DCT reduction, then one resample to the output size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/imaging/image.h"

namespace zv::export_processor {

struct ReducedRender {
  imaging::RgbaImage picture;    // at the output size
  std::uint32_t full_width = 0;  // the size the full render would have had
  std::uint32_t full_height = 0;
};

// The recipe's size for a full render of w × h, none when it keeps its size.
using OutputSize = std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(
    std::uint32_t, std::uint32_t)>;

// What the shortcut will do, from the file's header: the sizes as coded and upright, the size
// to resample to (as coded), and the turn of an original.
struct ReducedPlan {
  std::uint32_t coded_width = 0, coded_height = 0;
  std::uint32_t full_width = 0, full_height = 0;
  std::uint32_t width = 0, height = 0;
  bool original = false;
  std::uint32_t orientation = 1;
};

// None when the shortcut does not apply.
std::optional<ReducedPlan> plan_reduced_render(const std::filesystem::path& source,
                                               const gpu::ExportAdjustments* adjustments,
                                               const export_records::ExportTransforms* transforms,
                                               const export_records::ExportAnonymize* anonymize,
                                               const OutputSize& output_size);

// The bytes its render holds at most.
std::uint64_t reduced_render_bytes(const ReducedPlan& p);

// None when it fails: the full render then runs as usual.
std::optional<ReducedRender> render_reduced_for_export(
    const std::filesystem::path& source, const export_records::ExportTransforms* transforms,
    const ReducedPlan& plan);

}  // namespace zv::export_processor
