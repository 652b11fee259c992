/*
 * Checks the export side: encoding a JPEG, splitting its colour profile, building or editing an
 * Exif block and putting that block into the file. Unit tests look at exact bytes with the small
 * readers below, while the ScratchTest cases write files and have identify, exiftool and exiv2
 * read them back, so the result is judged by independent programs. The usual path is small_jpeg,
 * then build_export_exif, then read_back, which calls encode_jpeg_with_exif. Those cases need the
 * three tools to be installed.
 */
#include "zelvio/imaging/export_encode.h"

#include <gmock/gmock.h>

#include <regex>

#include "test_support.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::imaging {
namespace {

using namespace imaging::test_support;
using namespace ::testing;

// A failed encode is recorded as a test failure and answers an empty vector, so the caller goes on
// without touching a missing value.
std::vector<std::uint8_t> small_jpeg(std::uint32_t w = 64, std::uint32_t h = 48, int q = 85) {
  auto r = encode_export_jpeg(gradient_rgb(w, h), w, h, q);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::vector<std::uint8_t>{};
}

// The markers before the scan, in order.
std::vector<std::uint8_t> markers_of(const std::vector<std::uint8_t>& j) {
  std::vector<std::uint8_t> out;
  // Starts behind the SOI and stops at the scan marker, at a byte that is not FF, or when fewer
  // than four bytes remain.
  for (std::size_t i = 2; i + 4 <= j.size() && j[i] == 0xFF && j[i + 1] != 0xDA;) {
    out.push_back(j[i + 1]);
    // The length counts its own two bytes but not the marker, hence the extra 2: a segment with
    // length 16 moves the position by 18.
    i += 2 + (std::size_t(j[i + 2]) << 8 | j[i + 3]);
  }
  return out;
}

TEST_F(ScratchTest, ExportJpegIsBaselineFullChromaWithTheSrgbProfileAtAnyQuality) {
  for (int q : {50, 95}) {
    const auto path = dir_ / ("q" + std::to_string(q) + ".jpg");
    write_bytes(path, small_jpeg(64, 48, q));
    const auto verbose = run_tool("identify -verbose " + shell_quoted(path));
    // Equal factors for the three components mean that the chroma is not subsampled, even at
    // quality 50.
    EXPECT_THAT(verbose, HasSubstr("sampling-factor: 1x1,1x1,1x1")) << q;
    EXPECT_THAT(verbose, HasSubstr("Quality: " + std::to_string(q))) << q;
    const auto tags = exiftool_tags(path);
    EXPECT_EQ(tags.value("ICC-header:ColorSpaceData", ""), "RGB ") << tags.dump();
    EXPECT_THAT(tags.value("ICC_Profile:ProfileDescription", ""), HasSubstr("sRGB")) << tags.dump();
    // The fallback of -1 makes a missing tag fail, since 0 is the value looked for.
    EXPECT_EQ(tags.value("File:EncodingProcess", -1), 0) << "baseline DCT";
  }
}

TEST(ExportJpegTest, RefusesEmptyPicturesAndShortBuffers) {
  auto empty = encode_export_jpeg({}, 0, 10, 85);
  ASSERT_FALSE(empty.ok());
  EXPECT_THAT(empty.error(), StartsWith("JPEG encode failed: "));
  // One byte short of the 300 that 10 by 10 RGB pixels need. This refusal has a text of its own,
  // without the prefix used above.
  auto short_buffer = encode_export_jpeg(std::vector<std::uint8_t>(10 * 10 * 3 - 1), 10, 10, 85);
  ASSERT_FALSE(short_buffer.ok());
  EXPECT_EQ(short_buffer.error(), "Failed to create image buffer");
}

TEST(IccSegmentsTest, SplitsByTheIccConvention) {
  EXPECT_TRUE(icc_profile_segments({})->empty());
  // A segment length is at most 65535. Taking off 2 bytes for the length itself, 12 for the
  // signature and 2 for the numbering leaves 65519 for the profile. Two full pieces and one byte
  // over make three segments.
  const std::vector<std::uint8_t> profile(65519 * 2 + 1, 7);
  auto segs = icc_profile_segments(profile);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& s = (*segs)[k];
    // The length is given because the signature ends in a zero, at which a plain literal would be
    // cut.
    EXPECT_EQ(std::string(s.begin(), s.begin() + 12), std::string("ICC_PROFILE\0", 12));
    // Numbering starts at 1, and the total follows in the next byte of each segment.
    EXPECT_EQ(s[12], k + 1);
    EXPECT_EQ(s[13], 3);
    // The segments come without marker and length field: a full one is 14 + 65519 = 65533 bytes.
    EXPECT_EQ(s.size(), 14 + (k < 2 ? 65519u : 1u));
  }
  // 254 segments are the most that is accepted; a single byte more would need a 255th and is an
  // error.
  EXPECT_EQ(icc_profile_segments(std::vector<std::uint8_t>(65519 * 254))->size(), 254u);
  EXPECT_FALSE(icc_profile_segments(std::vector<std::uint8_t>(65519 * 254 + 1)).ok());
}

