/*
 * Builds one EXIF record per picture and converts it to and from JSON. Ordinary files are
 * recognised by their first bytes, their TIFF structure is located and read, and its tags are
 * mapped to the record. For raw extensions a sidecar process supplies JSON, which is parsed
 * strictly and then merged with whatever standard EXIF the same source yields. Missing values stay
 * empty optionals through all of this and become null in JSON.
 */
#include "zelvio/imaging/exif.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "decode_util.h"
#include "exif_tiff.h"
#include "heif_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::imaging {

namespace {

constexpr const char* kLogTarget = "zelvio_lib::imaging::exif";

// Reads one number of `digits` digits (1 to max when min < max) at text[pos].
bool take_number(std::string_view t, std::size_t& pos, std::size_t min, std::size_t max, int& out) {
  // pos and out change only on success. The callers ask for at most 4 digits, so v cannot
  // overflow.
  std::size_t n = 0;
  int v = 0;
  while (pos + n < t.size() && n < max && t[pos + n] >= '0' && t[pos + n] <= '9') {
    v = v * 10 + (t[pos + n] - '0');
    ++n;
  }
  if (n < min) return false;
  pos += n;
  out = v;
  return true;
}

bool take_char(std::string_view t, std::size_t& pos, char c) {
  if (pos >= t.size() || t[pos] != c) return false;
  ++pos;
  return true;
}

// Century years are leap only when divisible by 400: 2000 is, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool valid_date_time(const ExifDateTime& d) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays. This also rejects the all-zero date
  // "0000:00:00 00:00:00".
  if (d.month < 1 || d.month > 12 || d.day < 1) return false;
  const int days = kDays[d.month - 1] + (d.month == 2 && leap(d.year) ? 1 : 0);
  return d.day <= days && d.hour <= 23 && d.minute <= 59 && d.second <= 59;
}

// The year takes exactly four digits and the other numbers one or two, so "2024:3:7 9:05:00" is
// accepted. The whole text must be used up: a trailing space, fraction or time zone gives nullopt,
// as does an impossible day such as 30 February.
std::optional<ExifDateTime> parse_date_time(std::string_view t, char date_sep, char mid) {
  ExifDateTime d;
  std::size_t p = 0;
  if (take_number(t, p, 4, 4, d.year) && take_char(t, p, date_sep) &&
      take_number(t, p, 1, 2, d.month) && take_char(t, p, date_sep) &&
      take_number(t, p, 1, 2, d.day) && take_char(t, p, mid) && take_number(t, p, 1, 2, d.hour) &&
      take_char(t, p, ':') && take_number(t, p, 1, 2, d.minute) && take_char(t, p, ':') &&
      take_number(t, p, 1, 2, d.second) && p == t.size() && valid_date_time(d))
    return d;
  return std::nullopt;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

ordered_json number_or_null(const std::optional<double>& v) {
  // JSON has no NaN or infinity, so a non-finite number is written as null like a missing one.
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

template <class T>
ordered_json value_or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return *v;
}

// Maps tags to fields. Those not assigned here, such as GPS, lens, artist and white balance, keep
// their defaults.
ExifData record_from_tiff(const detail::TiffPrimary& t) {
  ExifData d;
  // Returns null for an entry with count 0, so empty entries are treated as absent. The pointer
  // refers into the maps of t and is valid only while t lives.
  const auto field = [](const std::map<std::uint16_t, detail::TiffValue>& m,
                        std::uint16_t tag) -> const detail::TiffValue* {
    auto it = m.find(tag);
    return it == m.end() || it->second.count == 0 ? nullptr : &it->second;
  };
  const auto text = [&](const detail::TiffValue* v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    // A tag that is present but holds only quotes gives an empty string, not nullopt.
    return std::string(trim_quotes(v->text()));
  };
  if (auto* v = field(t.ifd0, 0x0112))
    if (auto s = v->first_short()) d.orientation = *s;
  if (auto* v = field(t.exif, 0x9003)) {
    const std::string shown = v->text();
    const auto s = trim_quotes(trim_ascii(shown));
    // Tries the standard form with colons first, then dashes in the date part. If neither parses,
    // the date stays empty and the rest of the record is still filled.
    d.date_time_original = parse_exif_datetime(s);
    if (!d.date_time_original) d.date_time_original = parse_exif_datetime(s, true);
  }
  d.make = text(field(t.ifd0, 0x010F));
  d.model = text(field(t.ifd0, 0x0110));
  d.software = text(field(t.ifd0, 0x0131));
  if (auto* v = field(t.exif, 0x920A)) d.focal_length = v->first_rational();
  if (auto* v = field(t.exif, 0x829D)) d.f_number = v->first_rational();
  if (auto* v = field(t.exif, 0x829A)) d.exposure_time = v->first_rational();
  if (auto* v = field(t.exif, 0x8827))
    if (auto s = v->first_short()) d.iso = *s;
  // Only bit 0 of the value tells whether the flash fired; the higher bits carry other details. So
  // 25 gives true and 16 gives false.
  if (auto* v = field(t.exif, 0x9209))
    if (auto s = v->first_short()) d.flash = (*s & 1) != 0;
  if (auto* v = field(t.exif, 0xA002)) d.image_width = v->first_long();
  if (auto* v = field(t.exif, 0xA003)) d.image_height = v->first_long();
  // A light source code without a known temperature leaves the field empty.
  if (auto* v = field(t.exif, 0x9208))
    if (auto s = v->first_short()) d.color_temperature_kelvin = light_source_kelvin(*s);
  return d;
}

}  // namespace

