/*
 * Builds small TIFF/Exif structures by hand and checks what the reader, the JSON form and the RAW
 * merge make of them. tiff_block lays out the bytes, jpeg_with_exif wraps them in a JPEG on disk,
 * and read_standard_exif then opens that path like an ordinary photo; the container checks use
 * ready-made fixtures instead. The RAW tests feed the merge with literal decoder answers first,
 * then run the decoder program on a DNG. Some tests change process-wide state: the log sink, the
 * captured stdout and the variable that names the decoder program.
 */
#include "zelvio/imaging/exif.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "decode_util.h"
#include "tests/fixtures/fixture_files.h"
#include "zelvio/core/log.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

// A little-endian TIFF structure: IFD0 entries, then an Exif IFD when `exif` is not empty.
struct Entry {
  // The type is the TIFF code: 2 is ASCII, 3 SHORT, 4 LONG, 5 RATIONAL. The tests pair tags with
  // an unexpected type on purpose.
  std::uint16_t tag, type;
  // Written as given, never derived from the value, so a test must keep the two in step: a text
  // counts its closing zero, a rational counts 1 for 8 bytes.
  std::uint32_t count;
  std::vector<std::uint8_t> value;  // values of more than 4 bytes go to the data area
  // Signed 64 bits leave room for -1 beside the full range of 32-bit offsets. When it is set, the
  // value bytes are not written at all.
  std::int64_t force_offset = -1;   // >= 0: point the value there instead
};

// Overwrites in place and never grows the buffer, so at + 1 must already exist. Bits above the low
// 16 are dropped.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v), b[at + 1] = std::uint8_t(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Lowest byte first: 60000 is 0xEA60 and becomes 60 EA 00 00.
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