TEST(ExifRationalTest, FollowsTheReciprocalThenThousandthsRule) {
  // Values between 0 and 1 become one over the rounded reciprocal: 0.3 gives 3.33 and so 1/3. From
  // 1 upwards the value is stored in thousandths, so 1 is 1000/1000 and not 1/1.
  struct Case {
    double v;
    // Both parts are limited to 32 bits. 5e6 in thousandths would be 5e9, too large, so the
    // denominator falls to 1. The reciprocal of 1e-12 does not fit either, and in thousandths it
    // rounds to 0/1000. Zero, negative and non-finite values give 0/1.
    std::uint32_t num, den;
  } cases[] = {
      {0.008, 1, 125}, {5.6, 5600, 1000}, {100, 100000, 1000}, {2.5, 2500, 1000},
      {0, 0, 1},       {-0.5, 0, 1},      {NAN, 0, 1},         {INFINITY, 0, 1},
      {0.3, 1, 3},     {1, 1000, 1000},   {5e6, 5000000, 1},   {1e-12, 0, 1000},
  };
  for (const auto& c : cases) {
    const auto r = exif_rational(c.v);
    EXPECT_EQ(r.first, c.num) << c.v;
    EXPECT_EQ(r.second, c.den) << c.v;
  }
}

// Little-endian readers over a built block.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint16_t(b[at] | b[at + 1] << 8);
}
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Each byte is widened before the shift; as a plain int, a top byte of 128 or more would
  // overflow the sign bit when shifted by 24.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

TEST(WriteExifIfdTest, ShortTextsStayInTheirFieldAndLongerOnesGoToAnEvenDataArea) {
  std::vector<ExifEntry> entries;
  push_exif_text(entries, 271, "  ZV1 ");  // trimmed to 3 letters: count 4, in the field
  push_exif_text(entries, 272, "Model");   // 6 bytes with its zero: data area, padded to even
  push_exif_text(entries, 305, " \t ");    // blank: no entry
  entries.push_back(ExifEntry::Rational(33434, {1, 125}));
  ASSERT_EQ(entries.size(), 3u);
  // The 8 is the place the IFD will have in the finished block. Offsets stored inside it count
  // from the start of the block, while indexes into ifd are 8 lower.
  const auto ifd = write_exif_ifd(entries, 8);
  // Start of the data area: 8 + 2 + 36 + 4 = 50, counted in the block.
  const std::uint32_t data_at = 8 + 2 + 12 * 3 + 4;
  EXPECT_EQ(le16(ifd, 0), 3);
  // Entries begin at 2, 14 and 26 in ifd. Within one, the type is at +2, the count at +4 and the
  // value or its offset at +8.
  EXPECT_EQ(le16(ifd, 2 + 2), 2);
  EXPECT_EQ(le32(ifd, 2 + 4), 4u);
  EXPECT_EQ(std::string(ifd.begin() + 2 + 8, ifd.begin() + 2 + 12), std::string("ZV1\0", 4));
  EXPECT_EQ(le32(ifd, 14 + 4), 6u);
  EXPECT_EQ(le32(ifd, 14 + 8), data_at);
  EXPECT_EQ(le32(ifd, 26 + 8), data_at + 6) << "the text of 6 bytes keeps the rational even";
  EXPECT_EQ(le32(ifd, 2 + 36), 0u) << "next IFD";
  const std::size_t d = data_at - 8;
  EXPECT_EQ(std::string(ifd.begin() + long(d), ifd.begin() + long(d) + 6),
            std::string("Model\0", 6));
  EXPECT_EQ(le32(ifd, d + 6), 1u);
  EXPECT_EQ(le32(ifd, d + 10), 125u);
  // 42 bytes of directory, 6 of text and 8 of rational make 56.
  EXPECT_EQ(ifd.size(), d + 14);
}

