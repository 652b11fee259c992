/*
 * Follows an export from the choice of its size to the JPEG on disk. A source is decoded, edited
 * on the GPU if an edit has an effect, turned and cropped, resized, sharpened, marked and written,
 * with progress reported on the way. Size, sharpening and geometry are first tested on numbers and
 * tiny buffers. Tests with files work in a scratch directory and read results back with outside
 * tools, so the exporter's own report is not the sole witness. The GPU tests run last and are
 * skipped without a Vulkan device.
 */
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstdlib>

#include "test_support.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/picture_bytes.h"

// Mesa's software driver keeps one small allocation past the objects that made it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace zv::export_processor {
namespace {

using namespace imaging::test_support;
using namespace ::testing;
using export_records::ExportRecipe;
using export_records::ScaleMode;

// The software device takes every core by default; test programs run side by side.
const bool kFourThreads = [] { return ::setenv("LP_NUM_THREADS", "4", 0) == 0; }();

// The mode decides what value means: a width, a height, a long edge or, together with height, a
// box. Height is passed for the box mode alone.
ExportRecipe recipe(ScaleMode mode, std::optional<int> value,
                    std::optional<int> height = std::nullopt, bool no_upscale = false) {
  ExportRecipe r;
  r.scale_mode = mode;
  r.scale_value = value;
  r.scale_height = height;
  r.no_upscale = no_upscale;
  return r;
}

// An empty result means that the source keeps its size and no resampling is needed, which differs
// from a result equal to the source size.
TEST(OutputSizeTest, FollowsTheModesTargetsAndTextBands) {
  using S = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const auto P = [](std::uint32_t w, std::uint32_t h) { return S(std::make_pair(w, h)); };
  // fc is a band's height as a share of the picture's shorter side. Fixed width may enlarge, but
  // long edge does not: 1500 stays 1500 for a target of 2000. Zero and negative targets become one
  // pixel, an unset long edge counts as 2048, and a source without width gives no size. With a
  // band, the target height covers picture and band: 901 + round(0.11 × 901) = 1000.
  struct Case {
    std::uint32_t w, h;
    ExportRecipe r;
    float fc;
    S want;
  } cases[] = {
      {4000, 3000, recipe(ScaleMode::none, 1200), 0, std::nullopt},
      {4000, 3000, recipe(ScaleMode::fixed_width, 1200), 0, P(1200, 900)},
      {1500, 1000, recipe(ScaleMode::long_edge, 2000), 0, std::nullopt},
      {4000, 3000, recipe(ScaleMode::long_edge, 2000), 0, P(2000, 1500)},
      {4000, 3000, recipe(ScaleMode::fixed_width, 6000), 0, P(6000, 4500)},
      {4000, 3000, recipe(ScaleMode::fit_box, 1000, 1000), 0, P(1000, 750)},
      {3000, 4000, recipe(ScaleMode::fit_box, 1000, 1000), 0, P(750, 1000)},
      {4000, 3000, recipe(ScaleMode::fixed_height, 1000), 2.2f * 0.05f, P(1201, 901)},
      {4000, 3000, recipe(ScaleMode::fixed_width, 0), 0, P(1, 1)},
      {4000, 3000, recipe(ScaleMode::fixed_width, -5), 0, P(1, 1)},
      {4000, 3000, recipe(ScaleMode::long_edge, std::nullopt), 0, P(2048, 1536)},
      {0, 3000, recipe(ScaleMode::fixed_width, 100), 0, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(export_output_size(c.w, c.h, c.r, 0, c.fc), c.want)
        << c.w << "x" << c.h << " mode " << export_records::to_text(c.r.scale_mode);
  // The search goes downwards from the first argument until picture and band fit in 1000 rows. 902
  // rows need a band of 99 and make 1001, so 905 ends at 901. The search is short: from 2000 it
  // does not get as far down as 901 and hands its start back.
  EXPECT_EQ(fit_picture_height(901, 1201, 1000, 0, 0.11f), 901u);
  EXPECT_EQ(fit_picture_height(905, 1201, 1000, 0, 0.11f), 901u) << "the largest that fits";
  EXPECT_EQ(fit_picture_height(2000, 1201, 1000, 0, 0.11f), 2000u) << "none fits: h0";
}

TEST(SharpenTest, FourNeighbourKernelWithClampedStrength) {
  // A 3 × 3 grey picture; the centre's neighbours are 100 above, below and right, 0 on the left.
  const auto picture = [](std::uint8_t centre, std::uint8_t left, std::uint8_t others) {
    // Nine RGB pixels make 27 bytes. Pixel 4 is the centre and pixel 3 its left neighbour, so byte
    // 12 in the checks below is the centre's red.
    std::vector<std::uint8_t> px(27, others);
    std::fill_n(&px[4 * 3], 3, centre);
    std::fill_n(&px[3 * 3], 3, left);
    return px;
  };
  // With k = strength / 100 the result is centre × (1 + 4k) minus k times the four neighbours: 100
  // × 3 − 0.5 × 300 = 150. The next two cases leave the byte range, 750 and −750, and must clamp
  // instead of wrapping. Strengths above 100 act as 100.
  EXPECT_EQ(imaging::sharpen_rgb(picture(100, 0, 100), 3, 3, 50)[12], 150);
  EXPECT_EQ(imaging::sharpen_rgb(picture(250, 0, 0), 3, 3, 50)[12], 255);
  EXPECT_EQ(imaging::sharpen_rgb(picture(10, 200, 200), 3, 3, 100)[12], 0);
  EXPECT_EQ(imaging::sharpen_rgb(picture(100, 0, 90), 3, 3, 150),
            imaging::sharpen_rgb(picture(100, 0, 90), 3, 3, 100));
  EXPECT_EQ(imaging::sharpen_rgb(picture(100, 0, 90), 3, 3, 100)[12], 5 * 100 - 90 * 3);
  // Borders repeat the edge pixel: a flat picture stays flat.
  EXPECT_EQ(imaging::sharpen_rgb(std::vector<std::uint8_t>(27, 77), 3, 3, 100),
            std::vector<std::uint8_t>(27, 77));
}

TEST_F(ScratchTest, ResizeMatchesVipsLanczos3) {
  const std::uint32_t w = 400, h = 300;
  imaging::LoadedImage src{w, h, 4, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &src.px[(std::size_t(y) * w + x) * 4];
      // The wave stays between 7 and 247, so the cast cannot wrap. Together the channels hold
      // smooth waves, a ramp and a harsh pattern, which react differently to a wrong filter.
      p[0] = std::uint8_t(127 + 120 * std::sin(x * 0.11) * std::cos(y * 0.07));
      p[1] = std::uint8_t(x * 255 / w), p[2] = std::uint8_t((x * y) % 256), p[3] = 255;
    }
  write_bytes(dir_ / "src.png", *imaging::encode_png(src));
  run_tool("vips resize " + shell_quoted(dir_ / "src.png") + " " + shell_quoted(dir_ / "vips.png") +
           " 0.37 --kernel lanczos3");
  auto theirs =
      imaging::decode_picture_bytes(read_bytes(dir_ / "vips.png"), imaging::PictureFormat::Png);
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  // The target size is taken from the vips output, so a different rounding of 0.37 × 400 cannot
  // fail a test that is about the filter.
  auto ours = imaging::resize_rgba(src.px, w, h, theirs->width, theirs->height);
  ASSERT_TRUE(ours.ok()) << ours.error();
  // The vips file may come without alpha; four channels on both sides let one index serve both
  // buffers. The decoded picture is moved from here and must not be read afterwards.
  const auto t = imaging::to_rgba(std::move(*theirs));
  double se = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ours->size(); i += 4)
    for (int c = 0; c < 3; ++c, ++n) se += std::pow(double((*ours)[i + c]) - t.px[i + c], 2);
  // 35 dB corresponds to a root mean square error of about 4.5 levels out of 255. Alpha is left
  // out of the sum, as its equal values would flatter the score.
  const double psnr = 10 * std::log10(255.0 * 255.0 / (se / double(n)));
  EXPECT_GT(psnr, 35.0) << t.width << "x" << t.height;

  // The height claims one row more than the buffer holds; the resize must refuse it and not read
  // past the end.
  auto mismatch = imaging::resize_rgba(src.px, w, h + 1, 10, 10);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_THAT(mismatch.error(), StartsWith("Source image error: "));
}

// A JPEG source of w × h on disk.
fs::path jpeg_source(const fs::path& dir, std::uint32_t w, std::uint32_t h,
                     const char* name = "src.jpg") {
  const auto path = dir / name;
  write_bytes(path, *imaging::encode_jpeg(gradient_rgb(w, h), w, h, 92));
  return path;
}

// Shortens the long argument list for exports without metadata. A null adj or t means no edits or
// no change of geometry.
Result<ProcessedExport> export_to(
    const fs::path& src, const fs::path& out, const ExportRecipe& r,
    const gpu::ExportAdjustments* adj = nullptr,
    const export_records::ExportTransforms* t = nullptr,
    const std::optional<export_records::PhotoTexts>& texts = std::nullopt,
    const ExportProgress& progress = {}) {
  return export_photo_file(src, out, r, adj, t, nullptr, progress, std::nullopt, texts,
                           std::nullopt);
}

// Reads the size from the written file's header with an outside tool, to be compared with what the
// exporter reports.
std::pair<int, int> vips_size(const fs::path& p) {
  return {std::stoi(run_tool("vipsheader -f width " + shell_quoted(p))),
          std::stoi(run_tool("vipsheader -f height " + shell_quoted(p)))};
}

TEST_F(ScratchTest, ExportedFilesHaveTheRecipeSizeAndReportTheStages) {
  const auto src = jpeg_source(dir_, 400, 300);
  export_records::PhotoTexts caption;
  caption.caption = export_records::CaptionText{"Légende", {}};
  caption.caption->style.font_size = 0.05f;
  const auto big = jpeg_source(dir_, 4000, 3000, "big.jpg");
  // The expected size is that of the whole file, bands included: the last case has 901 picture
  // rows and 99 caption rows. The fifth case asks for 600 with enlarging forbidden and so stays at
  // 400.
  struct Case {
    fs::path src;
    ExportRecipe r;
    std::optional<export_records::PhotoTexts> texts;
    int w, h;
  } cases[] = {
      {src, recipe(ScaleMode::none, 100), std::nullopt, 400, 300},
      {src, recipe(ScaleMode::fixed_width, 120), std::nullopt, 120, 90},
      {src, recipe(ScaleMode::long_edge, 500), std::nullopt, 400, 300},
      {src, recipe(ScaleMode::fixed_width, 600), std::nullopt, 600, 450},
      {src, recipe(ScaleMode::fixed_width, 600, std::nullopt, true), std::nullopt, 400, 300},
      {src, recipe(ScaleMode::fit_box, 100, 100), std::nullopt, 100, 75},
      {src, recipe(ScaleMode::fixed_width, 0), std::nullopt, 1, 1},
      {big, recipe(ScaleMode::fixed_height, 1000), caption, 1201, 1000},
  };
  int i = 0;
  for (const auto& c : cases) {
    const auto out = dir_ / ("out" + std::to_string(i++) + ".jpg");
    auto r = export_to(c.src, out, c.r, nullptr, nullptr, c.texts);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(vips_size(out), std::make_pair(c.w, c.h)) << out;
    EXPECT_EQ(r->width, std::uint32_t(c.w));
    EXPECT_EQ(r->height, std::uint32_t(c.h));
    EXPECT_EQ(r->size, fs::file_size(out));
    EXPECT_EQ(r->path, out.string());
  }

  std::vector<int> percents;
  std::vector<std::string> stages;
  ::testing::internal::CaptureStdout();
  // The two parent folders do not exist yet, so the export has to create them.
  auto r = export_to(src, dir_ / "new" / "folders" / "p.jpg", recipe(ScaleMode::none, 1), nullptr,
                     nullptr, std::nullopt, [&](std::uint8_t p, const char* s) {
                       percents.push_back(p), stages.push_back(s);
                     });
  // Capturing ends before the assertions, because one that leaves the test early would keep
  // standard output redirected.
  const auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error();
  // The resize stages are reported although this recipe does not scale, so the bar moves through
  // the same steps either way.
  EXPECT_THAT(percents, ElementsAre(2, 30, 40, 50, 60, 70, 75, 85, 90, 100));
  EXPECT_THAT(stages, ElementsAre("Chargement", "Traitement GPU", "Redimensionnement",
                                  "Redimensionnement", "Netteté", "Netteté", "Filigrane",
                                  "Filigrane", "Enregistrement", "Terminé"));
  EXPECT_THAT(out,
              ContainsRegex(
                  "\\[ExportProcessor\\] Image rendue \\(RGBA\\): 400x300 en [0-9.]+(s|ms|µs)\n"));
  EXPECT_THAT(
      out,
      ContainsRegex("\\[ExportProcessor\\] Export avec ajustements terminé en [0-9.]+(s|ms|µs): " +
                    std::to_string(r->size) + " bytes\n"));
  // ImageMagick estimates the quality from the file's quantisation tables. Sampling factors of 1x1
  // for all three components mean that colour is stored at full resolution.
  const auto verbose = run_tool("identify -verbose " + shell_quoted(r->path));
  EXPECT_THAT(verbose, HasSubstr("Quality: 85"));
  EXPECT_THAT(verbose, HasSubstr("sampling-factor: 1x1,1x1,1x1"));
}

// A JPEG that the recipe shrinks decodes at a DCT reduction; its picture must match the one
// from a full decode (a ".jpe" name takes the full road) in size, place and tone.
TEST_F(ScratchTest, AReducedDecodeGivesThePictureOfAFullOne) {
  const std::uint32_t w = 2401, h = 1799;  // reduced sizes end in a part of a pixel
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &rgb[(std::size_t(y) * w + x) * 3];
      // Red varies across and green down the picture, so a shift in either direction lowers the
      // score. The waves are slow enough to survive JPEG coding and the reduction.
      p[0] = std::uint8_t(127 + 110 * std::sin(x * 0.05));
      p[1] = std::uint8_t(127 + 110 * std::cos(y * 0.043));
      p[2] = std::uint8_t(x * 255 / w);
    }
  write_bytes(dir_ / "a.jpg", *imaging::encode_jpeg(rgb, w, h, 95));
  // Both names hold the same bytes, so any difference in the results comes from the way they are
  // decoded.
  fs::copy_file(dir_ / "a.jpg", dir_ / "a.jpe");
  export_records::ExportTransforms turned;  // an original on its side, EXIF orientation 6
  turned.source_is_raw = true;
  turned.exif_orientation = 6;
  // The decoder's reduction must leave at least the pixels that the resize needs: 3/8 of 2401 is
  // about 900 for a target of 600, but too little for 1037, which takes 4/8. In the last case the
  // sides are swapped first, so the long edge is the height and the result is 450 × 600.
  struct Case {
    ExportRecipe r;
    const export_records::ExportTransforms* t;
    int ow, oh;
    const char* rendered;
  } cases[] = {
      {recipe(ScaleMode::long_edge, 600), nullptr, 600, 450, "2401x1799"},      // 3/8 with room
      {recipe(ScaleMode::fixed_height, 777), nullptr, 1037, 777, "2401x1799"},  // 4/8
      {recipe(ScaleMode::long_edge, 600), &turned, 450, 600, "1799x2401"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto reduced = export_to(dir_ / "a.jpg", dir_ / "reduced.jpg", c.r, nullptr, c.t);
    const auto said = ::testing::internal::GetCapturedStdout();
    auto full = export_to(dir_ / "a.jpe", dir_ / "full.jpg", c.r, nullptr, c.t);
    ASSERT_TRUE(reduced.ok() && full.ok());
    EXPECT_EQ(std::pair(reduced->width, reduced->height),
              std::pair(std::uint32_t(c.ow), std::uint32_t(c.oh)));
    EXPECT_EQ(std::pair(full->width, full->height), std::pair(reduced->width, reduced->height));
    // The console reports the size of the picture before it is resized, as for a full decode.
    EXPECT_THAT(said, HasSubstr(std::string("Image rendue (RGBA): ") + c.rendered + " en "));
    auto a = imaging::decode_picture_bytes(read_bytes(dir_ / "reduced.jpg"),
                                           imaging::PictureFormat::Jpeg);
    auto b =
        imaging::decode_picture_bytes(read_bytes(dir_ / "full.jpg"), imaging::PictureFormat::Jpeg);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->px.size(), b->px.size());
    // 36 dB is an error of about 4 levels. Identical pictures make the sum 0 and the ratio
    // infinite, so the upper bound below fails if both files were decoded the same way.
    double se = 0;
    for (std::size_t i = 0; i < a->px.size(); ++i) se += std::pow(double(a->px[i]) - b->px[i], 2);
    const double psnr = 10 * std::log10(255.0 * 255.0 / (se / double(a->px.size())));
    EXPECT_GT(psnr, 36.0) << c.ow << "x" << c.oh;
    // Not the same bytes: the shortcut was taken.
    EXPECT_LT(psnr, 200.0);
  }
}

TEST_F(ScratchTest, SidesAboveTheJpegLimitAreRefusedBeforeTheirBufferIsMade) {
  const auto src = jpeg_source(dir_, 400, 300);
  // A width of 70000 at 4:3 gives 52500 rows, about 14.7 GB as RGBA. The refusal therefore has to
  // come from the computed size, before memory is asked for.
  auto wide = export_to(src, dir_ / "wide.jpg", recipe(ScaleMode::fixed_width, 70000));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error(),
            "Taille d'export trop grande : 70000x52500 (65535 pixels au plus par côté)");
  export_records::ExportTransforms t;
  // 2147483648 is 2 to the power of 31: exact as a float but one too large for a signed 32-bit
  // integer. The message must show it unharmed. No scaling is asked for, so this checks the padded
  // crop's own size.
  t.crop = export_records::ExportCropRect{-10, -10, 2147483648.0f, 100, 0, true};
  auto padded = export_to(src, dir_ / "padded.jpg", recipe(ScaleMode::none, 1), nullptr, &t);
  ASSERT_FALSE(padded.ok());
  EXPECT_EQ(padded.error(),
            "Taille d'export trop grande : 2147483648x100 (65535 pixels au plus par côté)");
  EXPECT_FALSE(fs::exists(dir_ / "wide.jpg"));
}

