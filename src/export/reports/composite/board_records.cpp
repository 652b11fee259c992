/*
 * Turns the JSON of a board export request into the records the renderer works from. Each
 * from_json holds a table pairing JSON keys with struct members and passes it to gpu::read_record,
 * together with the record's name. The export input contains the board, which in turn contains the
 * separator, slots and texts. A new field needs an entry in its table to be read.
 */
#include "board.h"
#include "zelvio/gpu/model/record_json.h"

namespace zv::reports {
namespace {
using gpu::FieldSpec;
using gpu::read_field;
}  // namespace

// A width of 0 acts like no separator: the canvas then starts in the background colour. A colour
// that does not parse also falls back to the background.
Result<CompositeSeparator> CompositeSeparator::from_json(const json& j) {
  using R = CompositeSeparator;
  // Being static, the table is built once, on the first call, and is only read afterwards.
  static const FieldSpec<R> fields[] = {read_field<&R::width_px>("widthPx", true),
                                        read_field<&R::color>("color", true)};
  return gpu::read_record(j, "struct CompositeSeparator", fields);
}

// A slot with no photoId, or an empty one, gets no picture. Offsets are fractions of the photo
// area: offsetX 0.1 in a cell 400 wide shifts the photo by 40 pixels.
Result<CompositeSlot> CompositeSlot::from_json(const json& j) {
  using R = CompositeSlot;
  static const FieldSpec<R> fields[] = {read_field<&R::index>("index", true),
                                        read_field<&R::photo_id>("photoId"),
                                        read_field<&R::fit>("fit"),
                                        read_field<&R::offset_x>("offsetX"),
                                        read_field<&R::offset_y>("offsetY"),
                                        read_field<&R::zoom>("zoom"),
                                        read_field<&R::anonymize>("anonymize"),
                                        read_field<&R::eye_regions>("eyeRegions"),
                                        read_field<&R::manual_regions>("manualRegions")};
  return gpu::read_record(j, "struct CompositeSlot", fields);
}

// Position, box and font size are fractions of the board, not pixels: fontSize 0.05 on a board
// 2000 high draws at 100 pixels.
Result<CompositeText> CompositeText::from_json(const json& j) {
  using R = CompositeText;
  static const FieldSpec<R> fields[] = {read_field<&R::text>("text", true),
                                        read_field<&R::x>("x"),
                                        read_field<&R::y>("y"),
                                        read_field<&R::w>("w"),
                                        read_field<&R::h>("h"),
                                        read_field<&R::font_size>("fontSize"),
                                        read_field<&R::color>("color"),
                                        read_field<&R::font_family>("fontFamily"),
                                        read_field<&R::align>("align")};
  return gpu::read_record(j, "struct CompositeText", fields);
}

// Output size, reserves and bandLinePx are pixels, whereas captionBand is a fraction of a cell's
// shorter side. The renderer treats 0 rows or columns as 1. Leaving out captionSlots captions each
// cell that has a photo.
Result<CompositeBoard> CompositeBoard::from_json(const json& j) {
  using R = CompositeBoard;
  static const FieldSpec<R> fields[] = {read_field<&R::output_width>("outputWidth", true),
                                        read_field<&R::output_height>("outputHeight", true),
                                        read_field<&R::rows>("rows"),
                                        read_field<&R::cols>("cols"),
                                        read_field<&R::background>("background"),
                                        read_field<&R::separator>("separator"),
                                        read_field<&R::slots>("slots", true),
                                        read_field<&R::texts>("texts"),
                                        read_field<&R::anonymize_strength>("anonymizeStrength"),
                                        read_field<&R::caption_band>("captionBand"),
                                        read_field<&R::caption_slots>("captionSlots"),
                                        read_field<&R::caption_background>("captionBackground"),
                                        read_field<&R::reserve_top>("reserveTop"),
                                        read_field<&R::reserve_bottom>("reserveBottom"),
                                        read_field<&R::top_band_color>("topBandColor"),
                                        read_field<&R::bottom_band_color>("bottomBandColor"),
                                        read_field<&R::band_line_px>("bandLinePx"),
                                        read_field<&R::band_line_color>("bandLineColor")};
  return gpu::read_record(j, "struct CompositeBoard", fields);
}

// When quality is given, the render does not load the stored recipe, so recipeId then only labels
// the queue item.
Result<CompositeExportInput> CompositeExportInput::from_json(const json& j) {
  using R = CompositeExportInput;
  static const FieldSpec<R> fields[] = {
      read_field<&R::board>("board", true), read_field<&R::recipe_id>("recipeId"),
      read_field<&R::quality>("quality"),   read_field<&R::output_folder>("outputFolder", true),
      read_field<&R::filename>("filename"), read_field<&R::watermark>("watermark")};
  return gpu::read_record(j, "struct CompositeExportInput", fields);
}

}  // namespace zv::reports
