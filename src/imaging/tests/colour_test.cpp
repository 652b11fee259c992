/*
 * Checks how colour profiles are found in image files, which of them call for a conversion, and
 * whether the converted pixels are right. Profiles are built with Little CMS or read from
 * fixtures, then passed to the transform builder, the profile reader or the full decode. Results
 * are compared with reference images or with a direct Little CMS transform. Many tests also count
 * log lines through a LogCapture, so the point where it is created decides which calls are
 * counted.
 */
#include "zelvio/imaging/colour.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fstream>
#include <random>

#include "decode_util.h"
#include "tests/fixtures/fixture_files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;
using fixtures::kSrgbPrimaries;
using log::LogCapture;

// Serialises a profile and closes it: the handle must not be used afterwards. The first save, with
// a null buffer, only asks for the size. The version is set before that because it affects how
// tags are encoded.
std::vector<std::uint8_t> profile_bytes(cmsHPROFILE p, double version = 4.3) {
  cmsSetProfileVersion(p, version);
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<std::uint8_t> out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}

// The version selects the encoding of the same curve: 2.1 stores the gamma as a one-entry table,
// 4.3 as a parametric curve.
std::vector<std::uint8_t> srgb_primaries_with_gamma(double gamma, double version) {
  return profile_bytes(fixtures::rgb_profile(kSrgbPrimaries, cmsBuildGamma(nullptr, gamma), "g"),
                       version);
}

std::vector<std::uint8_t> grey_profile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  cmsHPROFILE p = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  // The profile holds its own copy of the curve, so this one can be freed before the profile is
  // saved.
  cmsFreeToneCurve(curve);
  return profile_bytes(p);
}

// Files of one test process, removed when it ends.
fs::path scratch(const std::string& name) {
  // Created on the first call and destroyed at process exit; the process id keeps test processes
  // running side by side out of each other's directory.
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("zv-colour-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
  } dir;
  return dir.path / name;
}

// Largest difference between bytes at the same position. A size mismatch fails the test without
// stopping it, so the loop stays within the shorter buffer.
int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

TEST(ColourProfile, WhichProfilesCountAsSrgb) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> icc;
    bool converted;
  };
  // The last field says whether a transform is expected. A plain 2.2 gamma on sRGB primaries
  // counts as sRGB in both encodings, while 1.8 and 2.4 do not; grey gets no transform either.
  const Case cases[] = {
      {"built-in sRGB",
       std::vector<std::uint8_t>(srgb_icc_profile_bytes().begin(), srgb_icc_profile_bytes().end()),
       false},
      {"gamma 2.2 as a one-entry table", srgb_primaries_with_gamma(2.2, 2.1), false},
      {"gamma 2.2 as a parametric curve", srgb_primaries_with_gamma(2.2, 4.3), false},
      {"gamma 1.8", srgb_primaries_with_gamma(1.8, 4.3), true},
      {"gamma 2.4", srgb_primaries_with_gamma(2.4, 4.3), true},
      {"Display P3",
       profile_bytes(fixtures::rgb_profile(fixtures::kP3Primaries, fixtures::srgb_curve(), "p3")),
       true},
      {"grey", grey_profile(), false},
  };
  ASSERT_FALSE(srgb_icc_profile_bytes().empty());
  // Opened before the first build, so that the final check covers them all: accepting or declining
  // a profile logs nothing.
  LogCapture log;
  for (const auto& c : cases)
    EXPECT_EQ(build_srgb_transform(SourceProfile::Icc(c.icc)) != nullptr, c.converted) << c.what;
  EXPECT_NE(build_srgb_transform(SourceProfile::AdobeRgbExif()), nullptr);
  EXPECT_EQ(build_srgb_transform(std::nullopt), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST(ColourProfile, JpegSegmentsAreAssembledInSequenceOrder) {
  auto jpeg = detail::read_whole_file(fixtures::file("noexif.jpg")).value();
  std::vector<std::uint8_t> segs;
  // File order is 2, 1, 3, 1, with number 1 used twice, to separate sorting by number from plain
  // concatenation.
  for (auto [seq, data] :
       std::vector<std::pair<int, std::string>>{{2, "BB"}, {1, "AA"}, {3, "CC"}, {1, "DD"}}) {
    // An APP2 segment. Its length counts the two length bytes, 12 of identifier, the number, the
    // total and the data: 2 + 14 + 2 = 18. The high byte can stay 0 for such short data.
    std::vector<std::uint8_t> s = {0xFF, 0xE2, 0, std::uint8_t(2 + 14 + data.size())};
    const char id[] = "ICC_PROFILE";
    // Twelve bytes for eleven letters: the terminating zero belongs to the identifier.
    s.insert(s.end(), id, id + 12);
    s.push_back(std::uint8_t(seq));
    // The announced total stays 3 although four segments are written.
    s.push_back(3);
    s.insert(s.end(), data.begin(), data.end());
    segs.insert(segs.end(), s.begin(), s.end());
  }
  // Inserted right after the two-byte start marker, ahead of the other segments.
  jpeg.insert(jpeg.begin() + 2, segs.begin(), segs.end());
  const fs::path path = scratch("chunks.jpg");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));

  EXPECT_TRUE(jpeg_has_icc_profile(path));
  EXPECT_FALSE(jpeg_has_icc_profile(fixtures::file("noexif.jpg")));
  EXPECT_FALSE(jpeg_has_icc_profile("/nonexistent/a.jpg"));
  const auto profile = read_source_color_profile(path);
  ASSERT_TRUE(profile);
  const std::string got(profile->icc.begin(), profile->icc.end());
  // Equal numbers keep their file order: AA comes before DD, then BB and CC follow.
  EXPECT_EQ(got, "AADDBBCC");

  // Those bytes are no profile: one warning, pixels untouched.
  auto img = decode_source_image(path, nullptr, false);
  ASSERT_TRUE(img.ok());
  auto pixels = img->rgb;
  // Created after the decode, so the single line counted below comes from convert_to_srgb.
  LogCapture log;
  EXPECT_FALSE(convert_to_srgb(pixels, 3, profile));
  EXPECT_EQ(pixels, img->rgb);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(
                "[zelvio_lib::imaging::color_profile][WARN] [Couleurs] profil ICC illisible, "
                "pixels gardés tels quels : "),
            std::string::npos)
      << log.lines()[0];
}