TEST_F(ScratchTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  const auto src = jpeg_source(dir_, 64, 48);
  const auto out = dir_ / "kept.jpg";
  write_bytes(out, {'o', 'l', 'd'});
  // The file size limit holds for a whole process, so it is set in a child. The source and the old
  // file are written before that, while writing still works.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process. Once ignored, the write fails with error 27 and the
    // export can return it.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    auto r = export_to(src, out, recipe(ScaleMode::none, 1));
    // Leaves without running exit handlers inherited from the test program; the exit code carries
    // the verdict to the parent.
    std::_Exit(!r.ok() && r.error() == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so both conditions are needed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the export failed with the system's text";
  EXPECT_EQ(read_bytes(out), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
  std::vector<std::string> names;
  // The directory is listed in full because a leftover temporary file could have any name.
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, UnorderedElementsAre("src.jpg", "kept.jpg"));
}

TEST_F(ScratchTest, MetadataFollowsIncludeMetadataAndNeverCarriesGps) {
  const auto src = jpeg_source(dir_, 64, 48);
  imaging::ExportContext ctx;
  imaging::ExifData e;
  e.make = "Zelvio";
  // The latitude is there so that its absence from both files proves something.
  e.gps_latitude = 48.8;
  ctx.exif = e;
  ctx.practice_name = "Cabinet";
  auto r = recipe(ScaleMode::none, 1);
  for (bool include : {true, false}) {
    r.include_metadata = include;
    const auto out = dir_ / (include ? "with.jpg" : "without.jpg");
    // Called directly because export_to passes no metadata context.
    auto done = export_photo_file(src, out, r, nullptr, nullptr, nullptr, {}, ctx, std::nullopt,
                                  std::nullopt);
    ASSERT_TRUE(done.ok()) << done.error();
    const auto tags = exiftool_tags(out);
    // Orientation is written even without metadata. The fallback of 0 makes a missing tag fail the
    // check.
    EXPECT_EQ(tags.value("IFD0:Orientation", 0), 1);
    EXPECT_EQ(tags.contains("IFD0:Make"), include);
    EXPECT_EQ(tags.contains("IFD0:Copyright"), include);
    for (const auto& [k, _] : tags.items()) EXPECT_THAT(k, Not(StartsWith("GPS")));
  }
}

TEST_F(ScratchTest, HeifWithTheSimulatedMissingCodecFailsWithTheCodecMessage) {
  // These three bytes are no HEIF picture, so the expected text shows that the codec is checked
  // before the content is blamed. The upper-case extension must be recognised too.
  write_bytes(dir_ / "photo.HEIC", {1, 2, 3});
  ::setenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING", "", 1);
  auto r = render_export_image(dir_ / "photo.HEIC", nullptr, nullptr, nullptr);
  ::unsetenv("ZELVIO_SIMULATE_HEIF_CODEC_MISSING");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("Le codec HEIF/HEVC n'est pas installé sur ce poste."));
}