std::vector<std::uint8_t> u16(std::uint16_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8)}; }
std::vector<std::uint8_t> u32(std::uint32_t v) {
  return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
std::vector<std::uint8_t> rational(std::uint32_t n, std::uint32_t d) {
  // Numerator first, then denominator, 8 bytes in total, so a rational always lands in the data
  // area.
  auto a = u32(n), b = u32(d);
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<std::uint8_t> ascii(const std::string& s) {
  std::vector<std::uint8_t> v(s.begin(), s.end());
  // The closing zero is part of the value, so an empty text is still one byte long with count 1.
  v.push_back(0);
  return v;
}

std::vector<std::uint8_t> tiff_block(std::vector<Entry> ifd0, const std::vector<Entry>& exif) {
  // The Exif pointer entry is counted here although it is only appended further down, because the
  // position of the Exif IFD depends on it. With three IFD0 entries and an Exif IFD, n0 is 4 and
  // exif_at is 8 + 2 + 48 + 4 = 62.
  const std::size_t ifd0_at = 8, n0 = ifd0.size() + (exif.empty() ? 0 : 1);
  const std::size_t exif_at = ifd0_at + 2 + 12 * n0 + 4;
  std::size_t data_at = exif_at + (exif.empty() ? 0 : 2 + 12 * exif.size() + 4);
  // Both directories are reserved as zeros up front. The four bytes left untouched after each
  // entry table therefore read as "no next IFD", and long values can be appended behind without
  // moving anything.
  std::vector<std::uint8_t> b(data_at, 0);
  b[0] = b[1] = 'I';
  put16(b, 2, 42);
  put32(b, 4, ifd0_at);
  const auto write_ifd = [&](std::size_t at, const std::vector<Entry>& entries) {
    put16(b, at, std::uint32_t(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      const std::size_t p = at + 2 + 12 * i;
      put16(b, p, e.tag);
      put16(b, p + 2, e.type);
      put32(b, p + 4, e.count);
      if (e.force_offset >= 0) {
        // Lets an entry point past the end of the block, which the normal path cannot produce.
        put32(b, p + 8, std::uint32_t(e.force_offset));
      } else if (e.value.size() <= 4) {
        std::copy(e.value.begin(), e.value.end(), b.begin() + std::ptrdiff_t(p + 8));
      } else {
        // The offset is the buffer's size before the append, so this line must run before the
        // insert.
        put32(b, p + 8, std::uint32_t(b.size()));
        b.insert(b.end(), e.value.begin(), e.value.end());
      }
    }
  };
  // The pointer has to be in the list before IFD0 is written, or the entry count would be one
  // short of the space reserved. This is why ifd0 is taken by value.
  if (!exif.empty()) ifd0.push_back({0x8769, 4, 1, u32(std::uint32_t(exif_at))});
  write_ifd(ifd0_at, ifd0);
  if (!exif.empty()) write_ifd(exif_at, exif);
  (void)data_at;
  return b;
}

// A real JPEG with `block` as its only APP1 "Exif" segment.
fs::path jpeg_with_exif(const std::string& name, const std::vector<std::uint8_t>& block) {
  auto jpeg = detail::read_whole_file(fixtures::file("noexif.jpg"));
  EXPECT_TRUE(jpeg.ok());
  std::vector<std::uint8_t> seg = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  seg.insert(seg.end(), block.begin(), block.end());
  // The segment length is big-endian even though the block is little-endian, and it covers its own
  // two bytes but not the FF E1 marker. An 80-byte block makes a 90-byte segment with length 88.
  seg[2] = std::uint8_t((seg.size() - 2) >> 8), seg[3] = std::uint8_t(seg.size() - 2);
  // Position 2 is right behind the SOI marker, ahead of the segments the fixture already has.
  jpeg->insert(jpeg->begin() + 2, seg.begin(), seg.end());
  // Created at the first call and removed with its files when the process exits. The process id
  // keeps test programs running in parallel out of each other's directory.
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("zv-exif-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
  } dir;
  const fs::path p = dir.path / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller opens the path.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  return p;
}

TEST(ExifReader, ReadsTheTagsOfEveryContainer) {
  const auto j = read_standard_exif(fixtures::file("tags.jpg"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->orientation, 6);
  EXPECT_EQ(j->make, "ZelvioCam");
  EXPECT_EQ(j->model, "Z 1");
  EXPECT_EQ(j->software, "Zv 1.0");
  EXPECT_EQ(j->date_time_original, (ExifDateTime{2024, 3, 5, 14, 22, 10}));
  EXPECT_DOUBLE_EQ(*j->f_number, 5.6);
  EXPECT_DOUBLE_EQ(*j->exposure_time, 0.004);
  EXPECT_DOUBLE_EQ(*j->focal_length, 60);
  EXPECT_EQ(j->iso, 400u);
  EXPECT_EQ(j->flash, true);
  EXPECT_EQ(j->color_temperature_kelvin, 6500u);  // LightSource 21, D65

  // A picture without Exif, a GIF and a missing file give the same empty answer; the caller gets
  // no error to tell them apart.
  EXPECT_FALSE(read_standard_exif(fixtures::file("noexif.jpg")));
  EXPECT_FALSE(read_standard_exif(fixtures::file("quad.gif")));
  EXPECT_FALSE(read_standard_exif("/nonexistent/x.jpg"));
  const auto bare = read_standard_exif(fixtures::file("noorient.jpg"));
  ASSERT_TRUE(bare);
  // Orientation is not optional: without the tag it is 1, while the other fields stay empty.
  EXPECT_EQ(bare->orientation, 1);

  // TIFF (the whole file is the structure), PNG eXIf, WebP EXIF, HEIF Exif item.
  struct Case {
    const char* file;
    int orientation;
  };
  for (const auto& c :
       {Case{"deep16.tif", 8}, Case{"tags.png", 3}, Case{"tags.webp", 5}, Case{"exif6.heic", 6}}) {
    const auto e = read_standard_exif(fixtures::file(c.file));
    ASSERT_TRUE(e) << c.file;
    EXPECT_EQ(e->orientation, c.orientation) << c.file;
    EXPECT_EQ(e->make, "ZelvioCam") << c.file;
  }
  EXPECT_EQ(read_standard_exif(fixtures::file("deep16.tif"))->date_time_original,
            (ExifDateTime{2023, 12, 31, 23, 59, 59}));
}

TEST(ExifReader, TypesAndValuesThatDoNotFitLeaveTheDefault) {
  // Several entries here are well formed but have a type the reader does not take for that tag.
  // They must leave the default rather than be converted: a LONG 6 gives orientation 1, not 6.
  const auto block = tiff_block({{0x0112, 4, 1, u32(6)},             // Orientation as LONG
                                 {0x010F, 2, 8, ascii("\"Canon ")},  // quotes trimmed, padding kept
                                 {0x0110, 2, 1, ascii("")}},  // an empty text is still a text
                                {{0x8827, 4, 1, u32(400)},    // ISO as LONG
                                 {0xA002, 3, 1, u16(4000)},   // PixelXDimension as SHORT
                                 {0xA003, 4, 1, u32(3000)},
                                 {0x920A, 5, 1, rational(0, 0)},  // FocalLength 0/0
                                 {0x829D, 5, 1, rational(28, 10)},
                                 {0x9003, 2, 20, ascii("    :  :     :  :  ")},  // blank date
                                 {0x9208, 3, 1, u16(255)},     // other light source
                                 {0x9209, 3, 1, u16(0x18)}});  // flash not fired
  const auto e = read_standard_exif(jpeg_with_exif("types.jpg", block));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->orientation, 1);
  EXPECT_EQ(e->make, "Canon ");
  EXPECT_EQ(e->model, "");
  EXPECT_FALSE(e->iso);
  // Width and height differ only in type: the SHORT 4000 is ignored, the LONG 3000 is read.
  EXPECT_FALSE(e->image_width);
  EXPECT_EQ(e->image_height, 3000u);
  // A 0/0 rational is present but not a number, so the optional is filled and holds NaN. JSON has
  // no NaN, hence the null below.
  EXPECT_TRUE(std::isnan(*e->focal_length));
  EXPECT_TRUE(e->to_json()["focalLength"].is_null());
  EXPECT_DOUBLE_EQ(*e->f_number, 2.8);
  EXPECT_FALSE(e->date_time_original);
  EXPECT_FALSE(e->color_temperature_kelvin);
  // Whether the flash fired is bit 0 of the value. 0x18 has it clear, which gives false and not an
  // empty field.
  EXPECT_EQ(e->flash, false);

  // IFD0 holds nothing but the Exif pointer here. The date has a leading space, quotes and dashes
  // instead of colons, and is still understood.
  const auto dashed = read_standard_exif(jpeg_with_exif(
      "dashed.jpg", tiff_block({}, {{0x9003, 2, 23, ascii(" \"2024-03-05 14:22:10\"")}})));
  ASSERT_TRUE(dashed);
  EXPECT_EQ(dashed->date_time_original, (ExifDateTime{2024, 3, 5, 14, 22, 10}));
}

TEST(ExifReader, EntriesPointingOutsideTheBlockAreSkippedWithAWarning) {
  std::vector<std::string> lines;
  log::Config cfg;
  cfg.outputs.push_back(
      [&](log::Level, std::string_view, const std::string& line) { lines.push_back(line); });
  log::install(cfg);
  // One entry in each directory points far outside an 80-byte block, and each is followed by a
  // good one, so the test shows that reading goes on after the bad entry in both.
  const auto path = jpeg_with_exif(
      "broken.jpg", tiff_block({{0x010F, 2, 40, {}, 60000}, {0x0112, 3, 1, u16(8)}},
                               {{0x829D, 5, 1, {}, 70000}, {0x8827, 3, 1, u16(100)}}));
  const auto e = read_standard_exif(path);
  // Must come before the assertions: the sink holds a reference to the local lines, and a failing
  // ASSERT leaves the function at once.
  log::reset();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->orientation, 8);
  EXPECT_EQ(e->iso, 100u);
  EXPECT_FALSE(e->make);
  EXPECT_FALSE(e->f_number);
  // Both bad entries are summed up in one line for the file, not reported one by one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[zelvio_lib::imaging::exif][WARN] [EXIF] " + path.string() +
                          " : 2 champ(s) illisible(s) ignoré(s), le reste est lu"),
            std::string::npos)
      << lines[0];
}

