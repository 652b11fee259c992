// The bytes of an exported JPEG: baseline coding with full-resolution chroma, the sRGB profile in
// APP2 "ICC_PROFILE" segments, and one APP1 "Exif" segment that describes the exported picture
// (the original's own block edited in place, else a small block built from the catalogue's
// record). Pure functions apart from reading the original file; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/result.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::imaging {

// The metadata context of one export, built by the export worker.
struct ExportContext {
  std::optional<imaging::ExifData> exif;     // the photo's stored EXIF
  std::optional<std::string> practice_name;  // trimmed cabinetName; written as Copyright
  std::optional<std::string> raw_path;       // the original file, whose own EXIF is preferred
};

// Baseline JPEG at `quality` (0 counts as 1, above 100 as 100), 4:4:4 at every quality, with the
// sRGB profile. Fails with "Profil sRGB : " + reason or "JPEG encode failed: " + reason (a side
// of 0 or above the format's limit included), or "Failed to create image buffer" when `rgb`
// holds fewer than width × height × 3 bytes.
Result<std::vector<std::uint8_t>> encode_export_jpeg(std::span<const std::uint8_t> rgb,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality);

// The APP2 contents carrying `profile` by the ICC convention: "ICC_PROFILE\0", sequence number,
// count, then at most 65519 bytes each. None for an empty profile; refused beyond 254 segments.
Result<std::vector<std::vector<std::uint8_t>>> icc_profile_segments(
    std::span<const std::uint8_t> profile);

// Adds the built-in sRGB profile's APP2 segments to an encoder being set up. Fails with
// "Profil sRGB : " + reason.
Status embed_srgb_icc_profile(imaging::JpegEncoderSetup& setup);

// One entry of a built block.
struct ExifEntry {
  enum class Type { Short, Long, Ascii, Rational };
  std::uint16_t tag = 0;
  Type type = Type::Short;
  std::uint32_t value = 0;        // Short, Long; the numerator of a Rational
  std::uint32_t denominator = 1;  // Rational
  std::string text;               // Ascii, without its terminating zero

  static ExifEntry Short(std::uint16_t tag, std::uint16_t v) {
    return {tag, Type::Short, v, 1, {}};
  }
  static ExifEntry Long(std::uint16_t tag, std::uint32_t v) { return {tag, Type::Long, v, 1, {}}; }
  static ExifEntry Rational(std::uint16_t tag, std::pair<std::uint32_t, std::uint32_t> r) {
    return {tag, Type::Rational, r.first, r.second, {}};
  }
};

// A little-endian IFD at `base` inside the TIFF structure: count, entries in list order, next-IFD
// offset 0, then its data area (texts of more than 4 bytes kept at even offsets, rationals).
std::vector<std::uint8_t> write_exif_ifd(const std::vector<ExifEntry>& entries, std::uint32_t base);

// Appends an Ascii entry with `text` trimmed of white space; nothing for a blank text.
void push_exif_text(std::vector<ExifEntry>& entries, std::uint16_t tag, std::string_view text);

// A positive finite number as a rational: 1/n below 1 when 1/v rounds to a 32-bit n (1/125 for
// 0.008), else thousandths (5600/1000), else a whole number; anything else 0/1.
std::pair<std::uint32_t, std::uint32_t> exif_rational(double v);

// The EXIF block (TIFF structure, without the "Exif\0\0" prefix) for an exported picture of
// width × height. The original's block (a JPEG at the context's raw_path) is edited in place:
// sizes, Orientation 1, ColorSpace sRGB, interoperability "R98", GPS and thumbnail wiped, IFD1
// unlinked, length unchanged. Otherwise a little-endian block is built from the stored EXIF and
// the practice name. With `include_metadata` false the block is only Orientation 1. Never fails;
// reads the original file, nothing else.
std::vector<std::uint8_t> build_export_exif(const std::optional<ExportContext>& context,
                                            std::uint32_t width, std::uint32_t height,
                                            bool include_metadata = true);

// Edits an original EXIF block in place as build_export_exif does; out-of-range offsets stop the
// edit where they are met. The block keeps its length.
void edit_original_exif(std::vector<std::uint8_t>& block, std::uint32_t width,
                        std::uint32_t height);

// Writes 0 into IFD0's GPSInfo pointer and zeroes the GPS IFD with its data, as the edit above
// does; the block keeps its length.
void strip_exif_gps(std::vector<std::uint8_t>& block);

// The content after "Exif\0\0" of the first APP1 "Exif" segment before the scan of a JPEG;
// nothing when the bytes are not a JPEG or hold no such segment.
std::optional<std::vector<std::uint8_t>> jpeg_exif_block(std::span<const std::uint8_t> jpeg);

// How many leading bytes of a JPEG hold its segments and the scan's marker: the two functions
// above and below read nothing beyond them, so the rest of a file can be streamed. None when
// `head` (the start of a file) is not a JPEG or ends before the scan.
std::optional<std::size_t> jpeg_head_length(std::span<const std::uint8_t> head);

// The JPEG with every APP1 "Exif" segment removed and one holding `block` inserted as the fourth
// segment after SOI (before the scan when there are fewer). Fails with "Failed to parse JPEG: " +
// reason, or "Failed to encode JPEG with EXIF: " + reason when the block does not fit a segment.
Result<std::vector<std::uint8_t>> encode_jpeg_with_exif(std::span<const std::uint8_t> jpeg,
                                                        std::span<const std::uint8_t> block);

}  // namespace zv::imaging