// Geometry on a decoded 40 × 30 picture whose columns are numbered in red.
imaging::RgbaImage columns(std::uint32_t w = 40, std::uint32_t h = 30) {
  // Red holds the source column and green the source row, so any output pixel tells where it came
  // from. Sides above 256 would make the numbers repeat.
  imaging::RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 200)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img.rgba[(std::size_t(y) * w + x) * 4] = std::uint8_t(x),
                                          img.rgba[(std::size_t(y) * w + x) * 4 + 1] =
                                              std::uint8_t(y);
  return img;
}

// The rotation is rounded to the nearest quarter, 44 to none and 46 to one, and added to the
// quarter turns. Three turns with −270 cancel out: the picture stays and nothing is printed.
TEST(TransformsTest, QuarterTurnsRoundToMultiplesOfNinety) {
  struct Case {
    int turns;
    double rotation;
    std::uint32_t w, h;
    const char* line;
  } cases[] = {{0, 44, 40, 30, nullptr},
               {0, 46, 30, 40, "Rotation 90° appliquée: 90°"},
               {3, -270, 40, 30, nullptr},
               {1, 0, 30, 40, "Rotation 90° appliquée: 90°"},
               {2, 0, 40, 30, "Rotation 90° appliquée: 180°"},
               {-1, 0, 30, 40, "Rotation 90° appliquée: -90°"}};
  for (const auto& c : cases) {
    export_records::ExportTransforms t;
    t.orientation_quarter_turns = c.turns;
    t.rotation = c.rotation;
    ::testing::internal::CaptureStdout();
    auto r = apply_export_transforms(columns(), t);
    const auto out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->width, c.w) << c.turns << " " << c.rotation;
    EXPECT_EQ(r->height, c.h);
    if (c.line)
      EXPECT_EQ(out, std::string("[ExportProcessor] ") + c.line + "\n");
    else
      EXPECT_EQ(out, "");
  }
  // Clockwise: the top-left pixel goes to the top-right corner.
  export_records::ExportTransforms cw;
  cw.orientation_quarter_turns = 1;
  auto turned = *apply_export_transforms(columns(), cw);
  // The turned picture is 30 wide, so index 29 of the first row is its top-right corner.
  EXPECT_EQ(turned.rgba[(29) * 4 + 0], 0);
  EXPECT_EQ(turned.rgba[(29) * 4 + 1], 0);
  EXPECT_EQ(turned.rgba[0 + 1], 29) << "the bottom-left pixel comes to the top-left";
}