// Zero-padded with a T in the middle and no time zone, for example 2024-03-07T09:05:00. from_json
// parses this form, so the two must change together.
std::string ExifDateTime::to_text() const {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
}

std::optional<ExifDateTime> parse_exif_datetime(std::string_view text, bool dashes) {
  return parse_date_time(text, dashes ? '-' : ':', ' ');
}

// Writes every key even when its value is missing, in a fixed order that ordered_json preserves.
// from_json reads the same set of keys, so a field added here has to be added there too.
ordered_json ExifData::to_json() const {
  ordered_json j = ordered_json::object();
  j["orientation"] = orientation;
  j["dateTimeOriginal"] =
      date_time_original ? ordered_json(date_time_original->to_text()) : ordered_json(nullptr);
  j["make"] = value_or_null(make);
  j["model"] = value_or_null(model);
  j["focalLength"] = number_or_null(focal_length);
  j["fNumber"] = number_or_null(f_number);
  j["exposureTime"] = number_or_null(exposure_time);
  j["iso"] = value_or_null(iso);
  j["flash"] = value_or_null(flash);
  j["imageWidth"] = value_or_null(image_width);
  j["imageHeight"] = value_or_null(image_height);
  j["software"] = value_or_null(software);
  j["gpsLatitude"] = number_or_null(gps_latitude);
  j["gpsLongitude"] = number_or_null(gps_longitude);
  j["whiteBalance"] = value_or_null(white_balance);
  j["exposureMode"] = value_or_null(exposure_mode);
  j["meteringMode"] = value_or_null(metering_mode);
  j["lensMake"] = value_or_null(lens_make);
  j["lensModel"] = value_or_null(lens_model);
  j["lensFocalMin"] = number_or_null(lens_focal_min);
  j["lensFocalMax"] = number_or_null(lens_focal_max);
  j["lensApertureMax"] = number_or_null(lens_aperture_max);
  j["artist"] = value_or_null(artist);
  j["description"] = value_or_null(description);
  j["colorTemperatureKelvin"] = value_or_null(color_temperature_kelvin);
  return j;
}

Result<ExifData> ExifData::from_json(const json& j) {
  ExifData d;
  std::optional<std::string> date;
  FieldReader r(j, "struct ExifData");
  r.req("orientation", d.orientation)
      .req("dateTimeOriginal", date)
      .req("make", d.make)
      .req("model", d.model)
      .req("focalLength", d.focal_length)
      .req("fNumber", d.f_number)
      .req("exposureTime", d.exposure_time)
      .req("iso", d.iso)
      .req("flash", d.flash)
      .req("imageWidth", d.image_width)
      .req("imageHeight", d.image_height)
      .req("software", d.software)
      .req("gpsLatitude", d.gps_latitude)
      .req("gpsLongitude", d.gps_longitude)
      .req("whiteBalance", d.white_balance)
      .req("exposureMode", d.exposure_mode)
      .req("meteringMode", d.metering_mode)
      .req("lensMake", d.lens_make)
      .req("lensModel", d.lens_model)
      .req("lensFocalMin", d.lens_focal_min)
      .req("lensFocalMax", d.lens_focal_max)
      .req("lensApertureMax", d.lens_aperture_max)
      .req("artist", d.artist)
      .req("description", d.description)
      .req("colorTemperatureKelvin", d.color_temperature_kelvin);
  // The chained reads are checked once, here. On failure the partly filled record is dropped.
  if (!r.ok()) return fail(r.error());
  if (date) {
    // The date is read as text first because it needs its own parser. A null date stays empty, but
    // a malformed one fails the whole record.
    d.date_time_original = parse_date_time(*date, '-', 'T');
    if (!d.date_time_original)
      return fail("invalid value: string " + json(*date).dump() +
                  ", expected a date and time YYYY-MM-DDTHH:MM:SS");
  }
  return d;
}

