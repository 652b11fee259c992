// The export processor: one photo, one recipe and the photo's edits into one JPEG file on disk
// (render, output size, drawings, sharpening, watermark, text bands, JPEG with the sRGB profile
// and EXIF), reporting its stages. Runs on the caller's thread and keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/export/records/records.h"
#include "zelvio/imaging/export_encode.h"

namespace zv::export_processor {

struct ProcessedExport {
  std::string path;
  std::uint64_t size = 0;  // 0 when the written file cannot be read back
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// (percent, stage text); the stages are "Chargement", "Traitement GPU", "Redimensionnement",
// "Netteté", "Filigrane", "Enregistrement" and "Terminé".
using ExportProgress = std::function<void(std::uint8_t, const char*)>;

// The picture height among h0 − 4 … h0 + 4 (at least 1) whose total with its text bands stays
// within `target`, the largest such; h0 when none does. `fp` and `fc` are 2.2 × the band texts'
// font sizes (0 without a band).
std::uint32_t fit_picture_height(std::uint32_t h0, std::uint32_t new_width, std::uint32_t target,
                                 float fp, float fc);

// The size a rendered width × height picture is resized to by the recipe, allowing for the text
// bands that will be added (factors as for fit_picture_height); none when it keeps its size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> export_output_size(
    std::uint32_t width, std::uint32_t height, const export_records::ExportRecipe& recipe, float fp,
    float fc);

// While one lives on a thread, the processor's console lines of that thread go to `sink`
// instead of standard output (a render done ahead of its turn keeps them for later).
class ConsoleCapture {
 public:
  explicit ConsoleCapture(std::function<void(std::string)> sink);
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

 private:
  std::function<void(std::string)> sink_;
  const std::function<void(std::string)>* previous_;
};

// A rendered export before it is written: the JPEG coded without its EXIF block.
struct RenderedExport {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::chrono::steady_clock::time_point started;
};

// When the render of this photo is a small one (a JPEG that the recipe shrinks, with edits that
// work at any scale, decoded at a reduction), the bytes it holds at most; none for the others.
// Reads the file's header.
std::optional<std::uint64_t> small_export_render_bytes(
    const std::filesystem::path& source, const export_records::ExportRecipe& recipe,
    const gpu::ExportAdjustments* adjustments, const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize,
    const std::optional<export_records::PhotoTexts>& texts);

// Puts `bytes` in `path` through a temporary hidden from whoever watches the folder, renamed over
// it: a reader meets the old file or the whole new one, and a failure leaves no partial file and
// the old file as it was. Fails with the system's text.
Status write_export_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The first part of export_photo_file: everything up to the JPEG bytes, with the progress calls
// from 2 to 90. Touches no file but the source (and a watermark picture).
Result<RenderedExport> render_export_jpeg(
    const std::filesystem::path& source, const export_records::ExportRecipe& recipe,
    const gpu::ExportAdjustments* adjustments, const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize, const ExportProgress& progress,
    const std::optional<export_records::PhotoTexts>& texts,
    const std::optional<std::vector<export_records::DrawShape>>& drawings);

// The second part: the EXIF block of `context` put in, the file written as export_photo_file
// does, then the progress call 100.
Result<ProcessedExport> write_export_jpeg(const RenderedExport& rendered,
                                          const std::filesystem::path& output,
                                          const export_records::ExportRecipe& recipe,
                                          const ExportProgress& progress,
                                          const std::optional<imaging::ExportContext>& context);

// Renders `source` and writes the JPEG to `output` (its folders created). The file is written
// under a temporary name in its folder and renamed over `output`, so a failed write leaves no
// partial file and never destroys the file it would replace. Returns the written file's details,
// or the failing step's message; the callback sees 2, 30, 40, 50, 60, 70, 75, 85, 90, 100 on a
// successful run. A picture with a side above 65535 pixels is refused before its buffer is made.
Result<ProcessedExport> export_photo_file(
    const std::filesystem::path& source, const std::filesystem::path& output,
    const export_records::ExportRecipe& recipe, const gpu::ExportAdjustments* adjustments,
    const export_records::ExportTransforms* transforms,
    const export_records::ExportAnonymize* anonymize, const ExportProgress& progress,
    const std::optional<imaging::ExportContext>& context,
    const std::optional<export_records::PhotoTexts>& texts,
    const std::optional<std::vector<export_records::DrawShape>>& drawings);

}  // namespace zv::export_processor
