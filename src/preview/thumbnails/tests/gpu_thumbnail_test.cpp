// Thumbnails rendered on the software GPU device from proxies that ImageMagick writes; sizes and
// JPEG form read back with identify.
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "gpu_test_support.h"
#include "run_tool.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"

// The software Vulkan driver keeps a few allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace zv::preview {

using gpu::FrontendAdjustments;
using gpu::gpu_context;
using gpu::GpuState;
namespace {

namespace fs = std::filesystem;

using testing::run_tool;

// Runs generate_gpu_thumbnail end to end: a proxy JPEG is written by the outside tool, rendered,
// saved, then measured from the saved bytes. Each test has its own directory and its own GpuState,
// because the framework builds a new fixture object per test; calls inside one test share that
// state. Without a GPU context the tests are skipped, not failed.
class GpuThumbnail : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gpu_context()) GTEST_SKIP() << "no GPU context";
    // The process id and the test name keep runs that go on side by side from writing to, or
    // deleting, each other's files.
    dir_ = fs::temp_directory_path() /
           ("zv-gputhumb-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a skip in SetUp this still runs, with dir_ not yet set.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The file is named by its size alone, so a second call with the same size in one test
  // overwrites the first. The fill reaches the shell unquoted and must be a single word; a #
  // inside a word does not start a shell comment.
  std::string proxy(std::uint32_t w, std::uint32_t h,
                    const char* fill = "gradient:#3060c0-#f0d040") {
    const std::string path =
        (dir_ / (std::to_string(w) + "x" + std::to_string(h) + ".jpg")).string();
    run_tool(std::string(ZELVIO_CONVERT) + " -size " + std::to_string(w) + "x" + std::to_string(h) +
             " " + fill + " -quality 92 " + path);
    return path;
  }
  std::string save(const std::vector<std::uint8_t>& jpeg) {
    const std::string path = (dir_ / ("out" + std::to_string(++n_) + ".jpg")).string();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_TRUE(imaging::write_file_bytes(path, jpeg));
    return path;
  }
  std::string identify(const std::string& format, const std::string& path) {
    // The single quotes keep the shell away from the % and brackets of the format, so a format
    // must not contain one itself.
    return run_tool(std::string(ZELVIO_IDENTIFY) + " -format '" + format + "' " + path);
  }
  GpuState gpu_;
  fs::path dir_;
  int n_ = 0;
};

TEST_F(GpuThumbnail, SizesFollowTheLongerSide) {
  struct Case {
    std::uint32_t w, h;
    double rotation;
    std::uint32_t thumb;
    const char* size;
    const char* pre_gpu;  // the downscale line, or "" when there is none
  };
  // A thumb of 800 from 400 × 300 is an enlargement. For 3000 × 2000 and 400, the shorter side is
  // 400 · 2000 / 3000 = 266.67, expected as 266, and the intermediate size is twice the thumb, 800
  // × 533. With the quarter turn that size reads 533x800, so the turn comes before the downscale.
  for (const Case& c :
       {Case{400, 300, 0, 800, "800 600", ""}, Case{400, 300, 0, 200, "200 150", ""},
        Case{300, 300, 0, 256, "256 256", ""}, Case{3000, 2000, 0, 400, "400 266", "800x533"},
        Case{3000, 2000, 90, 400, "266 400", "533x800"}}) {
    // Made anew for each case, so the counts below cover a single call.
    log::LogCapture logs;
    auto jpeg = generate_gpu_thumbnail(proxy(c.w, c.h), FrontendAdjustments{}, std::nullopt, gpu_,
                                       c.rotation, c.thumb, false, false);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(identify("%w %h", save(jpeg.value())), c.size) << c.w << "x" << c.h;
    // An empty pre_gpu starts with the terminating zero, which makes the expected count 0.
    EXPECT_EQ(logs.count("[GPU Thumbnail] Pre-GPU downscale: "), *c.pre_gpu ? 1 : 0);
    if (*c.pre_gpu) {
      EXPECT_EQ(logs.count(std::string("Pre-GPU downscale: ") + c.pre_gpu), 1);
    }
    EXPECT_EQ(logs.count("[GPU Thumbnail] Thumbnail généré en "), 1);
  }
  EXPECT_TRUE(gpu_.inner.lock_ignoring_poison()->get()) << "the processor stays in the state";
}

TEST_F(GpuThumbnail, BaselineQuality85WithoutChromaSubsampling) {
  auto jpeg = generate_gpu_thumbnail(proxy(320, 200), FrontendAdjustments{}, std::nullopt, gpu_, 0,
                                     160, false, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const std::string path = save(jpeg.value());
  EXPECT_EQ(identify("%[interlace] %Q %[jpeg:sampling-factor]", path), "None 85 1x1,1x1,1x1");
  // Baseline: a start-of-frame 0 marker, no progressive one.
  const auto& b = jpeg.value();
  bool sof0 = false, sof2 = false;
  // Written as i + 1 < size so that an empty vector ends the loop at once instead of wrapping
  // below zero.
  for (std::size_t i = 0; i + 1 < b.size(); ++i) {
    if (b[i] != 0xFF) continue;
    sof0 |= b[i + 1] == 0xC0;
    sof2 |= b[i + 1] == 0xC2;
    // 0xDA opens the scan: the frame header lies before it, and what follows is compressed data.
    if (b[i + 1] == 0xDA) break;
  }
  EXPECT_TRUE(sof0);
  EXPECT_FALSE(sof2);
}

TEST_F(GpuThumbnail, PaddedCropStaysBlackOutsideThePhoto) {
  FrontendAdjustments brighter;
  brighter.exposure = 1.5f;
  brighter.vignette_intensity = -40;
  // The crop starts 50 pixels left of a 200 pixel wide photo and is 300 wide, so the photo fills
  // columns 50 to 249 of the result. The thumb size of 300 keeps the scale at 1, which lets the
  // columns below be read directly.
  const geometry_model::CropData crop{-50, 0, 300, 100, 0, true};
  auto jpeg = generate_gpu_thumbnail(proxy(200, 100, "xc:#808080"), brighter, crop, gpu_, 0, 300,
                                     false, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  auto img = imaging::decode_jpeg_rgb(save(jpeg.value()));
  ASSERT_TRUE(img);
  ASSERT_EQ(img.value().width, 300u);
  auto at = [&](std::uint32_t x, std::uint32_t y) {
    // Green channel of an RGB row 300 pixels wide.
    return int(img.value().rgb[(std::size_t(y) * 300 + x) * 3 + 1]);
  };
  EXPECT_LE(at(10, 50), 6);     // left of the photo
  EXPECT_LE(at(290, 50), 6);    // right of it
  // The source grey is 128, so 140 is reached only if the exposure was applied.
  EXPECT_GE(at(150, 50), 140);  // the photo itself, brightened
}

TEST_F(GpuThumbnail, MissingProxy) {
  auto r = generate_gpu_thumbnail((dir_ / "none.jpg").string(), FrontendAdjustments{}, std::nullopt,
                                  gpu_, 0, 100, false, false);
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().rfind("Erreur chargement proxy: ", 0), 0u) << r.error();
  EXPECT_FALSE(gpu_.inner.lock_ignoring_poison()->get()) << "no GPU work for a missing proxy";
}

}  // namespace
}  // namespace zv::preview