TEST(TransformsTest, CropsStraighteningFlipsAndTheirLines) {
  export_records::ExportTransforms t;
  // The fields are x, y, width, height, angle and padding. Without padding the crop is cut at the
  // picture's edge: 50 rows from row 5 of 30 leave 25. An angle of 0.05 is too small to
  // straighten, as the printed lines show.
  t.crop = export_records::ExportCropRect{10, 5, 20, 50, 0.05, false};
  t.flip_h = true;
  ::testing::internal::CaptureStdout();
  auto r = *apply_export_transforms(columns(), t);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[ExportProcessor] Crop appliqué: 20x25\n[ExportProcessor] Flip horizontal appliqué\n");
  EXPECT_EQ(r.width, 20u);
  EXPECT_EQ(r.height, 25u);
  // The crop covers columns 10 to 29, so mirroring puts 29 first. Flipping before cropping would
  // give another part of the picture.
  EXPECT_EQ(r.rgba[0], 29) << "cropped at 10, then mirrored";
  EXPECT_EQ(r.rgba[1], 5);

  t = {};
  t.crop = export_records::ExportCropRect{40, 0, 10, 10, 0, false};
  EXPECT_EQ(apply_export_transforms(columns(), t)->width, 40u)
      << "a crop beyond the right edge crops nothing";

  // Straightening comes before the crop and enlarges the canvas to hold the turned corners, from
  // 40 × 30 to 41 × 31; the crop is then taken from that canvas.
  t.crop = export_records::ExportCropRect{2, 2, 20, 20, 0.2, false};
  ::testing::internal::CaptureStdout();
  r = *apply_export_transforms(columns(), t);
  EXPECT_THAT(
      ::testing::internal::GetCapturedStdout(),
      MatchesRegex("\\[ExportProcessor\\] Rotation fine appliquée: 0.2° \\(40x30 -> 41x31\\)\n"
                   "\\[ExportProcessor\\] Crop \\(après rotation fine\\) appliqué: 20x20\n"));

  // With padding the crop may start outside: columns 0 to 99 are filler and the photo begins at
  // 100.
  t.crop = export_records::ExportCropRect{-100, 0, 140, 30, 0, true};
  ::testing::internal::CaptureStdout();
  r = *apply_export_transforms(columns(), t);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[ExportProcessor] Crop comblé appliqué: 140x30 @ (-100, 0)\n");
  EXPECT_EQ(r.rgba[99 * 4 + 3], 0) << "padding is transparent until the render restores it";
  EXPECT_EQ(r.rgba[100 * 4 + 3], 200);

  // 10 × 10 RGBA needs 400 bytes. One byte less is refused even though no transform is requested.
  auto short_buffer =
      apply_export_transforms(imaging::RgbaImage{10, 10, std::vector<std::uint8_t>(399)}, {});
  ASSERT_FALSE(short_buffer.ok());
  EXPECT_EQ(short_buffer.error(), "Failed to create image buffer for transforms");
}

