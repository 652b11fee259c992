/*
 * Reads the size and capture metadata of a RAW file and prints them as one JSON line. For `exif`,
 * a tag hook collects stored values into ExifTags while LibRaw parses the file; exif_command then
 * merges them with LibRaw's own fields into a SidecarExif. `dimensions` needs no tags and goes
 * through load_raw_image. Both print only after loading has succeeded, so a loading error adds no
 * JSON to standard output.
 */
#include "exif.h"

#include <algorithm>
#include <cstdio>

#include "json_line.h"
#include "raw_image.h"

namespace zv::raw_decoder {

namespace {

constexpr int kAscii = 2, kShort = 3, kLong = 4, kRational = 5;
constexpr std::size_t kMaxDateText = 64;

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Reads one unsigned value of `size` bytes in the file's byte order.
std::optional<std::uint32_t> read_uint(LibRaw_abstract_datastream* in, int size, bool little) {
  // The buffer limits size to 4; the callers pass 2 or 4.
  std::uint8_t b[4];
  if (in->read(b, 1, size) != size) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) {
    // Byte i of the result, counted from the lowest, comes from the mirrored position in
    // big-endian files: 01 90 gives 0x90 first, then 0x01 << 8, so 400.
    v |= static_cast<std::uint32_t>(little ? b[i] : b[size - 1 - i]) << (8 * i);
  }
  return v;
}

std::optional<std::uint32_t> read_integer(LibRaw_abstract_datastream* in, int type, int count,
                                          bool little) {
  // A count above 1 is accepted, but only the first value is read.
  if (count < 1 || (type != kShort && type != kLong)) return std::nullopt;
  return read_uint(in, type == kShort ? 2 : 4, little);
}

std::optional<ExifTags::Rational> read_rational(LibRaw_abstract_datastream* in, int type, int count,
                                                bool little) {
  if (count < 1 || type != kRational) return std::nullopt;
  const auto num = read_uint(in, 4, little);
  const auto den = read_uint(in, 4, little);
  if (!num || !den) return std::nullopt;
  return ExifTags::Rational{*num, *den};
}

std::optional<std::string> read_text(LibRaw_abstract_datastream* in, int type, int count) {
  if (count < 1 || type != kAscii) return std::nullopt;
  // The cap keeps a corrupt count from causing a huge allocation; longer text is cut at 64 bytes.
  std::string s(std::min<std::size_t>(static_cast<std::size_t>(count), kMaxDateText), '\0');
  const int got = in->read(s.data(), 1, s.size());
  s.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  // Cuts at the first NUL, so 20 bytes ending in one give 19 characters. Without a NUL, find
  // returns npos and min keeps the whole length.
  s.resize(std::min(s.size(), s.find('\0')));
  return s;
}

template <class T>
void keep_first(std::optional<T>& slot, std::optional<T> v) {
  // An unreadable value arrives as nullopt and leaves the slot empty, so a later occurrence of the
  // tag can still fill it.
  if (!slot) slot = std::move(v);
}

// LibRaw's EXIF hook: EXIF IFD tags come with their plain number, TIFF IFD tags with the IFD's
// index plus one in bits 20 and up. The stream is positioned at the value.
void on_exif_tag(void* context, int tag, int type, int count, unsigned order, void* stream, INT64) {
  auto& t = *static_cast<ExifTags*>(context);
  auto* in = static_cast<LibRaw_abstract_datastream*>(stream);
  // 0x4949 is "II", TIFF's mark for little-endian; any other order is read as big-endian.
  const bool little = order == 0x4949;
  const INT64 at = in->tell();
  switch (tag) {
    case 0x8833:
      keep_first(t.iso_speed, read_integer(in, type, count, little));
      break;
    case 0x8827:
      keep_first(t.iso_speed_ratings, read_integer(in, type, count, little));
      break;
    case 0x8832:
      keep_first(t.recommended_exposure_index, read_integer(in, type, count, little));
      break;
    case 0x829A:
      keep_first(t.exposure_time, read_rational(in, type, count, little));
      break;
    case 0x829D:
      keep_first(t.f_number, read_rational(in, type, count, little));
      break;
    case 0x920A:
      keep_first(t.focal_length, read_rational(in, type, count, little));
      break;
    case 0x9003:
      keep_first(t.date_time_original, read_text(in, type, count));
      break;
    default:
      // 0x100112 passes as Orientation of the first TIFF IFD (0x100112 >> 20 is 1), whereas a
      // plain 0x0112 has no IFD index and is skipped.
      if ((tag & 0xFFFF) == 0x0112 && (tag & 0xF0000) == 0 && (tag >> 20) > 0) {
        if (auto v = read_integer(in, type, count, little)) t.stored_orientations.push_back(*v);
      }
      break;
  }
  // The readers consume different lengths, or nothing, so the stream is handed back to LibRaw
  // where it was found.
  in->seek(at, SEEK_SET);
}

std::optional<double> ratio(const std::optional<ExifTags::Rational>& r) {
  if (!r || r->den == 0) return std::nullopt;
  return static_cast<double>(r->num) / static_cast<double>(r->den);
}

}  // namespace

