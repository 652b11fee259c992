// A shortcut of the render for JPEG sources that the recipe shrinks and whose edits all work at
// any scale: the decoder's DCT reduction, then one resample to the output size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "zelvio/export/queue/records.h"
#include "zelvio/gpu/export_adjustments.h"
#include "zelvio/ingest/image.h"

namespace zv::export_processor {

struct ReducedRender {
  ingest::RgbaImage picture;      // at the output size
  std::uint32_t full_width = 0;   // the size the full render would have had
  std::uint32_t full_height = 0;
};

// `output_size` gives the recipe's size for a full render of w × h, none when it keeps its size.
// None whenever the shortcut does not apply or fails: the full render then runs as usual.
std::optional<ReducedRender> render_reduced_for_export(
    const std::filesystem::path& source, const gpu::ExportAdjustments* adjustments,
    const export_queue::ExportTransforms* transforms, const export_queue::ExportAnonymize* anonymize,
    const std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>(std::uint32_t,
                                                                                std::uint32_t)>&
        output_size);

}  // namespace zv::export_processor