TEST(GpuRuleTest, OnlyEffectiveEditsNeedTheGpu) {
  gpu::ExportAdjustments a;
  EXPECT_FALSE(export_needs_gpu(a, 0));
  // Sizes of grain and vignette have no effect while their amounts are zero, and an exposure of
  // 0.001 counts as none. An edit list with just these must not start the GPU.
  a.grain_size = 40;
  a.vignette_size = 30;
  a.exposure = 0.001f;
  EXPECT_FALSE(export_needs_gpu(a, 0));
  EXPECT_TRUE(export_needs_gpu(a, 1)) << "a kept mask";
  // Each check sets one edit on a fresh record, so a true answer can come from that edit alone.
  const auto with = [](auto set) {
    gpu::ExportAdjustments b;
    set(b);
    return export_needs_gpu(b, 0);
  };
  EXPECT_TRUE(with([](auto& b) { b.exposure = 0.002f; }));
  EXPECT_TRUE(with([](auto& b) { b.grain_amount = -1; }));
  // Presence is judged differently per field: a legacy HSL block counts even when empty, whereas a
  // tone list needs a nonzero value and levels need an enabled channel.
  EXPECT_TRUE(with([](auto& b) { b.hsl = gpu::LegacyHsl{}; }));
  EXPECT_TRUE(with([](auto& b) { b.tone = json::array({0.5, 0, 0, 0}); }));
  EXPECT_FALSE(with([](auto& b) { b.tone = json::array({0, 0, 0, 0}); }));
  EXPECT_FALSE(with([](auto& b) { b.levels = gpu::FrontendLevels{}; }));
  EXPECT_TRUE(with([](auto& b) {
    b.levels = gpu::FrontendLevels{};
    b.levels->blue.enabled = true;
  }));
}

