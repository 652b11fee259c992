// The one road from a source file of any accepted type to pixels: camera RAW files through the
// RAW decoder program, JPEG through the dedicated JPEG decoder, HEIF through libheif, the other
// formats (PNG, TIFF, WebP, GIF, OpenEXR, AVIF) through the general image decoders; and the
// pixel size of any accepted source. A source given with its bytes (source.h) is read from them
// where the decoder can. Plain blocking functions without state; any thread may call them. Images
// that would need more memory than the decoders' caps are refused before their pixels are
// allocated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "zelvio/core/result.h"
#include "zelvio/imaging/image.h"
#include "zelvio/imaging/source.h"

namespace zv::imaging {

struct RawDevelopPreset;

// The general decoders refuse an image whose decoded buffer would pass this size.
inline constexpr std::uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;
// The JPEG decoder refuses images wider or higher than this.
inline constexpr std::uint32_t kMaxJpegSide = 16384;

// RGB pixels of `path`. A RAW file goes through the RAW decoder program (failure
// "raw-decoder sidecar: " + its message), gets `preset` when one is given, and is returned as the
// program produced it; for the other types `convert_to_srgb` asks for conversion from the file's
// colour description. HEIF failures give the codec-missing message or "Décodage HEIF
// impossible: " + the text; JPEG failures "JPEG decode error: " + the decoder's message; the
// others the system's message (open) or the decoder's.
Result<RgbImage> decode_source_image(const Source& source, const RawDevelopPreset* preset,
                                     bool convert_to_srgb);

// A decode meant to be fitted within limit × limit: JPEG sources come at the largest DCT
// reduction that keeps them at least as large as fit_within(coded size, limit) on both sides,
// other sources at full size. `coded_*` is the size as coded, before any reduction; the picture
// covers coded × `scale` of the decoded pixels (the last column and row may be partial).
struct FittedDecode {
  RgbImage image;
  std::uint32_t coded_width = 0;
  std::uint32_t coded_height = 0;
  double scale = 1.0;
};
Result<FittedDecode> decode_source_for_fit(const Source& source, const RawDevelopPreset* preset,
                                           bool convert_to_srgb, std::uint32_t limit);
// The JPEG decoder's part of it, with decode_jpeg_rgb's limits and no colour conversion.
Result<FittedDecode> decode_jpeg_for_fit(const Source& source, std::uint32_t limit);
// The size that decode gives a JPEG coded w × h.
std::pair<std::uint32_t, std::uint32_t> jpeg_fitted_size(std::uint32_t w, std::uint32_t h,
                                                         std::uint32_t limit);

// The JPEG decoder alone: at most 16384 pixels a side, CMYK converted to RGB, no colour
// conversion and no orientation.
Result<RgbImage> decode_jpeg_rgb(const std::filesystem::path& path);

// "jpg" or "jpeg" (any case) as the extension.
bool is_jpeg_extension(const std::filesystem::path& path);

// The general decoders alone, format from the extension ("jpg", "jpeg", "jpe", "jfif", "png",
// "gif", "webp", "tif", "tiff", "exr", "avif"), 8-bit RGB (alpha dropped, deeper samples scaled,
// OpenEXR's linear values encoded as sRGB), at most kMaxDecodeBytes for the decoded image. No
// RAW, no HEIF, no colour conversion, no orientation.
Result<RgbImage> decode_general_rgb(const Source& source);

// Where decode_general_rgb_rows hands its pixels.
struct RgbRowSink {
  // Once, before any row. False stops the decode.
  std::function<bool(std::uint32_t width, std::uint32_t height)> size;
  // `count` whole rows of width × 3 bytes, top to bottom; the bytes are lent for the call
  // only. False stops the decode.
  std::function<bool(const std::uint8_t* rgb, std::uint32_t count)> rows;
};
// decode_general_rgb's pixels, handed over a band of rows at a time: a JPEG is decoded band by
// band and never held whole, the other formats are decoded whole first. The failures of
// decode_general_rgb, possibly after some rows were handed over; "décodage interrompu" when the
// sink stopped it.
Status decode_general_rgb_rows(const Source& source, const RgbRowSink& sink);
// decode_jpeg_for_fit's pixels, handed over a band of rows at a time without holding the picture
// or the file's bytes: `shape` gets the coded size and the scale (its image stays empty) before
// sink.size hears the reduced size. The failures of decode_jpeg_for_fit (a missing file in the
// system's words), possibly after some rows; "décodage interrompu" when the sink stopped it.
Status decode_jpeg_for_fit_rows(const Source& source, std::uint32_t limit, FittedDecode& shape,
                                const RgbRowSink& sink);
// The decoded pixels decode_general_rgb_rows holds at once for this source: a band of rows for a
// JPEG, the whole image otherwise; from the header, none when it cannot be read.
std::optional<std::uint64_t> decode_rows_footprint(const Source& source);

// decode_source_image, then `orientation` applied (1 for HEIF files, whose pixels come upright),
// then alpha 255; the size returned is the upright one.
Result<RgbaImage> decode_image_rgba(const Source& source, std::uint32_t orientation,
                                    const RawDevelopPreset* preset, bool convert_to_srgb);

// The pixel size of any accepted source, from its header: the general decoders' formats as
// coded (no orientation), RAW files through the RAW decoder program ("RAW sidecar dimensions: "
// + its message), HEIF files as they decode (the codec-missing message, or "Décodage HEIF
// impossible: " + the text); otherwise "Cannot read dimensions: " + the quoted path.
Result<std::pair<std::uint32_t, std::uint32_t>> read_image_dimensions(const Source& source);

// While it lives, tells whether a decoder on this thread met the end of a picture's data before
// the end of the picture: a JPEG's premature end (which the JPEG decoder otherwise fills in
// grey), a PNG read past its end, WebP's or HEIF's end of data, a TIFF whose strips or whose
// directory lie past the end of the file, a RAW file the decoder program found cut. For the
// callers that must refuse a cut file rather than keep what of it there is. Watches nest; the
// inner one alone sees.
class CutShortWatch {
 public:
  CutShortWatch();
  ~CutShortWatch();
  CutShortWatch(const CutShortWatch&) = delete;
  CutShortWatch& operator=(const CutShortWatch&) = delete;
  bool seen() const { return seen_; }
  // Told by the decoders; nothing when no watch runs on this thread.
  static void note();

 private:
  CutShortWatch* outer_;
  bool seen_ = false;
};

}  // namespace zv::imaging