Result<ExifData> ExifData::from_json_text(std::string_view text) {
  ZV_TRY(json j, parse_json_strict(text));
  return from_json(j);
}

// Several codes share one temperature. Codes not listed, such as 0, 5 to 8, 16 and 255, give
// nullopt rather than a guess.
std::optional<std::uint32_t> light_source_kelvin(std::uint32_t code) {
  switch (code) {
    case 1:
    case 4:
    case 9:
    case 20:
      return 5500;
    case 2:
      return 4000;
    case 3:
      return 2850;
    case 10:
    case 12:
    case 21:
      return 6500;
    case 11:
    case 22:
      return 7500;
    case 13:
    case 23:
      return 5000;
    case 14:
      return 4150;
    case 15:
      return 3600;
    case 17:
      return 2856;
    case 18:
      return 4874;
    case 19:
      return 6774;
    case 24:
      return 3200;
    default:
      return std::nullopt;
  }
}

// Takes white balance gains. A gain is large where the sensor responded weakly, so the reciprocals
// stand for the light's colour. Their shares x and y then go into McCamy's cubic for correlated
// colour temperature. Equal gains give x = y = 0.3333, n = -0.00904 and t = 5458.95, returned as
// 5459.
std::optional<std::uint32_t> estimate_color_temperature(float r, float g, float b) {
  // Written as a negated test so that NaN is rejected as well. The lower bound also keeps the
  // reciprocals finite.
  if (!(r > 0.001f && g > 0.001f && b > 0.001f)) return std::nullopt;
  const float ir = 1.0f / r, ig = 1.0f / g, ib = 1.0f / b;
  const float s = ir + ig + ib;
  const float x = ir / s, y = ig / s;
  const float n = (x - 0.332f) / (0.1858f - y);
  const float t = 449.0f * n * n * n + 3525.0f * n * n + 6823.3f * n + 5520.33f;
  // Results outside 1500 to 12000 K are discarded, and so is NaN, before the cast to an integer.
  if (!(t >= 1500.0f && t <= 12000.0f)) return std::nullopt;
  return static_cast<std::uint32_t>(std::round(t));
}

Result<SidecarExif> parse_sidecar_exif(std::string_view output) {
  auto fail_with = [&](const std::string& why) {
    // The raw output is quoted in the message, and since it may not be valid UTF-8 it is repaired
    // first.
    return fail(fmt::format("parse exif JSON: {} (raw: {})", why, detail::utf8_lossy(output)));
  };
  auto parsed = parse_json_strict(output);
  if (!parsed) return fail_with(parsed.error());
  SidecarExif s;
  // Read as a vector so that a wrong length can be reported. Single coefficients may still be
  // missing.
  std::vector<std::optional<float>> wb;
  FieldReader r(*parsed, "struct SidecarExif");
  r.req("width", s.width)
      .req("height", s.height)
      .req("make", s.make)
      .req("model", s.model)
      .req("orientation", s.orientation)
      .req("wb_coeffs", wb)
      .req("iso", s.iso)
      .req("exposure_time", s.exposure_time)
      .req("f_number", s.f_number)
      .req("focal_length", s.focal_length)
      .req("date_time_original", s.date_time_original);
  if (!r.ok()) return fail_with(r.error());
  if (wb.size() != 4)
    return fail_with(fmt::format("invalid length {}, expected an array of length 4", wb.size()));
  for (int i = 0; i < 4; ++i) s.wb_coeffs[i] = wb[i];
  return s;
}