// Leaves raw_path unset, so the block is built from these stored values. The GPS position is
// filled in so that the tests can prove it is not exported.
ExportContext dng_context() {
  ExportContext c;
  imaging::ExifData e;
  e.make = "Zelvio";
  e.model = "ZV-1";
  e.date_time_original = imaging::ExifDateTime{2024, 3, 15, 10, 42, 7};
  e.exposure_time = 0.008;
  e.f_number = 5.6;
  e.focal_length = 100;
  e.iso = 200;
  e.lens_model = "Macro 100";
  e.gps_latitude = 48.85;
  e.gps_longitude = 2.35;
  c.exif = e;
  c.practice_name = "Cabinet Dupont";
  return c;
}

// Writes the block into a fresh JPEG and answers exiftool's and exiv2's views of it.
struct Views {
  // exiftool answers converted values by group and name, good for presence and meaning; exiv2
  // keeps fractions as stored, which shows 5600/1000 where exiftool has 5.6.
  json tags;
  std::string exiv2;
};
Views read_back(const fs::path& path, const std::vector<std::uint8_t>& jpeg,
                const std::vector<std::uint8_t>& block) {
  auto with = encode_jpeg_with_exif(jpeg, block);
  EXPECT_TRUE(with.ok()) << with.error();
  // If the insertion failed, the plain JPEG is written so that the tools still have a file to
  // read; the failure is already recorded.
  write_bytes(path, with.ok() ? *with : jpeg);
  return {exiftool_tags(path), run_tool("exiv2 -pv " + shell_quoted(path))};
}

TEST_F(ScratchTest, BuiltBlockCarriesTheStoredExifAndThePracticeAsCopyright) {
  const auto v =
      read_back(dir_ / "built.jpg", small_jpeg(), build_export_exif(dng_context(), 64, 48));
  EXPECT_EQ(v.tags.value("IFD0:Orientation", 0), 1);
  EXPECT_EQ(v.tags.value("IFD0:Make", ""), "Zelvio");
  EXPECT_EQ(v.tags.value("IFD0:Model", ""), "ZV-1");
  // The capture date ends up in ModifyDate as well, in the colon form of Exif.
  EXPECT_EQ(v.tags.value("IFD0:ModifyDate", ""), "2024:03:15 10:42:07");
  EXPECT_EQ(v.tags.value("IFD0:Copyright", ""), "Cabinet Dupont");
  EXPECT_EQ(v.tags.value("ExifIFD:ISO", 0), 200);
  EXPECT_EQ(v.tags.value("ExifIFD:LensModel", ""), "Macro 100");
  // exiv2 shows the rationals as stored.
  EXPECT_THAT(v.exiv2, ContainsRegex("0x829a Photo +ExposureTime +Rational +1 +1/125"));
  EXPECT_THAT(v.exiv2, ContainsRegex("0x829d Photo +FNumber +Rational +1 +5600/1000"));
  EXPECT_THAT(v.exiv2, ContainsRegex("0x920a Photo +FocalLength +Rational +1 +100000/1000"));
  EXPECT_THAT(v.exiv2, Not(HasSubstr("GPS")));
  // Looks at the group names, so a GPS tag of whatever name would be caught.
  for (const auto& [k, _] : v.tags.items()) EXPECT_THAT(k, Not(StartsWith("GPS"))) << k;
}

TEST_F(ScratchTest, BlankPracticeNoContextAndNoMetadataGiveOrientationAlone) {
  auto blank = dng_context();
  blank.practice_name = "   ";
  const auto v = read_back(dir_ / "blank.jpg", small_jpeg(), build_export_exif(blank, 64, 48));
  EXPECT_FALSE(v.tags.contains("IFD0:Copyright"));
  EXPECT_EQ(v.tags.value("IFD0:Make", ""), "Zelvio");

  const auto minimal = build_export_exif(std::nullopt, 64, 48);
  // An 8-byte header, a count of 1, a 12-byte SHORT entry for orientation 1 and a zero next-IFD
  // offset: 26 bytes.
  EXPECT_EQ(minimal, (std::vector<std::uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                                                0,   1,   0,  0, 0, 1, 0, 0, 0, 0, 0,    0,    0}));
  // With metadata switched off the context makes no difference, and the bytes equal those built
  // without one.
  EXPECT_EQ(build_export_exif(dng_context(), 64, 48, /*include_metadata=*/false), minimal);
}