TEST(GpuBlockTest, GlobalTableAndLegacyCurves) {
  gpu::ExportAdjustments a;
  // The export's units are not those of the GPU block: 0.8 becomes an exposure of 1, a white point
  // of 30 becomes 1 and a grain size of 25 becomes 0.5. Fields left unset here still need values,
  // such as 1 for the colour grading blend.
  a.exposure = 0.8f;
  a.white_point = 30;
  a.vignette_size = 0;
  a.grain_size = 25;
  const auto g = export_global_adjustments(a);
  EXPECT_FLOAT_EQ(g.exposure, 1.0f);
  EXPECT_FLOAT_EQ(g.whites, 1.0f);
  EXPECT_FLOAT_EQ(g.vignette_midpoint, 0.5f);
  EXPECT_FLOAT_EQ(g.grain_size, 0.5f);
  EXPECT_FLOAT_EQ(g.color_grading_blending, 1.0f);
  EXPECT_FLOAT_EQ(g.negative_green_balance, 1.0f);
  // Without a curve the block gets two points ending at 255 and not an empty list.
  EXPECT_EQ(g.luma_curve_count, 2u);
  EXPECT_FLOAT_EQ(g.luma_curve[1].x, 255);
  // Of 20 points the first 16 are kept. Point 15 still has y = 30, so the tail is cut off and the
  // curve is not resampled.
  std::vector<gpu::CurvePoint> many(20);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {float(i), float(2 * i)};
  const auto packed = pack_legacy_curve(&many);
  EXPECT_EQ(packed.count, 16u);
  EXPECT_FLOAT_EQ(packed.points[15].y, 30);
  EXPECT_EQ(pack_legacy_curve(nullptr).count, 2u);
}

