// `dimensions` and `exif`: one compact JSON line on standard output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors.h"

namespace zv::raw_decoder {

struct SidecarDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string to_json_line() const;  // {"width":W,"height":H}
};

struct SidecarExif {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::uint16_t orientation = 1;
  std::array<float, 4> wb_coeffs{};
  std::optional<std::uint32_t> iso;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<double> focal_length;
  std::optional<std::string> date_time_original;
  std::string to_json_line() const;
};

// The capture tags as stored in the EXIF IFD; the first occurrence of each counts.
struct ExifTags {
  struct Rational {
    std::uint32_t num = 0, den = 0;
  };
  std::optional<std::uint32_t> iso_speed, iso_speed_ratings, recommended_exposure_index;
  std::optional<Rational> exposure_time, f_number, focal_length;
  std::optional<std::string> date_time_original;
  std::vector<std::uint32_t> stored_orientations;  // tag 0x0112 of every TIFF IFD seen
};

// Fills the five capture values: ISO by preference ISOSpeed, ISOSpeedRatings,
// RecommendedExposureIndex; rationals as doubles, null over a zero denominator.
void apply_capture_tags(const ExifTags& tags, SidecarExif& out);

// EXIF orientation 1..8 from LibRaw's flip code. LibRaw folds stored values outside 1..8 into
// some flip too, so when every stored Orientation tag is out of range the answer is 1.
std::uint16_t exif_orientation(int flip, const std::vector<std::uint32_t>& stored);

// The commands: print their line, or return the loading error.
Status dimensions_command(const std::string& input);
Status exif_command(const std::string& input);

}  // namespace zv::raw_decoder
