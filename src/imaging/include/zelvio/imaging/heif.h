// HEIF files (phone photos, HEVC-coded) through libheif: the extension test, decoding the
// primary image with the file's own transformations (rotation, mirror, crop) applied, its size
// as decoded, its colour description, and the codec-missing answer the user sees. Each call
// opens and releases its own decoder; any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "zelvio/imaging/image.h"
#include "zelvio/imaging/source.h"
#include "zelvio/imaging/source_profile.h"

namespace zv::imaging {

struct HeifError {
  enum class Kind { CodecMissing, Other };
  Kind kind = Kind::Other;
  std::string text;  // for Other

  static HeifError CodecMissing() { return {Kind::CodecMissing, {}}; }
  static HeifError Other(std::string text) { return {Kind::Other, std::move(text)}; }
};

template <class T>
class [[nodiscard]] HeifResult {
 public:
  HeifResult(T value) : v_(std::move(value)) {}
  HeifResult(HeifError e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const HeifError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, HeifError> v_;
};

// "heic", "heif" or "hif" (any case) as the extension of the last path component.
bool is_heif_extension(const std::filesystem::path& path);

// The 188-byte French message for a workstation that cannot decode HEIF.
const std::string& heif_codec_missing_message();
// Whether ZELVIO_SIMULATE_HEIF_CODEC_MISSING is set (to any UTF-8 value), read on every call.
bool heif_codec_missing_simulated();
// The codec-missing message alone, or "Décodage HEIF impossible: " + the error's text.
std::string heif_error_message(const HeifError& error);

// The primary image as RGBA, upright (the file's transformations applied). Fails with
// CodecMissing when no decoder for its coding is available, with Other "dimensions nulles" or
// "image trop grande" (width above 1,073,741,823 or 4 GiB of RGBA or more, refused before
// decoding), or with Other and libheif's message. Ignores ZELVIO_SIMULATE_HEIF_CODEC_MISSING.
HeifResult<RgbaImage> decode_heif_wic(const Source& source);

// As decode_heif_wic without the alpha bytes; CodecMissing at once when
// ZELVIO_SIMULATE_HEIF_CODEC_MISSING is set (to any UTF-8 value, read on every call).
HeifResult<RgbImage> decode_heif_rgb(const Source& source);

// The primary image's size as decode_heif_rgb gives its pixels, read from the header alone.
// Honours ZELVIO_SIMULATE_HEIF_CODEC_MISSING like decode_heif_rgb.
HeifResult<std::pair<std::uint32_t, std::uint32_t>> heif_dimensions(const Source& source);

// The primary image's ICC profile, else the Adobe RGB mark of its EXIF block; nothing otherwise
// and on any failure.
std::optional<SourceProfile> read_heif_color_profile(const Source& source);

}  // namespace zv::imaging