TEST(ExifData, JsonFormKeepsOrderNullsAndRefusals) {
  ExifData d;
  d.orientation = 6;
  d.date_time_original = ExifDateTime{2024, 3, 5, 14, 22, 10};
  d.make = "M";
  d.exposure_time = 0.004;
  d.iso = 200;
  d.lens_model = "L";  // never extracted, but kept
  d.color_temperature_kelvin = 5459;
  const auto j = d.to_json();
  ASSERT_EQ(j.size(), 25u);
  const char* keys[] = {
      "orientation",  "dateTimeOriginal", "make",        "model",        "focalLength",
      "fNumber",      "exposureTime",     "iso",         "flash",        "imageWidth",
      "imageHeight",  "software",         "gpsLatitude", "gpsLongitude", "whiteBalance",
      "exposureMode", "meteringMode",     "lensMake",    "lensModel",    "lensFocalMin",
      "lensFocalMax", "lensApertureMax",  "artist",      "description",  "colorTemperatureKelvin"};
  std::size_t i = 0;
  // Walks the object in its stored order, so a key that moves fails as surely as one that is
  // missing.
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_EQ(j["dateTimeOriginal"], "2024-03-05T14:22:10");
  EXPECT_TRUE(j["model"].is_null());

  const auto back = ExifData::from_json_text(dump_compact(j));
  ASSERT_TRUE(back.ok()) << back.error();
  // Empty fields travel as null and must come back empty for the two values to be equal.
  EXPECT_EQ(*back, d);

  // Unknown keys are ignored and absent optional fields are accepted; the next checks show that
  // orientation is required and a repeated key is refused.
  auto extra = ExifData::from_json_text(R"({"iso":100,"orientation":3,"other":1})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->orientation, 3);
  EXPECT_EQ(ExifData::from_json_text(R"({"iso":100})").error(), "missing field `orientation`");
  EXPECT_FALSE(ExifData::from_json_text(R"({"orientation":1,"iso":1,"iso":2})").ok());
  EXPECT_EQ(ExifData::from_json_text(R"({"orientation":1,"iso":-1})").error(),
            "invalid value: integer `-1`, expected u32");
  // The JSON form takes only the dashed date with a T that to_json writes, not the colon form used
  // inside Exif.
  EXPECT_FALSE(
      ExifData::from_json_text(R"({"orientation":1,"dateTimeOriginal":"2024:03:05 14:22:10"})")
          .ok());
}

TEST(ExifData, LightSourcesAndWhiteBalanceEstimate) {
  EXPECT_EQ(light_source_kelvin(21), 6500u);
  EXPECT_EQ(light_source_kelvin(23), 5000u);
  EXPECT_EQ(light_source_kelvin(17), 2856u);
  for (std::uint32_t none : {0u, 5u, 8u, 16u, 25u, 255u})
    EXPECT_FALSE(light_source_kelvin(none)) << none;

  // Only the ratio of the multipliers moves the result: a first one above the third gives a higher
  // temperature than the neutral 5459, one below it a lower temperature.
  EXPECT_EQ(estimate_color_temperature(1, 1, 1), 5459u);
  EXPECT_EQ(estimate_color_temperature(2, 1, 1.5), 8523u);
  EXPECT_EQ(estimate_color_temperature(0.5, 1, 3), 3118u);
  EXPECT_FALSE(estimate_color_temperature(1, 0.001f, 1));
  EXPECT_FALSE(estimate_color_temperature(0, 1, 1));
  EXPECT_FALSE(estimate_color_temperature(1, 100, 1));  // far outside 1500..12000 K
}

TEST(RawExif, SidecarAnswerAndMergeRule) {
  const std::string out =
      R"({"width":6000,"height":4000,"make":"Cam","model":"X","orientation":6,)"
      R"("wb_coeffs":[1,1,1,null],"iso":800,"exposure_time":0.5,"f_number":4,"focal_length":35,)"
      R"("date_time_original":"2023:01:02 03:04:05","extra":true})";
  // A trailing newline, as a program prints it, is accepted; other text after the object is
  // refused, and the error quotes the raw answer.
  const auto s = parse_sidecar_exif(out + "\n");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->orientation, 6);
  EXPECT_FALSE(s->wb_coeffs[3]);

  const auto bad = parse_sidecar_exif(out + " x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("parse exif JSON: ", 0), 0u);
  EXPECT_NE(bad.error().find("(raw: " + out + " x)"), std::string::npos);
  // Three multipliers are refused, whereas four with a null among them passed above.
  EXPECT_FALSE(
      parse_sidecar_exif(
          R"({"width":1,"height":1,"make":"","model":"","orientation":1,"wb_coeffs":[1,1,1]})")
          .ok());
  EXPECT_EQ(
      parse_sidecar_exif(
          R"({"width":1,"height":1,"make":"","orientation":1,"wb_coeffs":[1,1,1,1]})")
          .error(),
      R"(parse exif JSON: missing field `model` (raw: {"width":1,"height":1,"make":"","orientation":1,"wb_coeffs":[1,1,1,1]}))");

  ::testing::internal::CaptureStdout();
  // The EXIF reader could not read the file: the decoder's values throughout.
  const ExifData alone = merge_raw_exif(*s, std::nullopt);
  EXPECT_EQ(alone.orientation, 6);
  EXPECT_EQ(alone.make, "Cam");
  EXPECT_EQ(alone.image_width, 6000u);
  EXPECT_EQ(alone.iso, 800u);
  EXPECT_EQ(alone.date_time_original, (ExifDateTime{2023, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(alone.flash);
  EXPECT_EQ(alone.color_temperature_kelvin, 5459u);

  // The EXIF reader read it without Orientation: 1 wins over the decoder's 6; its make, model and
  // size never do; its gaps are filled; the multipliers replace its LightSource temperature.
  ExifData std_exif;
  std_exif.make = "Other";
  std_exif.image_width = 10;
  std_exif.iso = 100;
  std_exif.flash = true;
  std_exif.color_temperature_kelvin = 5500;
  std_exif.lens_model = "dropped";
  const ExifData merged = merge_raw_exif(*s, std_exif);
  EXPECT_EQ(merged.orientation, 1);
  EXPECT_EQ(merged.make, "Cam");
  EXPECT_EQ(merged.image_width, 6000u);
  EXPECT_EQ(merged.iso, 100u);
  EXPECT_DOUBLE_EQ(*merged.exposure_time, 0.5);
  EXPECT_EQ(merged.flash, true);
  // A field that only the EXIF reader supplies goes through the merge unchanged, whatever this
  // text says.
  EXPECT_EQ(merged.lens_model, "dropped");
  EXPECT_EQ(merged.color_temperature_kelvin, 5459u);
  // Two lines per merge, in call order. Reading the text also ends the capture, so the merge below
  // prints normally.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Exif] Orientation sidecar (déjà code 1..8): 6\n[Exif] Orientation finale: 6\n"
            "[Exif] Orientation EXIF standard trouvée: 1\n[Exif] Orientation finale: 1\n");

  // The fourth multiplier was already null and an estimate still came out. With the second one
  // missing there is none, and the LightSource value of 5500 stays.
  SidecarExif no_wb = *s;
  no_wb.wb_coeffs[1] = std::nullopt;
  EXPECT_EQ(merge_raw_exif(no_wb, std_exif).color_temperature_kelvin, 5500u);
}

// A DNG through the real decoder program and this reader together.
TEST(RawExif, ExtractsADngThroughTheDecoderProgram) {
  ::setenv("ZELVIO_RAW_DECODER_EXE", ZELVIO_TEST_RAW_DECODER, 1);
  const auto dng = fixtures::file("raw.dng");
  const auto e = extract_exif(dng);
  ASSERT_TRUE(e);
  // The size is asked for a second time through another call and used as the expected value, so
  // the two ways to get it must agree.
  const auto dims = raw_dimensions_via_sidecar(dng);
  ASSERT_TRUE(dims.ok()) << dims.error();
  EXPECT_EQ(std::pair(*e->image_width, *e->image_height), *dims);
  EXPECT_EQ(e->make, "Zelvio");
  EXPECT_EQ(e->model, "Bench 1");
  EXPECT_EQ(e->orientation, 6);
  EXPECT_DOUBLE_EQ(*e->exposure_time, 0.01);
  EXPECT_DOUBLE_EQ(*e->f_number, 8);
  EXPECT_EQ(e->iso, 200u);
  EXPECT_EQ(e->date_time_original, (ExifDateTime{2024, 1, 2, 3, 4, 5}));
  // An ordinary file never goes to the program.
  EXPECT_EQ(extract_exif(fixtures::file("tags.jpg"))->make, "ZelvioCam");
}

}  // namespace
}  // namespace zv::imaging