// The GPU pass on the software device.
class GpuExportTest : public ScratchTest {
 protected:
  void SetUp() override {
    // The base class goes first because it prepares the scratch directory; a skip here keeps the
    // test body from running.
    ScratchTest::SetUp();
    if (!gpu::gpu_context()) GTEST_SKIP() << "no Vulkan device";
  }
};

TEST_F(GpuExportTest, AnExposureEditIsBrighterAtTheSameSizeAndPaddingStaysBlack) {
  const auto src = jpeg_source(dir_, 120, 80);
  gpu::ExportAdjustments a;
  a.exposure = 1.0f;
  a.brightness = 40;
  export_records::ExportTransforms t;
  // Starting 10 pixels left of the 120-pixel photo gives a width of 130, with padding in columns 0
  // to 9.
  t.crop = export_records::ExportCropRect{-10, 0, 130, 80, 0, true};
  auto plain = render_export_image(src, nullptr, &t, nullptr);
  auto edited = render_export_image(src, &a, &t, nullptr);
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_TRUE(edited.ok()) << edited.error();
  ASSERT_EQ(edited->width, 130u);
  ASSERT_EQ(edited->height, 80u);
  double sum_plain = 0, sum_edited = 0;
  for (std::uint32_t y = 0; y < 80; ++y)
    for (std::uint32_t x = 0; x < 130; ++x) {
      const std::size_t i = (std::size_t(y) * 130 + x) * 4;
      if (x < 10) {
        // The transforms leave padding transparent; after the render it must be opaque black, and
        // the brightening must not lift it.
        for (int c = 0; c < 3; ++c) ASSERT_EQ(edited->rgba[i + c], 0) << x << "," << y;
        ASSERT_EQ(edited->rgba[i + 3], 255);
        continue;
      }
      sum_plain += plain->rgba[i + 1];
      sum_edited += edited->rgba[i + 1];
    }
  // Comparing sums with a 20 % margin avoids depending on a device's exact rounding.
  EXPECT_GT(sum_edited, sum_plain * 1.2);
}

