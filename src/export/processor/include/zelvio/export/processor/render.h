// A photo exactly as it is exported, as full-resolution RGBA: the source decoded (camera RAW
// through the RAW decoder program, HEIF through libheif, other images with the ingest decoders),
// brought to sRGB, retouched in source geometry, cropped, straightened, flipped and turned,
// colour-adjusted in one GPU pass when its edits need one, the padding made opaque black and the
// eyes masked on request. Blocking; any thread; the GPU processor is made and dropped per render.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/gpu/model/param_block.h"
#include "zelvio/imaging/image.h"

namespace zv::export_processor {

// The rendered picture. Fails with the decoder's message (RAW: "Décodage original (export RAW) "
// + path + ": " + message; HEIF: the codec-missing message, "Décodage HEIF impossible: " + text
// or "Buffer HEIF invalide"), "Impossible d'initialiser le GPU", "Masque de retouche locale : " +
// message, "Erreur traitement GPU: " + message, "Failed to create image buffer for transforms",
// or the export size limit's message.
Result<imaging::RgbaImage> render_export_image(const std::filesystem::path& source,
                                               const gpu::ExportAdjustments* adjustments,
                                               const export_records::ExportTransforms* transforms,
                                               const export_records::ExportAnonymize* anonymize);

// Crop (straightened first when its angle passes 0.1°, padded with transparent black when asked),
// flips, then quarter turns. Consumes the picture. Fails with "Failed to create image buffer for
// transforms" when it holds fewer than width × height × 4 bytes, or with the export size limit's
// message before a canvas too large is made. Prints one "[ExportProcessor] ..." line a step.
Result<imaging::RgbaImage> apply_export_transforms(imaging::RgbaImage picture,
                                                   const export_records::ExportTransforms& t);

// Whether an edit needs the GPU pass: some slider beyond 0.001, a white balance with gains, HSL,
// point curves, tone curves or values, enabled levels, colour grading or calibration, or a kept
// mask.
bool export_needs_gpu(const gpu::ExportAdjustments& a, std::size_t kept_masks);

// The global part of the parameter block for an export edit (white balance included).
gpu::GlobalAdjustments export_global_adjustments(const gpu::ExportAdjustments& a);

struct PackedLegacyCurve {
  gpu::Point points[16];
  std::uint32_t count = 0;
};
// An absent or empty list is (0, 0), (255, 255); otherwise its first 16 points in list order.
PackedLegacyCurve pack_legacy_curve(const std::vector<gpu::CurvePoint>* points);

// Masks the eye regions (given, else detected on the picture when the request holds no list),
// then the manual regions, each replaced by a coarse blurred copy of itself whose border fades
// into the photo. Alpha is kept. Never fails.
void anonymize_eye_regions(std::vector<std::uint8_t>& rgba, std::uint32_t width,
                           std::uint32_t height, const export_records::ExportAnonymize& request);

// The cell count of a strength: max(round((1 − clamp(strength, 0, 1)) × 14 + 2), 2).
std::uint32_t anonymize_cells(float strength);

}  // namespace zv::export_processor