// A JPEG original with the kinds of EXIF an export must clean, written by exiftool.
fs::path tagged_original(const fs::path& dir) {
  const auto thumb = dir / "thumb.jpg";
  // The thumbnail must be on disk before exiftool starts, because its command reads the file by
  // name.
  write_bytes(thumb, *imaging::encode_jpeg(gradient_rgb(16, 12), 16, 12, 80));
  const auto path = dir / "original.jpg";
  write_bytes(path, *imaging::encode_jpeg(gradient_rgb(80, 60), 80, 60, 90));
  run_tool(
      "exiftool -q -q -n -overwrite_original -Make=Zelvio -Model=ZV-1 -Orientation=6 "
      "-ExifIFD:ExifImageWidth=80 -ExifIFD:ExifImageHeight=60 -ExifIFD:ColorSpace=65535 "
      "-InteropIFD:InteropIndex=R03 -GPSLatitude=48.85 -GPSLatitudeRef=N "
      "-GPSLongitude=2.35 -GPSLongitudeRef=E -GPSMapDatum=WGS-84 -MakerNotes= "
      "'-ThumbnailImage<=" +
      thumb.string() + "' " + shell_quoted(path));
  return path;
}

TEST_F(ScratchTest, OriginalBlockIsEditedInPlaceToDescribeTheExport) {
  const auto original = tagged_original(dir_);
  const auto before = exiftool_tags(original);
  // Preconditions: without GPS data and a thumbnail in the original, the checks for their absence
  // below would prove nothing.
  ASSERT_TRUE(before.contains("GPS:GPSLatitude")) << before.dump();
  ASSERT_TRUE(before.contains("IFD1:ThumbnailLength")) << before.dump();
  ASSERT_EQ(before.value("IFD0:Orientation", 0), 6);
  const auto original_block = *jpeg_exif_block(read_bytes(original));

  ExportContext ctx = dng_context();
  // A path to an original makes its own Exif block the source instead of the stored values.
  ctx.raw_path = original.string();
  // The original is 80 by 60 with orientation 6; the export is 60 by 80 with the rotation already
  // in the pixels, so orientation must become 1 and the sizes must swap.
  const auto block = build_export_exif(ctx, 60, 80);
  // An unchanged size goes with editing in place: offsets stored in the block keep pointing at the
  // same data.
  EXPECT_EQ(block.size(), original_block.size());
  const auto v = read_back(dir_ / "edited.jpg", small_jpeg(60, 80), block);
  EXPECT_EQ(v.tags.value("IFD0:Make", ""), "Zelvio") << "the original's own data stays";
  EXPECT_FALSE(v.tags.contains("IFD0:Copyright")) << "nothing is added to an original";
  EXPECT_EQ(v.tags.value("IFD0:Orientation", 0), 1);
  EXPECT_EQ(v.tags.value("ExifIFD:ExifImageWidth", 0), 60);
  EXPECT_EQ(v.tags.value("ExifIFD:ExifImageHeight", 0), 80);
  EXPECT_EQ(v.tags.value("ExifIFD:ColorSpace", 0), 1);
  EXPECT_EQ(v.tags.value("InteropIFD:InteropIndex", ""), "R98");
  for (const auto& [k, _] : v.tags.items()) {
    EXPECT_THAT(k, Not(StartsWith("GPS"))) << k;
    EXPECT_THAT(k, Not(StartsWith("IFD1"))) << k;
  }
  EXPECT_THAT(v.exiv2, Not(HasSubstr("GPSInfo ")));
  EXPECT_THAT(v.exiv2, Not(HasSubstr("Thumbnail")));
  EXPECT_THAT(v.exiv2, ContainsRegex("0x0112 Image +Orientation +Short +1 +1"));
  EXPECT_THAT(v.exiv2, ContainsRegex("0x0001 Iop +InteroperabilityIndex +Ascii +4 +R98"));

  // The old GPS position is gone from the bytes, not only unlinked.
  const auto lat = before.value("GPS:GPSLatitude", 0.0);
  ASSERT_NEAR(lat, 48.85, 1e-6);
  // The map datum is plain text and therefore easy to search for in raw bytes. Finding it in the
  // original first gives the later absence its meaning.
  ASSERT_NE(std::string(original_block.begin(), original_block.end()).find("WGS-84"),
            std::string::npos);
  EXPECT_EQ(std::string(block.begin(), block.end()).find("WGS-84"), std::string::npos);
}