// A mask of a single dab; position and radius are fractions of the picture, so x = 0.15 is column
// 24 of 160.
gpu::LocalMask brush(float x, float y, float r) {
  gpu::LocalMask m;
  m.kind = gpu::MaskKind::brush;
  m.strokes.push_back(gpu::BrushStroke{false, r, 1.0f, {x, y}, 0});
  return m;
}

TEST_F(GpuExportTest, MasksActOnlyWhereTheyArePaintedAndHealSpotsRepairInSourceGeometry) {
  const std::uint32_t w = 160, h = 80;
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 100);
  for (std::uint32_t y = 35; y < 45; ++y)
    for (std::uint32_t x = 75; x < 85; ++x) std::fill_n(&rgb[(std::size_t(y) * w + x) * 3], 3, 10);
  // PNG keeps the flat 100 exact, where JPEG would add ripples around the dark square.
  const auto src = dir_ / "flat.png";
  write_bytes(src, *imaging::encode_png(imaging::LoadedImage{w, h, 3, rgb}));
  gpu::ExportAdjustments a;
  a.healing.push_back(gpu::HealSpot{0.5f, 0.5f, 0.1f, 0.5f, 0.15f});
  auto healed = render_export_image(src, &a, nullptr, nullptr);
  ASSERT_TRUE(healed.ok()) << healed.error();
  EXPECT_NEAR(healed->rgba[(std::size_t(40) * w + 80) * 4], 100, 3) << "the dark spot is repaired";

  a.healing.clear();
  // The empty mask sits in the middle on purpose: if it is dropped, each remaining raster must
  // still be paired with its own adjustments.
  a.masks = {brush(0.15f, 0.5f, 0.1f), gpu::LocalMask{}, brush(0.85f, 0.5f, 0.1f)};
  a.masks[0].adjustments.exposure = 1.5f;
  a.masks[2].adjustments.brightness = -60;  // the empty mask between them has no effect
  export_records::ExportTransforms flip;
  // The dabs at columns 24 and 136 change places, so the darkened one is expected on the left.
  flip.flip_h = true;  // the rasters follow the picture's geometry
  auto masked = render_export_image(src, &a, &flip, nullptr);
  ASSERT_TRUE(masked.ok()) << masked.error();
  const auto at = [&](std::uint32_t x) { return int(masked->rgba[(std::size_t(40) * w + x) * 4]); };
  EXPECT_LT(at(24), 90) << "the second mask, mirrored to the left";
  EXPECT_GT(at(136), 110) << "the first mask, mirrored to the right";
  EXPECT_NEAR(at(60), 100, 3) << "no mask in between";
}

}  // namespace
}  // namespace zv::export_processor
