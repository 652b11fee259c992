// Composite boards (planches): the records the page sends, the renderer that draws one board
// into a JPEG, and the JPEG writer that boards, previews and clipboard copies share.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/export/records/records.h"
#include "zelvio/gpu/model/export_adjustments.h"
#include "zelvio/host/app.h"

namespace zv::reports {

using export_records::NormRect;
using export_records::WatermarkOverride;

// Read by the board reader's rules: object (keys in byte order, the first value that does not
// fit fails, then the first required key missing) or array (at least through the last required
// field), no value checked or limited.
struct CompositeSeparator {
  std::uint32_t width_px = 0;
  std::string color;
  static Result<CompositeSeparator> from_json(const json& j);
};

struct CompositeSlot {
  std::uint64_t index = 0;
  std::optional<std::string> photo_id;
  std::string fit = "contain";
  float offset_x = 0, offset_y = 0, zoom = 1;
  bool anonymize = false;
  std::optional<std::vector<NormRect>> eye_regions;
  std::optional<std::vector<NormRect>> manual_regions;
  static Result<CompositeSlot> from_json(const json& j);
};

struct CompositeText {
  std::string text;
  float x = 0, y = 0, w = 0.4f, h = 0.12f, font_size = 0.06f;
  std::string color = "#ffffff";
  std::optional<std::string> font_family;
  std::optional<std::string> align;
  static Result<CompositeText> from_json(const json& j);
};

struct CompositeBoard {
  std::uint32_t output_width = 0, output_height = 0;
  std::uint64_t rows = 1, cols = 2;
  std::string background = "#ffffff";
  std::optional<CompositeSeparator> separator;
  std::vector<CompositeSlot> slots;
  std::vector<CompositeText> texts;
  float anonymize_strength = 0.85f;
  float caption_band = 0;
  std::optional<std::vector<std::uint64_t>> caption_slots;
  std::optional<std::string> caption_background;
  std::uint32_t reserve_top = 0, reserve_bottom = 0;
  std::optional<std::string> top_band_color, bottom_band_color;
  std::uint32_t band_line_px = 0;
  std::optional<std::string> band_line_color;
  static Result<CompositeBoard> from_json(const json& j);
};

struct CompositeExportInput {
  CompositeBoard board;
  std::string recipe_id;
  std::optional<std::int32_t> quality;
  std::string output_folder;
  std::optional<std::string> filename;
  std::optional<WatermarkOverride> watermark;
  static Result<CompositeExportInput> from_json(const json& j);
};

// One occupied cell's photo, resolved while the catalogue was held.
struct CompositeSlotSource {
  std::filesystem::path source_path;
  gpu::ExportAdjustments adjustments;
  export_records::ExportTransforms transforms;
};

struct CompositeRender {
  CompositeBoard board;
  std::map<std::uint64_t, CompositeSlotSource> sources;
  std::filesystem::path database_path;
  std::string recipe_id;
  std::optional<std::int32_t> quality;
  std::string output_folder;
  std::optional<std::string> filename;
  std::optional<WatermarkOverride> watermark;
};

struct CompositeCell {
  std::uint64_t index = 0;
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// Six hexadecimal digits after trimming white space and every leading "#".
std::optional<std::array<std::uint8_t, 3>> parse_hex_color(const std::string& text);
// The grid's cells, row by row; the last column and row take the remainders.
std::vector<CompositeCell> board_cells(const CompositeBoard& board);
// Each of \ / : * ? " < > | becomes "_".
std::string sanitize_board_file_name(const std::string& text);
// The board's file name: sanitised and trimmed, "planche" when empty, ".jpg" added unless the
// name already ends in it (any case).
std::string board_file_name(const std::optional<std::string>& filename);
std::vector<std::uint8_t> rgba_to_rgb(std::span<const std::uint8_t> rgba);

// Draws the board and writes "<outputFolder>/<name>.jpg", emitting "export_progress" 5 … 100
// for `queue_item_id`. A board too large to draw ("Planche trop grande: …") is refused before
// anything is allocated. Blocking; opens its own connection for the recipe.
Result<std::string> render_composite_board(const CompositeRender& job, const host::App& app,
                                           const std::string& queue_item_id);

// RGB at `quality`, 4:4:4, the sRGB profile and an EXIF block holding only Orientation 1,
// written under a temporary name and renamed; the parent folder is created.
Status write_jpeg_srgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                       const std::filesystem::path& path, int quality);

}  // namespace zv::reports