std::string SidecarDimensions::to_json_line() const {
  return JsonObject().field("width", width).field("height", height).text();
}

std::string SidecarExif::to_json_line() const {
  // Call order is the key order of the line. The string_view casts are needed because std::string
  // converts equally well to string_view and to optional<string>, which makes the call ambiguous.
  return JsonObject()
      .field("width", width)
      .field("height", height)
      .field("make", std::string_view(make))
      .field("model", std::string_view(model))
      .field("orientation", std::uint32_t{orientation})
      .floats("wb_coeffs", wb_coeffs.data(), 4)
      .field("iso", iso)
      .field("exposure_time", exposure_time)
      .field("f_number", f_number)
      .field("focal_length", focal_length)
      .field("date_time_original", date_time_original)
      .text();
}

void apply_capture_tags(const ExifTags& tags, SidecarExif& out) {
  // Presence decides, not the value: a stored 0 still wins over the tags after it.
  out.iso = tags.iso_speed           ? tags.iso_speed
            : tags.iso_speed_ratings ? tags.iso_speed_ratings
                                     : tags.recommended_exposure_index;
  out.exposure_time = ratio(tags.exposure_time);
  out.f_number = ratio(tags.f_number);
  out.focal_length = ratio(tags.focal_length);
  out.date_time_original = tags.date_time_original;
}

std::uint16_t exif_orientation(int flip, const std::vector<std::uint32_t>& stored) {
  static constexpr std::uint16_t kFromFlip[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  // An empty list does not count as unknown, so files without the tag keep LibRaw's flip; one
  // value in range, as in {0, 6}, is enough to keep it too. Flip 5 then gives orientation 8 and
  // flip 6 gives 6.
  const bool all_unknown = !stored.empty() && std::all_of(stored.begin(), stored.end(),
                                                          [](auto v) { return v < 1 || v > 8; });
  if (all_unknown || flip < 0 || flip > 7) return 1;
  return kFromFlip[flip];
}

Status dimensions_command(const std::string& input) {
  auto loaded = load_raw_image(input);
  if (!loaded.ok()) return loaded.error();
  const auto& sizes = loaded.value()->imgdata.sizes;
  // The full raw size; `decode` writes iwidth and iheight instead, so its blob can have other
  // dimensions.
  print_line(SidecarDimensions{sizes.raw_width, sizes.raw_height}.to_json_line());
  return success();
}

Status exif_command(const std::string& input) {
  ExifTags tags;
  auto raw = std::make_unique<RawImage>();
  // LibRaw calls the hook while it opens the file, so it is set before that. tags is declared
  // ahead of raw and therefore outlives the pointer stored here.
  raw->set_exifparser_handler(&on_exif_tag, &tags);
  if (auto st = raw->open_and_unpack_file(input); !st.ok()) return st;

  const auto& d = raw->imgdata;
  SidecarExif out;
  out.width = d.sizes.raw_width;
  out.height = d.sizes.raw_height;
  out.make = d.idata.make;
  out.model = d.idata.model;
  out.orientation = exif_orientation(d.sizes.flip, tags.stored_orientations);
  // Copied as LibRaw holds them, not divided by green as `decode` does; a non-finite one prints as
  // null.
  std::copy(std::begin(d.color.cam_mul), std::end(d.color.cam_mul), out.wb_coeffs.begin());
  apply_capture_tags(tags, out);
  print_line(out.to_json_line());
  return success();
}

}  // namespace zv::raw_decoder