TEST(ColourProfile, DescriptionsOfEachFormat) {
  // The expected values are the raw bytes of the profile files, so the TIFF, PNG and JPEG readers
  // must all return the embedded profile unchanged.
  const auto adobe_icc = detail::read_whole_file(fixtures::file("adobe.icc")).value();
  const auto p3_icc = detail::read_whole_file(fixtures::file("p3.icc")).value();
  EXPECT_EQ(read_source_color_profile(fixtures::file("adobe.jpg")), SourceProfile::Icc(adobe_icc));
  EXPECT_EQ(read_source_color_profile(fixtures::file("p3.tif")), SourceProfile::Icc(p3_icc));
  EXPECT_EQ(read_source_color_profile(fixtures::file("p3.png")), SourceProfile::Icc(p3_icc));
  EXPECT_EQ(read_source_color_profile(fixtures::file("adobe_exif.jpg")),
            SourceProfile::AdobeRgbExif());
  // No description is the answer for an EXIF block announcing sRGB, a plain JPEG, a RAW file and a
  // missing path alike; the reader reports no error for the last.
  EXPECT_FALSE(read_source_color_profile(fixtures::file("srgb_exif.jpg")));
  EXPECT_FALSE(read_source_color_profile(fixtures::file("quad.jpg")));
  EXPECT_FALSE(read_source_color_profile(fixtures::file("raw.dng")));
  EXPECT_FALSE(read_source_color_profile("/nonexistent/a.png"));
}

// Decoded and converted here, against Little CMS's own tificc (TIFF) and ImageMagick (JPEG).
TEST(ColourProfile, ConversionMatchesOutsideReferences) {
  struct Case {
    const char* source;
    const char* reference;
    int tolerance;
  };
  // One level of difference is allowed for TIFF and PNG sources, two for JPEG, where decoders may
  // round differently. The PNG is held to the same reference as the P3 TIFF.
  const Case cases[] = {{"p3.tif", "ref_p3.tif", 1},
                        {"adobe.tif", "ref_adobe.tif", 1},
                        {"p3.png", "ref_p3.tif", 1},
                        {"p3.jpg", "ref_p3.png", 2},
                        {"adobe.jpg", "ref_adobe.png", 2}};
  for (const auto& c : cases) {
    LogCapture log;
    auto ours = decode_source_image(fixtures::file(c.source), nullptr, true);
    ASSERT_TRUE(ours.ok()) << c.source << ": " << ours.error();
    // The same file without conversion, as the baseline for the check that something changed.
    auto as_decoded = decode_source_image(fixtures::file(c.source), nullptr, false);
    auto ref = decode_general_rgb(fixtures::file(c.reference));
    ASSERT_TRUE(ref.ok()) << c.reference << ": " << ref.error();
    EXPECT_LE(max_difference(ours->rgb, ref->rgb), c.tolerance) << c.source;
    // At least one sample must move by more than 20 levels, so leaving the pixels alone cannot
    // pass.
    EXPECT_GT(max_difference(ours->rgb, as_decoded->rgb), 20) << c.source << " was not converted";
    // Three decodes ran under this capture, yet only the converting one may log.
    ASSERT_EQ(log.lines().size(), 1u) << c.source;
    EXPECT_NE(log.lines()[0].find("[INFO] [Couleurs] profil intégré → sRGB : 0 Mpx en "),
              std::string::npos)
        << log.lines()[0];
  }
}