// Make, model and image size come from the sidecar. Orientation comes from the standard EXIF
// whenever there is one, and the sidecar's value is used only without it. For ISO, exposure time,
// aperture, focal length and date, the standard value wins and the sidecar fills the gaps.
ExifData merge_raw_exif(const SidecarExif& s, const std::optional<ExifData>& standard) {
  ExifData d;
  d.make = s.make;
  d.model = s.model;
  d.image_width = s.width;
  d.image_height = s.height;
  if (!standard) {
    std::printf("[Exif] Orientation sidecar (déjà code 1..8): %u\n", unsigned(s.orientation));
    d.orientation = s.orientation;
  } else {
    const ExifData& e = *standard;
    std::printf("[Exif] Orientation EXIF standard trouvée: %d\n", e.orientation);
    d.orientation = e.orientation;
    d.focal_length = e.focal_length;
    d.f_number = e.f_number;
    d.exposure_time = e.exposure_time;
    d.gps_latitude = e.gps_latitude;
    d.gps_longitude = e.gps_longitude;
    d.iso = e.iso;
    d.date_time_original = e.date_time_original;
    d.flash = e.flash;
    d.software = e.software;
    d.white_balance = e.white_balance;
    d.exposure_mode = e.exposure_mode;
    d.metering_mode = e.metering_mode;
    d.lens_make = e.lens_make;
    d.lens_model = e.lens_model;
    d.artist = e.artist;
    d.description = e.description;
    d.color_temperature_kelvin = e.color_temperature_kelvin;
  }
  std::printf("[Exif] Orientation finale: %d\n", d.orientation);
  if (!d.iso) d.iso = s.iso;
  if (!d.exposure_time) d.exposure_time = s.exposure_time;
  if (!d.f_number) d.f_number = s.f_number;
  if (!d.focal_length) d.focal_length = s.focal_length;
  // The sidecar's date must use the colon form. Any other form leaves the date empty and is not
  // reported as an error.
  if (!d.date_time_original && s.date_time_original)
    d.date_time_original = parse_exif_datetime(*s.date_time_original);
  // A missing coefficient becomes 0, which estimate_color_temperature rejects, so the temperature
  // from the standard EXIF then stays. A successful estimate replaces it. The fourth coefficient
  // is not used.
  const auto wb = [&](int i) { return s.wb_coeffs[i].value_or(0.0f); };
  if (auto t = estimate_color_temperature(wb(0), wb(1), wb(2))) d.color_temperature_kelvin = t;
  return d;
}

std::optional<ExifData> read_standard_exif(const Source& source) {
  const std::filesystem::path& path = source.path();
  detail::FilePtr f = detail::open_source(source);
  if (!f) return std::nullopt;
  std::uint8_t head[12] = {};
  // The format is decided by these bytes, not by the file name. A short file leaves zeros in head,
  // and the checks on got keep the tests to bytes really read.
  const std::size_t got = std::fread(head, 1, sizeof head, f.get());
  std::rewind(f.get());

  std::optional<std::vector<std::uint8_t>> block;
  std::optional<detail::TiffPrimary> tiff;
  if (detail::is_tiff_header(head, got)) {
    // Seeking to the end gives the length that bounds the reads. A TIFF is read through the
    // stream, without loading the whole file.
    if (fseeko(f.get(), 0, SEEK_END) != 0) return std::nullopt;
    detail::FileSource src(f.get(), static_cast<std::uint64_t>(ftello(f.get())));
    tiff = detail::read_tiff_primary(src);
  } else {
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8)
      block = detail::scan_jpeg_metadata(f.get()).exif;
    else if (got >= 8 && head[0] == 0x89 && head[1] == 'P')
      block = detail::png_exif_chunk(f.get());
    else if (got >= 12 && std::string_view(reinterpret_cast<char*>(head), 4) == "RIFF")
      block = detail::webp_exif_chunk(f.get());
    else if (got >= 12 && std::string_view(reinterpret_cast<char*>(head) + 4, 4) == "ftyp")
      block = detail::heif_exif_block(source);
    // Reached with no block both for an unknown format and for a known one without EXIF.
    if (!block) return std::nullopt;
    detail::MemorySource src(*block);
    tiff = detail::read_tiff_primary(src);
  }
  if (!tiff) return std::nullopt;
  // Unreadable fields do not reject the record: they are counted, logged once and left out.
  if (tiff->skipped > 0)
    ZV_WARN(kLogTarget, "[EXIF] {} : {} champ(s) illisible(s) ignoré(s), le reste est lu",
            path.string(), tiff->skipped);
  return record_from_tiff(*tiff);
}

std::optional<ExifData> extract_exif(const Source& source) {
  const std::filesystem::path& path = source.path();
  if (!is_raw_extension(path)) return read_standard_exif(source);
  auto run = run_sidecar({"exif", "--input", path.string()}, 30);
  Result<SidecarExif> sidecar =
      run ? parse_sidecar_exif(run->out) : Result<SidecarExif>(fail(run.error()));
  // A failed sidecar ends the extraction for a raw file, and standard EXIF is not tried in its
  // place. The reverse is tolerated: merge_raw_exif accepts a missing standard record.
  if (!sidecar) {
    std::fprintf(stderr, "[Exif] raw-decoder sidecar failed: %s\n", sidecar.error().c_str());
    return std::nullopt;
  }
  return merge_raw_exif(*sidecar, read_standard_exif(source));
}

}  // namespace zv::imaging
