/*
 * Pins the program's outputs byte for byte: the pixel blob, the JSON lines, the error reports and
 * the EXIF values that go into them. The blob tests write real files and read them back, while the
 * others build values in memory and compare the result. An intended change of format therefore has
 * to change the literals here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "blob.h"
#include "errors.h"
#include "exif.h"
#include "json_line.h"

namespace zv::raw_decoder {
namespace {

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RawBlob, HeaderThenRowsExactlySized) {
  // The process id keeps test runs that overlap out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zvrd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "out.bin").string();
  { std::ofstream(path) << std::string(40000, 'x'); }  // an older, longer file is replaced

  std::vector<std::uint8_t> px(100 * 50 * 3);
  // A row is 300 bytes and the pattern repeats after 251, so each row starts 49 steps further on
  // and shifted or swapped rows do not compare equal.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i % 251);
  ASSERT_TRUE(write_blob(path, 100, 50, px.data(), px.size()).ok());
  const auto bytes = slurp(path);
  // 16 header bytes plus 100 * 50 * 3 = 15000 pixel bytes; anything left of the 40000 older bytes
  // would show here.
  ASSERT_EQ(bytes.size(), 15016u);
  const std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 16);
  EXPECT_EQ(head,
            (std::vector<std::uint8_t>{'Z', 'V', 'R', 'D', 1, 3, 0, 0, 100, 0, 0, 0, 50, 0, 0, 0}));
  EXPECT_TRUE(std::equal(px.begin(), px.end(), bytes.begin() + 16));

  // Distinct bytes expose the order: both sizes are little-endian, and 70000 = 0x00011170 is
  // stored as 70 11 01 00.
  const auto h = blob_header(0x01020304u, 70000);
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin() + 8, h.end()),
            (std::vector<std::uint8_t>{4, 3, 2, 1, 0x70, 0x11, 0x01, 0}));
  std::filesystem::remove_all(dir);
}

// The two failures differ in shape. A failed create names the path and carries the system text as
// its cause; a failed write has the system text as the message and no cause, so its report has no
// "Caused by" part.
TEST(RawBlob, CreateAndWriteFailures) {
  const std::uint8_t px[3] = {1, 2, 3};
  auto st = write_blob("/nonexistent-zvrd/x.bin", 1, 1, px, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "create output blob /nonexistent-zvrd/x.bin");
  EXPECT_EQ(st.error().cause, "No such file or directory (os error 2)");
  EXPECT_EQ(error_report(st.error()),
            "Error: create output blob /nonexistent-zvrd/x.bin\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");

  // A device that is always full: the header fits the buffer, the pixels fail to write.
  const std::vector<std::uint8_t> big(64 * 64 * 3);
  st = write_blob("/dev/full", 64, 64, big.data(), big.size());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "No space left on device (os error 28)");
  EXPECT_FALSE(st.error().cause);
  EXPECT_EQ(error_report(st.error()), "Error: No space left on device (os error 28)\n");
}

TEST(RawJsonLine, ObjectsAreCompactAndOrdered) {
  EXPECT_EQ((SidecarDimensions{6016, 4016}.to_json_line()), R"({"width":6016,"height":4016})");

  SidecarExif e;
  e.width = 64;
  e.height = 48;
  e.make = "Zel\"vio";
  e.model = "A\nB";
  e.orientation = 6;
  e.wb_coeffs = {2.0f, 1.0f, 1.7f, std::numeric_limits<float>::quiet_NaN()};
  // The expected text is in raw strings, so \" and \n are two characters each, as they stand in
  // the JSON. Fields left unset are written as null rather than dropped.
  EXPECT_EQ(e.to_json_line(),
            R"({"width":64,"height":48,"make":"Zel\"vio","model":"A\nB","orientation":6,)"
            R"("wb_coeffs":[2,1,1.7,null],"iso":null,"exposure_time":null,"f_number":null,)"
            R"("focal_length":null,"date_time_original":null})");

  EXPECT_EQ(json_number(1.0 / 250.0), "0.004");
  EXPECT_EQ(json_number(0.1f), "0.1");  // shortest for the float, not the double's digits
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
  // The valid pair C3 A9 passes unchanged, while the lone FF becomes EF BF BD, the UTF-8 form of
  // U+FFFD.
  EXPECT_EQ(json_string("\x01\xC3\xA9\xFF"), "\"\\u0001\xC3\xA9\xEF\xBF\xBD\"");
}

TEST(RawExifValues, IsoPreferenceAndRationals) {
  using R = ExifTags::Rational;
  // Each row gives the three possible sources in order of preference and the ISO expected from
  // them; a later source counts only when the earlier ones are absent.
  const struct {
    std::optional<std::uint32_t> speed, ratings, rei, want;
  } iso[] = {{std::nullopt, 400, 800, 400},
             {200, 400, std::nullopt, 200},
             {std::nullopt, std::nullopt, 800, 800},
             {std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : iso) {
    ExifTags t;
    t.iso_speed = c.speed;
    t.iso_speed_ratings = c.ratings;
    t.recommended_exposure_index = c.rei;
    SidecarExif out;
    apply_capture_tags(t, out);
    EXPECT_EQ(out.iso, c.want);
  }
  ExifTags t;
  t.exposure_time = R{1, 250};
  // A zero denominator has to give no value instead of infinity, which the nullopt below checks.
  t.f_number = R{28, 0};
  t.focal_length = R{600, 10};
  t.date_time_original = "2024:05:06 10:11:12";
  SidecarExif out;
  apply_capture_tags(t, out);
  EXPECT_EQ(out.exposure_time, 0.004);
  EXPECT_EQ(out.f_number, std::nullopt);
  EXPECT_EQ(out.focal_length, 60.0);
  EXPECT_EQ(out.date_time_original, "2024:05:06 10:11:12");
}

TEST(RawExifValues, OrientationFromFlip) {
  const int codes[8] = {1, 2, 4, 3, 5, 8, 6, 7};  // EXIF code for LibRaw flip 0..7
  for (int flip = 0; flip < 8; ++flip) EXPECT_EQ(exif_orientation(flip, {}), codes[flip]);
  // The list holds the orientation values stored in the file. A known one wins over the flip, a
  // list with only unknown values gives 1 whatever the flip says, and so does a flip outside 0..7
  // with an empty list.
  EXPECT_EQ(exif_orientation(5, {8}), 8);
  EXPECT_EQ(exif_orientation(5, {0}), 1);  // LibRaw reads a stored 0 as "rotate 270"
  EXPECT_EQ(exif_orientation(1, {10, 0}), 1);
  EXPECT_EQ(exif_orientation(6, {0, 6}), 6);  // one known value: trust the library
  EXPECT_EQ(exif_orientation(-1, {}), 1);
}

}  // namespace
}  // namespace zv::raw_decoder