// Adobe RGB announced by EXIF alone is converted from the Adobe RGB (1998) primaries.
TEST(ColourProfile, AdobeRgbFromExif) {
  LogCapture log;
  auto ours = decode_source_image(fixtures::file("adobe_exif.jpg"), nullptr, true);
  ASSERT_TRUE(ours.ok());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[Couleurs] Adobe RGB (EXIF) → sRGB : 0 Mpx en "),
            std::string::npos)
      << log.lines()[0];
  // The same pixels with the test's own Adobe RGB profile embedded, through ImageMagick.
  auto ref = decode_general_rgb(fixtures::file("ref_adobe.png"));
  ASSERT_TRUE(ref.ok());
  EXPECT_LE(max_difference(ours->rgb, ref->rgb), 2);

  // With the conversion flag set, a file declaring sRGB must still give the plain JPEG decoder's
  // pixels. The capture is still open, so the count staying at 1 shows that no conversion was
  // logged.
  auto plain = decode_source_image(fixtures::file("srgb_exif.jpg"), nullptr, true);
  auto raw = decode_jpeg_rgb(fixtures::file("srgb_exif.jpg"));
  EXPECT_EQ(plain->rgb, raw->rgb);
  EXPECT_EQ(log.lines().size(), 1u);
}

// At most two processors for this thread, whatever the machine: the conversion then cuts a
// few megabytes into slices of more than one chunk.
struct TwoProcessors {
  cpu_set_t saved;
  TwoProcessors() {
    // Process id 0 means the calling thread. Threads it starts later inherit the reduced mask.
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t two;
    CPU_ZERO(&two);
    // Picks the first two processors from the mask already allowed, since numbers 0 and 1 may be
    // closed to this process, for instance in a container.
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
      if (CPU_ISSET(c, &saved)) CPU_SET(c, &two), ++n;
    sched_setaffinity(0, sizeof two, &two);
  }
  // Gives the thread its former mask back, so tests that run later in the process are not held to
  // two processors.
  ~TwoProcessors() { sched_setaffinity(0, sizeof saved, &saved); }
};

// Slices and chunks over the processors give what one transform over the whole buffer gives,
// and the alpha of RGBA pixels is kept.
TEST(ColourProfile, ParallelChunksEqualOneWholeTransform) {
  const auto p3_icc = detail::read_whole_file(fixtures::file("p3.icc")).value();
  // Must exist before the first conversion, and lives until the end of the test.
  TwoProcessors two;
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (unsigned channels : {3u, 4u}) {
    // An odd pixel count, so two slices cannot be equal and boundaries do not all fall on round
    // numbers.
    std::vector<std::uint8_t> px(std::size_t(1234567) * channels);
    for (auto& b : px) b = std::uint8_t(rng());
    const auto before = px;
    cmsHPROFILE in = cmsOpenProfileFromMem(p3_icc.data(), cmsUInt32Number(p3_icc.size()));
    cmsHPROFILE out = cmsCreate_sRGBProfile();
    const auto fmt = channels == 4 ? TYPE_RGBA_8 : TYPE_RGB_8;
    cmsHTRANSFORM t = cmsCreateTransform(in, fmt, out, fmt, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    // Starts as a copy rather than zeros: without a flag to copy alpha, Little CMS leaves the
    // fourth byte of the output alone, so the expected alpha has to be there already.
    std::vector<std::uint8_t> want = before;
    cmsDoTransform(t, before.data(), want.data(), cmsUInt32Number(before.size() / channels));
    cmsDeleteTransform(t);
    cmsCloseProfile(in);
    cmsCloseProfile(out);

    LogCapture log;
    ASSERT_TRUE(convert_to_srgb(px, channels, SourceProfile::Icc(p3_icc)));
    EXPECT_EQ(px, want) << channels << " channels";
    if (channels == 4) {
      for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], before[i]);
    }
    ASSERT_EQ(log.lines().size(), 1u);
    // The log counts whole megapixels: 1,234,567 pixels read as 1, and the 999,999 below as 0,
    // which shows that the figure is cut, not rounded.
    EXPECT_NE(log.lines()[0].find("sRGB : 1 Mpx en "), std::string::npos) << log.lines()[0];
  }
  std::vector<std::uint8_t> small(999999 * 3, 128);
  LogCapture log;
  EXPECT_TRUE(convert_to_srgb(small, 3, SourceProfile::Icc(p3_icc)));
  EXPECT_NE(log.lines().at(0).find("sRGB : 0 Mpx en "), std::string::npos);
  std::vector<std::uint8_t> untouched(30, 9);
  // A channel count of 0 and an absent profile both return false and leave the buffer as it was.
  EXPECT_FALSE(convert_to_srgb(untouched, 0, SourceProfile::Icc(p3_icc)));
  EXPECT_FALSE(convert_to_srgb(untouched, 3, std::nullopt));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>(30, 9));
}

}  // namespace
}  // namespace zv::imaging
