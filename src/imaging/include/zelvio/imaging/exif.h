// A photo's camera metadata (`ExifData`), its JSON form as stored in photos.exif_json, and its
// extraction from a source file: the application's own EXIF reader for ordinary images and
// TIFF-structured files, merged with the RAW decoder program's answer for camera RAW files.
// Extraction keeps no state and may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/imaging/source.h"

namespace zv::imaging {

// A date and time without zone, whole seconds.
struct ExifDateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // "YYYY-MM-DDTHH:MM:SS".
  std::string to_text() const;
  bool operator==(const ExifDateTime&) const = default;
};

// `text` as a whole in the form "%Y:%m:%d %H:%M:%S" (EXIF) or, with `dashes`,
// "%Y-%m-%d %H:%M:%S"; a date or time that does not exist gives nothing.
std::optional<ExifDateTime> parse_exif_datetime(std::string_view text, bool dashes = false);

struct ExifData {
  std::int32_t orientation = 1;                           // "orientation", never null
  std::optional<ExifDateTime> date_time_original;         // "dateTimeOriginal"
  std::optional<std::string> make;                        // "make"
  std::optional<std::string> model;                       // "model"
  std::optional<double> focal_length;                     // "focalLength", millimetres
  std::optional<double> f_number;                         // "fNumber"
  std::optional<double> exposure_time;                    // "exposureTime", seconds
  std::optional<std::uint32_t> iso;                       // "iso"
  std::optional<bool> flash;                              // "flash"
  std::optional<std::uint32_t> image_width;               // "imageWidth"
  std::optional<std::uint32_t> image_height;              // "imageHeight"
  std::optional<std::string> software;                    // "software"
  std::optional<double> gps_latitude;                     // "gpsLatitude"
  std::optional<double> gps_longitude;                    // "gpsLongitude"
  std::optional<std::string> white_balance;               // "whiteBalance"
  std::optional<std::string> exposure_mode;               // "exposureMode"
  std::optional<std::string> metering_mode;               // "meteringMode"
  std::optional<std::string> lens_make;                   // "lensMake"
  std::optional<std::string> lens_model;                  // "lensModel"
  std::optional<double> lens_focal_min;                   // "lensFocalMin"
  std::optional<double> lens_focal_max;                   // "lensFocalMax"
  std::optional<double> lens_aperture_max;                // "lensApertureMax"
  std::optional<std::string> artist;                      // "artist"
  std::optional<std::string> description;                 // "description"
  std::optional<std::uint32_t> color_temperature_kelvin;  // "colorTemperatureKelvin"

  // All 25 keys in this order, absent values and non-finite numbers as null.
  ordered_json to_json() const;
  // Keys in any order, unknown keys ignored; "orientation" is required.
  static Result<ExifData> from_json(const json& j);
  // As from_json, from the stored text; a key written twice is refused.
  static Result<ExifData> from_json_text(std::string_view text);
  bool operator==(const ExifData&) const = default;
};

// The colour temperature, in kelvin, of an EXIF LightSource code; none for codes without one.
std::optional<std::uint32_t> light_source_kelvin(std::uint32_t code);

// McCamy's estimate from white-balance multipliers (red, green, blue); none when a multiplier is
// 0.001 or less or the estimate falls outside 1500 to 12000 K.
std::optional<std::uint32_t> estimate_color_temperature(float r, float g, float b);

// The RAW decoder program's "exif" answer.
struct SidecarExif {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string make;
  std::string model;
  std::uint16_t orientation = 1;
  std::optional<float> wb_coeffs[4];
  std::optional<std::uint32_t> iso;
  std::optional<double> exposure_time;
  std::optional<double> f_number;
  std::optional<double> focal_length;
  std::optional<std::string> date_time_original;
};

// The program's whole standard output as one object; only white space may follow it. The
// failure is "parse exif JSON: {reason} (raw: {output})".
Result<SidecarExif> parse_sidecar_exif(std::string_view output);

// The record of a RAW file: the decoder's make, model and size always, the EXIF reader's other
// fields when it read the file (`standard`), the decoder's values for the gaps, and the
// temperature from the white-balance multipliers. Prints the "[Exif] Orientation ..." lines.
ExifData merge_raw_exif(const SidecarExif& sidecar, const std::optional<ExifData>& standard);

// The EXIF reader alone: JPEG, TIFF-structured files (TIFF-based RAW included), HEIF, PNG and
// WebP. Nothing when the file cannot be read or holds no EXIF block.
std::optional<ExifData> read_standard_exif(const Source& source);

// The record of any accepted file: RAW files (by extension) through the RAW decoder program,
// merged with the EXIF reader; other files through the EXIF reader. Nothing on any failure (a
// failed decoder run writes "[Exif] raw-decoder sidecar failed: ..." to standard error).
// Blocks up to the decoder's 30 s deadline for RAW files.
std::optional<ExifData> extract_exif(const Source& source);

}  // namespace zv::imaging
