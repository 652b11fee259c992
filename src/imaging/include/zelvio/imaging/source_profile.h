// How a source file describes its colours; read by the colour conversion and by each format's
// reader.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zv::imaging {

// A source file's colour description.
struct SourceProfile {
  enum class Kind { Icc, AdobeRgbExif };
  Kind kind = Kind::Icc;
  std::vector<std::uint8_t> icc;  // the profile's bytes, for Icc

  static SourceProfile Icc(std::vector<std::uint8_t> bytes) {
    return {Kind::Icc, std::move(bytes)};
  }
  static SourceProfile AdobeRgbExif() { return {Kind::AdobeRgbExif, {}}; }
  bool operator==(const SourceProfile&) const = default;
};

// True when a JPEG's EXIF block (a TIFF structure) declares Adobe RGB: ColorSpace uncalibrated
// (0xFFFF) and InteroperabilityIndex "R03".
bool exif_declares_adobe_rgb(std::span<const std::uint8_t> block);

}  // namespace zv::imaging