TEST(EditOriginalExifTest, MalformedBlocksAreKeptOrEditedOnlyWhereTheyFit) {
  // Wrong byte-order mark, too short: untouched.
  std::vector<std::uint8_t> odd{'X', 'X', 42, 0, 8, 0, 0, 0, 1, 0};
  auto copy = odd;
  edit_original_exif(copy, 10, 10);
  EXPECT_EQ(copy, odd);
  // An IFD0 offset beyond the end and an entry count larger than the block: no write outside.
  std::vector<std::uint8_t> far{'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0};
  // This offset lies 16 below 2^32, so a bounds check done in 32-bit sums could wrap round and let
  // it pass.
  copy = far;
  edit_original_exif(copy, 10, 10);
  EXPECT_EQ(copy, far);
  // The count claims 65535 entries, but 22 bytes hold the header, the count and exactly one entry,
  // whose value begins at 8 + 2 + 8 = 18.
  std::vector<std::uint8_t> many{'I',  'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0x12,
                                 0x01, 3,   0,  1, 0, 0, 0, 6, 0,    0,    0};
  edit_original_exif(many, 10, 10);
  EXPECT_EQ(many.size(), 22u);
  EXPECT_EQ(many[18], 1) << "the one entry that fits is edited";
  // Big-endian sizes: a SHORT takes a size below 65536 only.
  std::vector<std::uint8_t> be{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2, 1, 0,
                               0,   3,   0, 0,  0, 1, 0, 5, 0, 0,        // ImageWidth SHORT
                               1,   1,   0, 4,  0, 0, 0, 1, 0, 0, 0, 5,  // ImageLength LONG
                               0,   0,   0, 0};
  // 70000 is meant for a SHORT and is dropped, leaving the old 5. 300 is 0x012C and goes into the
  // LONG as 0, 0, 1, 44, at bytes 30 to 33.
  edit_original_exif(be, 70000, 300);
  EXPECT_EQ(be[18], 0);
  EXPECT_EQ(be[19], 5) << "70000 does not fit a SHORT";
  EXPECT_EQ(be[32], 1);
  EXPECT_EQ(be[33], 44) << "300 as a big-endian LONG";
}

TEST(EncodeJpegWithExifTest, ReplacesEveryExifSegmentWithOneAtTheFourthPlace) {
  const auto jpeg = small_jpeg();
  const auto before = markers_of(jpeg);
  ASSERT_GE(before.size(), 4u);
  EXPECT_EQ(before[0], 0xE0);
  EXPECT_EQ(before[1], 0xE2);
  auto once = encode_jpeg_with_exif(jpeg, build_export_exif(std::nullopt, 1, 1));
  ASSERT_TRUE(once.ok()) << once.error();
  // The second block differs from the first, so a leftover of the first insertion would show up
  // both in the count and in the comparison of the block.
  auto twice = encode_jpeg_with_exif(*once, build_export_exif(dng_context(), 1, 1));
  ASSERT_TRUE(twice.ok()) << twice.error();
  auto markers = markers_of(*twice);
  // One segment more than at the start, not two: the second call replaced the first one's segment.
  ASSERT_EQ(markers.size(), before.size() + 1);
  EXPECT_EQ(markers[3], 0xE1);
  EXPECT_EQ(std::count(markers.begin(), markers.end(), 0xE1), 1);
  EXPECT_EQ(*jpeg_exif_block(*twice), build_export_exif(dng_context(), 1, 1));
  // The scan is carried over untouched.
  EXPECT_TRUE(std::equal(jpeg.end() - 200, jpeg.end(), twice->end() - 200));

  // A bare SOI, SOS stream: the segment goes before the scan.
  const std::vector<std::uint8_t> bare{0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 1, 2, 0xFF, 0xD9};
  // There are no segments to count up to the fourth place here. The two-byte block is no valid
  // TIFF structure and is still accepted: the insertion does not look inside it.
  auto with = encode_jpeg_with_exif(bare, {{'I', 'I'}});
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(markers_of(*with), std::vector<std::uint8_t>{0xE1});
}

TEST(EncodeJpegWithExifTest, ReportsWhatCannotBeParsedOrWritten) {
  const auto jpeg = small_jpeg();
  // Each stream breaks at a different point: no start marker, a length field cut in half, a length
  // of 64 with only two bytes behind it, an end marker before a scan, and nothing after the start.
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {{'P', 'N', 'G'}, "no SOI"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "truncated"},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x40, 1, 2}, "length"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, "end of image"},
      {{0xFF, 0xD8}, "SOS"},
  };
  for (const auto& c : cases) {
    auto r = encode_jpeg_with_exif(c.bytes, {});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("Failed to parse JPEG: ")) << r.error();
    EXPECT_THAT(r.error(), HasSubstr(c.reason));
  }
  // With its length field and the six-byte Exif signature the segment would need 65530 + 8 =
  // 65538, above the limit of 65535. The JPEG itself parses, so the error carries the other
  // prefix.
  auto big = encode_jpeg_with_exif(jpeg, std::vector<std::uint8_t>(65530));
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error(), StartsWith("Failed to encode JPEG with EXIF: "));
}

}  // namespace
}  // namespace zv::imaging
