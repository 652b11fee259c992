/*
 * Checks the conversion of floats and bytes to half precision, the scaling of blur radii,
 * whole-frame renders through process(), and the pair of blur passes run by itself. The conversion
 * and radius tests need no GPU. The render tests hand pixels and an adjustments block to the
 * fixture's processor, then compare the returned pixels, histogram, log lines or mapped parameter
 * buffers with values worked out on the CPU. The blur fixture goes around process(): it uploads
 * halves, runs the two passes and copies the result back, and a CPU version of the same filter
 * supplies the expected picture for the larger frames.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "full_frame.h"
#include "gpu_internal.h"
#include "gpu_test_support.h"
#include "half_float.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {
namespace {

using detail::float_to_half_soft;
using detail::half_to_float;
using log::LogCapture;

// ---- half precision

TEST(HalfFloatTest, RoundsToNearestTiesToEven) {
  struct Case {
    float in;
    std::uint16_t bits;
  };
  // A half has 10 fraction bits and an exponent biased by 15. 1/255 is 1.00392 * 2^-8, so the
  // exponent field is 7 (0x1c00); 0.00392 * 1024 = 4.02 rounds to 4, which gives 0x1c04.
  const Case cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f / 255.0f, 0x1c04},
      {128.0f / 255.0f, 0x3804},
      {0.5f, 0x3800},
      {1.0f, 0x3c00},
      {1.0f + 0x1p-11f, 0x3c00},      // halfway, even neighbour below
      {1.0f + 3 * 0x1p-11f, 0x3c02},  // halfway, even neighbour above
      {0x1p-14f, 0x0400},             // smallest normal
      {0x1p-25f, 0x0000},             // halfway to the smallest subnormal
      {3 * 0x1p-25f, 0x0002},         // subnormal tie
      {65504.0f, 0x7bff},
      {65519.0f, 0x7bff},
      {65520.0f, 0x7c00},  // halfway to 2^16: rounds to infinity
      {INFINITY, 0x7c00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(float_to_half_soft(c.in), c.bits);
    // The bulk conversion has to give the same bits as the portable one, or renders would depend
    // on the CPU they run on.
    std::uint16_t bulk = 0;
    detail::floats_to_half(&c.in, &bulk, 1);  // F16C when the machine has it
    EXPECT_EQ(bulk, c.bits);
  }
  // Every byte survives the trip through the input texture.
  std::vector<std::uint8_t> bytes(256);
  for (int b = 0; b < 256; ++b) bytes[b] = static_cast<std::uint8_t>(b);
  const auto halves = detail::bytes_to_half(bytes);
  // Just below 1 a half is off by at most 2^-12, or 0.06 of a byte step, so rounding finds the
  // byte again. Byte 128 is stored as 0x3804 = 0.50195, and times 255 that is 127.998.
  for (int b = 0; b < 256; ++b)
    EXPECT_EQ(std::lround(half_to_float(halves[b]) * 255.0f), b) << "byte " << b;
}

TEST(HalfFloatTest, SoftwareMatchesTheHardwareConversion) {
  if (!detail::cpu_has_f16c()) GTEST_SKIP() << "no F16C on this CPU";
  std::vector<float> in;
  std::uint32_t s = 987654321;
  // With this multiplier and an odd increment the generator runs through all 2^32 states before it
  // repeats, so the million samples are distinct bit patterns.
  for (int i = 0; i < 1 << 20; ++i) {
    s = s * 1664525u + 1013904223u;
    in.push_back(std::bit_cast<float>(s));  // every exponent, subnormals, NaNs
  }
  std::vector<std::uint16_t> hw(in.size());
  detail::floats_to_half(in.data(), hw.data(), in.size());
  std::size_t mismatches = 0;
  // The halves are compared as integers, so the bits of a NaN must agree too. The counter moves
  // only on a mismatch: the first four are printed, and the rest just add to the total.
  for (std::size_t i = 0; i < in.size(); ++i)
    if (float_to_half_soft(in[i]) != hw[i] && ++mismatches < 5)
      ADD_FAILURE() << std::hex << std::bit_cast<std::uint32_t>(in[i]) << " soft "
                    << float_to_half_soft(in[i]) << " hw " << hw[i];
  EXPECT_EQ(mismatches, 0u);
}

TEST(HalfFloatTest, ParallelConversionEqualsSerial) {
  std::vector<std::uint8_t> bytes(std::size_t{1000} * 600 * 4);
  std::uint32_t s = 42;
  for (auto& b : bytes) {
    s = s * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat after short cycles.
    b = static_cast<std::uint8_t>(s >> 24);
  }
  const auto serial = detail::bytes_to_half(bytes, 1);
  EXPECT_EQ(detail::bytes_to_half(bytes, 8), serial);
  EXPECT_EQ(detail::bytes_to_half(bytes, 7), serial);  // uneven chunks, one left over

  // The share is cut to a whole number and then raised to a multiple of four values, so that no
  // pixel is split between threads. 1048580 / 8 = 131072.5 becomes 131072, and 8 * 131072 leaves 4
  // values over.
  EXPECT_EQ(detail::half_conversion_chunk(2400000, 8), 300000u);
  EXPECT_EQ(detail::half_conversion_chunk(2400000, 7), 342860u);  // 342857 up to whole pixels
  EXPECT_EQ(detail::half_conversion_chunk(1048580, 8), 131072u);  // a ninth chunk of 4 values
  // The thread count depends on the machine, so only its range can be tested.
  const unsigned threads = detail::half_conversion_threads();
  EXPECT_GE(threads, 1u);
  EXPECT_LE(threads, 8u);
}

TEST(BlurRadiusTest, ScalesWithTheShortSide) {
  // The radius is the base times the scale, rounded up: 40 * 3.7037 = 148.15 gives 149, where
  // rounding to nearest would give 148.
  const float big = 4000.0f / 1080.0f, hd = 1.0f;
  EXPECT_EQ(detail::blur_radius(2, big), 8u);
  EXPECT_EQ(detail::blur_radius(8, big), 30u);
  EXPECT_EQ(detail::blur_radius(40, big), 149u);
  EXPECT_EQ(detail::blur_radius(2, hd), 2u);
  EXPECT_EQ(detail::blur_radius(40, hd), 40u);
  EXPECT_EQ(detail::blur_radius(2, 3.0f / 1080.0f), 1u);  // never below one pixel
  // Converting a float beyond the range of a 32-bit integer is undefined in C++, so the result has
  // to be held at the largest value before the cast.
  EXPECT_EQ(detail::blur_radius(40, 1e30f), 0xffffffffu);
}

// ---- renders

struct EnvGuard {
  // Tied to a scope so that the limit is lifted even when a failed ASSERT leaves the test early;
  // otherwise later renders would run under it.
  explicit EnvGuard(const char* value) { ::setenv("ZELVIO_GPU_TEST_MEMORY_LIMIT", value, 1); }
  // Leaves the variable unset, whatever it held before, so an inner guard would also end the limit
  // of an outer one.
  ~EnvGuard() { ::unsetenv("ZELVIO_GPU_TEST_MEMORY_LIMIT"); }
};

// Repeatable bytes: the same seed gives the same picture. Seed 7 steps to 1025555898, whose top
// byte makes the first value 61.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed, int channels = 4) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // With four channels the alpha byte is fixed at 255, so the picture is opaque. The generator
    // still steps for that byte. With three channels no byte is special.
    v[i] = (channels == 4 && i % 4 == 3) ? 255 : static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

// What an unedited photo renders with: the output should match the input.
AllAdjustments neutral_block() { return build_all_adjustments(FrontendAdjustments{}); }

void expect_close_bytes(const std::vector<std::uint8_t>& got,
                        const std::vector<std::uint8_t>& want) {
  // ASSERT returns from this helper only, and the calling test goes on. It is needed here because
  // the loop below indexes both vectors with the size of one.
  ASSERT_EQ(got.size(), want.size());
  // Counts the bytes that differ by more than one step and prints the first four, so a broken
  // render does not flood the output.
  std::size_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::abs(int(got[i]) - int(want[i])) > 1 && ++bad < 5)
      ADD_FAILURE() << "byte " << i << ": " << int(got[i]) << " vs " << int(want[i]);
  EXPECT_EQ(bad, 0u);
}

// The histogram of RGBA bytes as the shader counts it. A luma a hair from a bin boundary may land
// on either side, depending on how the device rounds the weighted sum; `luma_slack[i]` counts
// the pixels that may have gone to bin i instead of the one counted.
struct CpuCount {
  GpuHistogram h;
  std::array<std::uint32_t, 256> luma_slack{};
};

// Visits x and y in steps of `stride` from 0, so a side of 2001 at stride 2 gives 1001 samples,
// the last one in column 2000.
CpuCount count_on_cpu(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h,
                      std::uint32_t stride) {
  CpuCount out;
  for (std::uint32_t y = 0; y < h; y += stride)
    for (std::uint32_t x = 0; x < w; x += stride) {
      const std::uint8_t* p = &rgba[(std::size_t{y} * w + x) * 4];
      const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
      // Adding 0.5 before the floor rounds to the nearest bin. The weights add up to 1, so white
      // gives 255.5 and bin 255, and the index stays within the array.
      const float v = (r * 0.2126f + g * 0.7152f + b * 0.0722f) * 255.0f + 0.5f;
      const auto bin = static_cast<std::uint32_t>(std::floor(v));
      ++out.h.luma[bin];
      // v = 100.0004 is counted in bin 100 but may land in 99 on the device; v = 99.9995 is
      // counted in 99 but may land in 100. Slack is noted for the bin the pixel might have moved
      // to.
      const float frac = v - std::floor(v);
      if (frac < 1e-3f && bin > 0) ++out.luma_slack[bin - 1];
      if (frac > 1 - 1e-3f && bin < 255) ++out.luma_slack[bin + 1];
      // The channel bins are the bytes themselves. No rounding is involved, so these counts need
      // no slack.
      ++out.h.red[p[0]];
      ++out.h.green[p[1]];
      ++out.h.blue[p[2]];
      ++out.h.total;
    }
  return out;
}

void expect_counts(const GpuHistogram& got, const CpuCount& want) {
  EXPECT_EQ(got.red, want.h.red);
  EXPECT_EQ(got.green, want.h.green);
  EXPECT_EQ(got.blue, want.h.blue);
  EXPECT_EQ(got.total, want.h.total);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 256; ++i) {
    sum += got.luma[i];
    // A bin can gain the pixels noted in its own slack and lose those noted for its two
    // neighbours. The neighbours' slack may also hold pixels from bins farther out, so this is an
    // upper bound.
    const std::uint32_t slack = want.luma_slack[i] + (i > 0 ? want.luma_slack[i - 1] : 0) +
                                (i < 255 ? want.luma_slack[i + 1] : 0);
    EXPECT_LE(got.luma[i], want.h.luma[i] + slack) << "luma bin " << i;
    // The slack is added to the count rather than taken from the expected value, which could wrap
    // below zero in unsigned arithmetic.
    EXPECT_GE(got.luma[i] + slack, want.h.luma[i]) << "luma bin " << i;
  }
  // Slack lets a pixel change bins but not vanish: the luma bins must still add up to the number
  // of samples.
  EXPECT_EQ(sum, want.h.total);
}

// Adds a shorthand for process() to the base fixture, which supplies `processor_`. By default no
// histogram is asked for and neither masks nor a haze estimate are given.
class ProcessTest : public testing::ProcessorTest {
 protected:
  GpuResult<ProcessOutput> render(const std::vector<std::uint8_t>& px, std::uint32_t w,
                                  std::uint32_t h, const AllAdjustments& block,
                                  bool histogram = false, std::span<const VkImageView> masks = {},
                                  const HazeEstimate* haze = nullptr) {
    return process(*processor_, px, w, h, block, histogram, masks, haze);
  }
};

TEST_F(ProcessTest, OutputKeepsTheInputLayout) {
  // No channel count is passed, so the size of the buffer has to tell: 12 bytes for 2x2 are RGB,
  // 16 are RGBA. The output must come back in the same layout.
  const auto rgb = noise(12, 7, 3);
  auto out = render(rgb, 2, 2, neutral_block());
  ASSERT_TRUE(out) << out.error().message();
  expect_close_bytes(out.value().pixels, rgb);
  // A histogram that was not asked for must be absent, not empty.
  EXPECT_FALSE(out.value().histogram);

  const auto rgba = noise(16, 7);
  out = render(rgba, 2, 2, neutral_block());
  ASSERT_TRUE(out) << out.error().message();
  expect_close_bytes(out.value().pixels, rgba);
}

TEST_F(ProcessTest, RefusesBadInputsBeforeAnyGpuWork) {
  // The limit is read from the device, since it differs between GPUs and is part of the expected
  // message.
  const std::uint32_t max = processor_->context().limits.max_texture_dimension_2d;
  LogCapture log;
  // The buffer has the right length for its size, so the width alone is the ground for refusal.
  const std::vector<std::uint8_t> wide(std::size_t{max + 1} * 10 * 4);
  auto big = render(wide, max + 1, 10, neutral_block());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, GpuError::Kind::OutOfMemory);
  const std::string m = std::to_string(max);
  EXPECT_EQ(big.error().message(), "Mémoire GPU insuffisante: Image " + std::to_string(max + 1) +
                                       "x10 trop grande pour le GPU (max: " + m + "x" + m + ")");
  EXPECT_FALSE(log.has("[GPU] OOM")) << "the size refusal is not logged as an error";

  struct Case {
    std::size_t bytes;
    std::uint32_t w, h;
    const char* text;
  };
  // 15 bytes fit neither three nor four channels, and 20 would be five bytes a pixel. A side of 0
  // needs its own check: for 0x4 a buffer of 0 bytes does match the product.
  const Case cases[] = {
      {15, 2, 2, "Tampon de 15 octets pour 2x2"},
      {20, 2, 2, "Tampon de 20 octets pour 2x2"},
      {0, 0, 4, "Tampon de 0 octets pour 0x4"},
      {12, 3, 0, "Tampon de 12 octets pour 3x0"},
  };
  for (const Case& c : cases) {
    auto r = render(std::vector<std::uint8_t>(c.bytes), c.w, c.h, neutral_block());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, GpuError::Kind::Other);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(ProcessTest, RowsComeBackWithAndWithoutRowPadding) {
  // 64 pixels are exactly 256 bytes a row; 65 need a padded stride of 512. A frame of 1 MiB and
  // more is filled and read back by several threads, whose pieces end inside rows.
  for (std::uint32_t w : {64u, 65u, 1001u}) {
    SCOPED_TRACE(w);
    // 1001 * 300 * 4 is 1,201,200 bytes, above the 1 MiB at which threads share the work; the
    // narrow frames stay far below it.
    const std::uint32_t h = w > 256 ? 300 : 5;
    const auto rgba = noise(std::size_t{w} * h * 4, w);
    auto out = render(rgba, w, h, neutral_block());
    ASSERT_TRUE(out) << out.error().message();
    expect_close_bytes(out.value().pixels, rgba);

    // RGB rows are packed to three bytes a pixel on return: 195 bytes for 65 pixels, without the
    // padding of the staging rows. The new seed keeps the earlier frame from passing as this one.
    const auto rgb = noise(std::size_t{w} * h * 3, w + 1, 3);
    out = render(rgb, w, h, neutral_block());
    ASSERT_TRUE(out) << out.error().message();
    expect_close_bytes(out.value().pixels, rgb);
  }
}

TEST_F(ProcessTest, HistogramCountsTheRenderedPixels) {
  struct Case {
    std::uint32_t w, h, stride;
    bool white;
  };
  // Ragged workgroups at stride 1; just above 2 Mpx the count takes every other pixel.
  for (const Case c : {Case{3, 3, 1, true}, Case{37, 23, 1, false}, Case{2001, 1000, 2, false}}) {
    SCOPED_TRACE(c.w);
    LogCapture log;
    const std::size_t bytes = std::size_t{c.w} * c.h * 4;
    const auto rgba = c.white ? std::vector<std::uint8_t>(bytes, 255) : noise(bytes, c.h);
    auto out = render(rgba, c.w, c.h, neutral_block(), true);
    ASSERT_TRUE(out) << out.error().message();
    // Must stop the test here, because the next line reads through the optional.
    ASSERT_TRUE(out.value().histogram);
    const GpuHistogram& got = *out.value().histogram;
    // Counts the pixels that came back, not the input: dither may have moved a byte by one step,
    // and the histogram describes the rendered picture.
    expect_counts(got, count_on_cpu(out.value().pixels, c.w, c.h, c.stride));
    // Each side is divided rounding up: 2001x1000 at stride 2 gives 1001 * 500 = 500,500 samples.
    EXPECT_EQ(got.total, ((c.w + c.stride - 1) / c.stride) * ((c.h + c.stride - 1) / c.stride));
    if (c.white) {
      // The dither may take a white pixel down one step, never further.
      EXPECT_EQ(got.red[254] + got.red[255], 9u);
      EXPECT_EQ(got.luma[254] + got.luma[255], 9u);
    }
    // The dispatch size follows from the samples, not the pixels: 1001 / 16 and 500 / 16 round up
    // to 63 and 32 groups.
    if (c.stride == 2) {
      EXPECT_TRUE(log.has("+ histogram(stride=2, dispatch=63x32)"));
    }
  }
}

TEST_F(ProcessTest, RunsOnlyTheBlursTheBlockNeeds) {
  std::vector<std::uint8_t> mask_plane(8 * 8, 200);
  auto mask = upload_mask_texture(*processor_, mask_plane, 8, 8);
  ASSERT_TRUE(mask) << mask.error();
  // The array holds a bare handle, so `mask` must stay in scope until the last render has run.
  const VkImageView one_mask[] = {mask->view};

  struct Case {
    const char* name;
    // A plain function pointer suffices, since the lambdas capture nothing.
    void (*edit)(AllAdjustments&);
    bool with_mask;
    const char* line;
  };
  // Blurs are shared between effects: luma noise reduction needs the sharpness blur and colour
  // noise reduction the clarity blur. Negative amounts count as well, and so does a NaN sharpness,
  // since NaN differs from zero.
  const Case cases[] = {
      {"neutral", [](AllAdjustments&) {}, false, "sharpness=false clarity=false structure=false"},
      {"luma noise", [](AllAdjustments& b) { b.global.luma_noise_reduction = 0.3f; }, false,
       "sharpness=true clarity=false structure=false"},
      {"colour noise", [](AllAdjustments& b) { b.global.color_noise_reduction = 0.3f; }, false,
       "sharpness=false clarity=true structure=false"},
      {"NaN sharpness", [](AllAdjustments& b) { b.global.sharpness = NAN; }, false,
       "sharpness=true clarity=false structure=false"},
      {"all three",
       [](AllAdjustments& b) {
         b.global.sharpness = 0.2f;
         b.global.clarity = -0.2f;
         b.global.structure = 0.5f;
       },
       false, "sharpness=true clarity=true structure=true"},
      {"mask structure",
       [](AllAdjustments& b) {
         b.mask_count = 1;
         b.mask_adjustments[0].structure = 0.4f;
         b.mask_adjustments[0].opacity = 1.0f;
       },
       true, "sharpness=false clarity=false structure=true"},
      {"mask without its view",
       [](AllAdjustments& b) {
         // The block announces one mask but no view comes with it. The mask count is cut to the
         // number of views, so the structure set here must not start a blur.
         b.mask_count = 1;
         b.mask_adjustments[0].structure = 0.4f;
       },
       false, "sharpness=false clarity=false structure=false"},
  };
  const auto rgba = noise(8 * 8 * 4, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllAdjustments block = neutral_block();
    c.edit(block);
    LogCapture log;
    auto out = render(
        rgba, 8, 8, block, false,
        c.with_mask ? std::span<const VkImageView>(one_mask) : std::span<const VkImageView>());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(log.has(c.line));
  }
}

TEST_F(ProcessTest, UploadsTheBlockWithMaskAndHazeCoordinates) {
  const detail::ProcessorAccess a{*processor_};
  // The parameter buffers are mapped, so after a render the test can read what was written for the
  // shader.
  auto* haze_buffer = static_cast<float*>(a.haze_plane().mapped);
  std::vector<MaskTexture> uploaded;
  std::vector<VkImageView> views;
  for (int i = 0; i < 2; ++i) {
    auto m = upload_mask_texture(*processor_, std::vector<std::uint8_t>(16, 128), 4, 4);
    ASSERT_TRUE(m) << m.error();
    // The handle is copied before `m` is moved from. `uploaded` keeps the textures alive for as
    // long as `views` refers to them.
    views.push_back(m->view);
    uploaded.push_back(std::move(m).value());
  }
  const auto rgba = noise(4 * 2 * 4, 5);

  // Three mask blocks, two views: two masks render; no dehaze leaves the haze plane alone.
  std::memset(haze_buffer, 0x7f, sizeof(HazePlane));
  AllAdjustments block = neutral_block();
  block.mask_count = 3;
  for (int i = 0; i < 3; ++i) block.mask_adjustments[i].opacity = 1.0f;
  {
    LogCapture log;
    auto out = render(rgba, 4, 2, block, false, views);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(log.has("dims=4x2 inputBytes=32 maskCount=2"));
  }
  AllAdjustments sent;
  std::memcpy(&sent, a.adjustments().mapped, sizeof sent);
  EXPECT_EQ(sent.mask_count, 2u);
  for (int i = 0; i < 2; ++i) {
    // The scale is one over the side and the offset half a pixel, so positions fall on pixel
    // centres. For width 4, pixel 3 maps to 3 * 0.25 + 0.125 = 0.875.
    EXPECT_FLOAT_EQ(sent.mask_adjustments[i].uv_sx, 0.25f);
    EXPECT_FLOAT_EQ(sent.mask_adjustments[i].uv_sy, 0.5f);
    EXPECT_FLOAT_EQ(sent.mask_adjustments[i].uv_ox, 0.125f);
    EXPECT_FLOAT_EQ(sent.mask_adjustments[i].uv_oy, 0.25f);
  }
  // The third mask has no view, so its coordinates are left at zero, and without dehaze so are
  // those of the haze plane.
  EXPECT_EQ(sent.mask_adjustments[2].uv_sx, 0.0f);
  EXPECT_EQ(sent.haze.uv_sx, 0.0f);
  FrameParams frame;
  std::memcpy(&frame, a.frame_params().mapped, sizeof frame);
  // A full frame is its own virtual frame: the virtual size is that of the picture, and origin and
  // apron are zero.
  EXPECT_EQ(frame.virtual_w, 4.0f);
  EXPECT_EQ(frame.virtual_h, 2.0f);
  EXPECT_EQ(frame.origin_x, 0.0f);
  EXPECT_EQ(frame.apron_x, 0u);
  std::uint32_t untouched;
  std::memcpy(&untouched, haze_buffer, 4);
  EXPECT_EQ(untouched, 0x7f7f7f7fu);

  // Dehaze in a mask uses the given estimate: its cells, then zeros.
  block.mask_adjustments[1].dehaze = 0.5f;
  // 3 by 2 cells with an air value of 0.8. The plane in the buffer is larger, so its remaining
  // cells must be cleared, or the 0x7f pattern would be read as haze.
  const HazeEstimate estimate{{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 3, 2, 0.8f};
  auto out = render(rgba, 4, 2, block, false, views, &estimate);
  ASSERT_TRUE(out) << out.error().message();
  std::memcpy(&sent, a.adjustments().mapped, sizeof sent);
  EXPECT_EQ(sent.haze.air, 0.8f);
  EXPECT_EQ(sent.haze.plane_w, 3.0f);
  EXPECT_EQ(sent.haze.plane_h, 2.0f);
  EXPECT_FLOAT_EQ(sent.haze.uv_sx, 0.25f);
  EXPECT_FLOAT_EQ(sent.haze.uv_oy, 0.25f);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(haze_buffer[i], estimate.plane[i]);
  for (std::size_t i = 6; i < kHazePlaneCells; ++i) ASSERT_EQ(haze_buffer[i], 0.0f) << "cell " << i;

  // Without an estimate one is made from the pixels.
  std::memset(haze_buffer, 0x7f, sizeof(HazePlane));
  out = render(rgba, 4, 2, block, false, views);
  ASSERT_TRUE(out) << out.error().message();
  const HazeEstimate made = estimate_haze_plane(rgba.data(), rgba.size(), 4, 2);
  std::memcpy(&sent, a.adjustments().mapped, sizeof sent);
  EXPECT_EQ(sent.haze.air, made.air);
  EXPECT_EQ(haze_buffer[0], made.plane.at(0));
  EXPECT_EQ(haze_buffer[kHazePlaneCells - 1], 0.0f);
}

TEST_F(ProcessTest, MaskPlanesMustCoverTheirSize) {
  struct Case {
    std::size_t bytes;
    std::uint32_t w, h;
    bool ok;
  };
  // A plane may be longer than its size needs but not shorter. A zero side is refused even when
  // the byte count would cover it, as with 5 bytes for 0x5.
  const Case cases[] = {
      {12, 4, 3, true}, {11, 4, 3, false}, {20, 4, 3, true}, {0, 0, 0, false}, {5, 0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes for " << c.w << "x" << c.h);
    std::vector<std::uint8_t> plane(c.bytes, 9);
    auto m = upload_mask_texture(*processor_, plane, c.w, c.h);
    ASSERT_EQ(bool(m), c.ok) << (m ? "" : m.error());
    // A failed result holds only its message, so the checks on the texture must be skipped.
    if (!c.ok) {
      EXPECT_EQ(m.error(), "masque vide ou tronqué");
      continue;
    }
    EXPECT_EQ(m->width, c.w);
    EXPECT_EQ(m->height, c.h);
    EXPECT_NE(m->view, VK_NULL_HANDLE);
    EXPECT_NE(m->texture, nullptr);
  }
}

TEST_F(ProcessTest, OutOfMemoryIsReportedAndTheProcessorStaysUsable) {
  const auto rgba = noise(128 * 128 * 4, 11);  // an input texture of 64 KiB
  {
    // The guard lives in this block only. The render after it has to run without the limit, on the
    // same processor.
    EnvGuard limit("60000");
    LogCapture log;
    auto out = render(rgba, 128, 128, neutral_block(), true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GpuError::Kind::OutOfMemory);
    EXPECT_EQ(out.error().message(),
              "Mémoire GPU insuffisante: \"Input Texture\": VK_ERROR_OUT_OF_DEVICE_MEMORY");
    EXPECT_TRUE(log.has("[GPU] OOM capturé pendant process() 128x128: \"Input Texture\""));

    // One byte per pixel makes 160,000 bytes, so the mask is over the limit too, by another path
    // than the render.
    auto mask = upload_mask_texture(*processor_, std::vector<std::uint8_t>(400 * 400), 400, 400);
    ASSERT_FALSE(mask);
    // Compares the start of the message only; what follows the label is left open.
    EXPECT_EQ(mask.error().rfind("Mémoire GPU insuffisante: \"Local Mask\"", 0), 0u)
        << mask.error();
  }
  auto out = render(rgba, 128, 128, neutral_block(), true);
  ASSERT_TRUE(out) << out.error().message();
  expect_close_bytes(out.value().pixels, rgba);
  // 128x128 is far below the size at which pixels are skipped, so each one is counted.
  EXPECT_EQ(out.value().histogram->total, 128u * 128u);
}

// ---- the blur pair on its own

struct FloatImage {
  std::uint32_t w, h;
  std::vector<float> px;  // RGBA
  // Points into `px`, so it is valid only until the vector grows or the image is gone.
  float* at(std::uint32_t x, std::uint32_t y) { return &px[(std::size_t{y} * w + x) * 4]; }
};

// The spacing of half-precision values at v, not half of a unit: 10 fraction bits give 2^(e-10).
// For 0.37 the exponent is -2, so the result is 2^-12 = 0.00024. Zero is taken apart because it
// has no exponent and must be met exactly.
float half_ulp(float v) { return v == 0 ? 0.0f : std::ldexp(1.0f, std::ilogb(v) - 10); }

FloatImage grey(std::uint32_t w, std::uint32_t h, float v) {
  FloatImage img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.px.insert(img.px.end(), {v, v, v, 1});
  return img;
}

// Builds by hand what the two blur passes need, so that the filter can be tested without the rest
// of the render.
class BlurPairTest : public ProcessTest {
 protected:
  // The pair run from an input texture holding `img` (as halves), read back as floats.
  FloatImage blur(const FloatImage& img, std::uint32_t radius) {
    const detail::ProcessorAccess a{*processor_};
    detail::ErrorScope scope;
    std::vector<std::uint16_t> halves(img.px.size());
    for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = float_to_half_soft(img.px[i]);
    constexpr VkFormat f16 = VK_FORMAT_R16G16B16A16_SFLOAT;
    // The intermediate texture is written by the first pass and sampled by the second, so it needs
    // both usages. The target is copied out as well and gets the transfer usage on top.
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    auto input = detail::upload_texture(a, scope, "Input Texture", f16, img.w, img.h,
                                        VK_IMAGE_USAGE_SAMPLED_BIT, halves.data(),
                                        halves.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    const VkExtent3D extent{img.w, img.h, 1};
    auto ping =
        detail::make_texture(a.vk(), "Ping Pong", VK_IMAGE_TYPE_2D, f16, extent, usage, scope);
    auto dst = detail::make_texture(a.vk(), "Sharpness Blur", VK_IMAGE_TYPE_2D, f16, extent,
                                    usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT, scope);
    auto back = detail::make_buffer(a.vk(), "Blur Read-back", halves.size() * 2,
                                    VK_BUFFER_USAGE_TRANSFER_DST_BIT, scope);
    // An empty image is returned on failure; the callers compare sizes first and stop there.
    if (!input || !ping || !dst || !back) {
      ADD_FAILURE() << scope.finish()->message();
      return {};
    }
    {
      detail::OneShot once(a.vk().device, a.command_pool());
      VkCommandBuffer cb = once.begin(scope);
      // New images have no defined layout. They are brought to GENERAL in a submission that is
      // waited for, before the passes write to them.
      detail::to_general(cb, *ping);
      detail::to_general(cb, *dst);
      once.submit_and_wait(a.vk().queue, scope);
    }
    EXPECT_TRUE(
        detail::run_blur_pair(a, scope, input->view, *ping, *dst, detail::blur_params(radius)));
    {
      detail::OneShot once(a.vk().device, a.command_pool());
      VkCommandBuffer cb = once.begin(scope);
      // Makes the shader's writes visible to the copy; without it the copy could read old
      // contents.
      detail::full_barrier(cb);
      // A row length of zero means tightly packed rows, so the buffer can be read as one plain
      // array of halves.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = extent;
      vkCmdCopyImageToBuffer(cb, dst->image, VK_IMAGE_LAYOUT_GENERAL, back->buffer, 1, &region);
      // Waiting for the queue is not enough for the CPU to see the copy: the transfer writes must
      // also be made available to host reads.
      detail::memory_barrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_HOST_READ_BIT);
      once.submit_and_wait(a.vk().queue, scope);
    }
    if (auto err = scope.finish()) ADD_FAILURE() << err->message();
    FloatImage out{img.w, img.h, std::vector<float>(halves.size())};
    const auto* got = static_cast<const std::uint16_t*>(back->mapped);
    for (std::size_t i = 0; i < out.px.size(); ++i) out.px[i] = half_to_float(got[i]);
    return out;
  }
};

TEST_F(BlurPairTest, FlatAreasAndStrongEdgesAreKept) {
  FloatImage flat{40, 12, {}};
  for (std::size_t i = 0; i < 40 * 12; ++i) flat.px.insert(flat.px.end(), {0.37f, 0.6f, 0.1f, 1});
  // Across a step from 0 to 1 the luma differs by 1, beyond the 0.75 at which a neighbour's weight
  // reaches zero. The two sides therefore do not mix.
  FloatImage step_x = grey(40, 12, 0.0f), step_y = grey(12, 40, 0.0f);
  for (std::uint32_t y = 0; y < 12; ++y)
    for (std::uint32_t x = 20; x < 40; ++x) {
      std::fill_n(step_x.at(x, y), 3, 1.0f);
      // The same step with x and y exchanged, so that the edge is met once by the horizontal and
      // once by the vertical pass. Alpha stays 1.
      std::fill_n(step_y.at(y, x), 3, 1.0f);
    }
  struct Case {
    const char* name;
    const FloatImage& img;
  };
  for (const Case& c : {Case{"flat", flat}, Case{"step in x", step_x}, Case{"step in y", step_y}}) {
    SCOPED_TRACE(c.name);
    const FloatImage out = blur(c.img, 8);
    // The device may round the stored halves towards zero: one unit in the last place.
    ASSERT_EQ(out.px.size(), c.img.px.size());
    for (std::size_t i = 0; i < out.px.size(); ++i) {
      // The blur saw the halves, not the original floats: 0.37 has already been rounded once, and
      // that value is the one to keep.
      const float want = half_to_float(float_to_half_soft(c.img.px[i]));
      ASSERT_LE(std::abs(out.px[i] - want), half_ulp(want)) << "value " << i << ": " << out.px[i];
    }
  }
}

TEST_F(BlurPairTest, SmallDetailSpreadsAsAGaussian) {
  // A bump 0.2 above its surroundings: well inside the fully weighted luma range.
  const std::uint32_t n = 21, c = 10, r = 4;
  FloatImage img = grey(n, n, 0.1f);
  std::fill_n(img.at(c, c), 3, 0.3f);
  const FloatImage out = blur(img, r);
  ASSERT_EQ(out.px.size(), img.px.size());

  // Sigma is half the radius, here 2. The nine weights before scaling add up to 4.898, so the
  // centre gets 0.204 in one pass and 0.0417 in two.
  const float sigma = r / 2.0f;
  float total = 0;
  for (int o = -int(r); o <= int(r); ++o) total += std::exp(-float(o * o) / (2 * sigma * sigma));
  const auto g = [&](int d) {
    return std::abs(d) > int(r) ? 0.0f : std::exp(-float(d * d) / (2 * sigma * sigma)) / total;
  };
  const float base = half_to_float(float_to_half_soft(0.1f));
  const float bump = half_to_float(float_to_half_soft(0.3f)) - base;
  for (std::uint32_t y = 0; y < n; ++y)
    for (std::uint32_t x = 0; x < n; ++x) {
      // With equal luma weights the two passes are a plain separable Gaussian, so the result is
      // the product of both directions. At the centre: 0.1 + 0.2 * 0.0417 = 0.1083.
      const float want = base + bump * g(int(x) - int(c)) * g(int(y) - int(c));
      const float* p = &out.px[(std::size_t{y} * n + x) * 4];
      // Halves near 0.1 are 6.1e-5 apart, so the tolerance is about three steps, room for the
      // rounding after each pass.
      ASSERT_NEAR(p[0], want, 2e-4f) << x << "," << y;
      ASSERT_EQ(p[0], p[2]) << x << "," << y;
      ASSERT_EQ(p[3], 1.0f);
    }
}

// One pass of the blur as the shader defines it, on the CPU, with edges repeating; the result
// is stored as halves, as the pass's texture does.
FloatImage reference_pass(const FloatImage& in, int radius, bool along_x) {
  FloatImage out{in.w, in.h, std::vector<float>(in.px.size())};
  const float sigma = float(radius) / 2.0f;
  const auto luma = [](const float* p) { return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2]; };
  const auto at = [&](int x, int y) {
    // A tap outside the frame reads the nearest edge pixel, so radii wider than the frame are
    // allowed.
    x = std::clamp(x, 0, int(in.w) - 1);
    y = std::clamp(y, 0, int(in.h) - 1);
    return &in.px[(std::size_t(y) * in.w + std::size_t(x)) * 4];
  };
  for (int y = 0; y < int(in.h); ++y)
    for (int x = 0; x < int(in.w); ++x) {
      const float* c = at(x, y);
      const float lc = luma(c);
      // Summed in double, because radius 383 adds up 767 taps and the reference should not bring
      // in rounding of its own.
      double sum[3] = {0, 0, 0}, weight = 0;
      for (int o = -radius; o <= radius; ++o) {
        const float* s = along_x ? at(x + o, y) : at(x, y + o);
        const double g = std::exp(-double(o) * o / (2.0 * sigma * sigma));
        // The weight is 1 up to a luma difference of 0.25, falls along a smooth curve and is 0
        // from 0.75 on. At 0.5, t is 0.5 and the weight 1 - 0.25 * 2 = 0.5.
        const double t = std::clamp((std::abs(lc - luma(s)) - 0.25) / 0.5, 0.0, 1.0);
        const double k = 1.0 - t * t * (3.0 - 2.0 * t);
        for (int i = 0; i < 3; ++i) sum[i] += s[i] * g * k;
        weight += g * k;
      }
      float* o = &out.px[(std::size_t(y) * in.w + std::size_t(x)) * 4];
      for (int i = 0; i < 3; ++i)
        o[i] = half_to_float(float_to_half_soft(weight > 1e-4 ? float(sum[i] / weight) : c[i]));
      o[3] = 1.0f;
    }
  return out;
}

// Frames wider and taller than a workgroup at small radii; radii wider than the frame, whose
// taps mostly repeat its edges; sides of a whole workgroup of eight-pixel runs and three pixels
// more, and of runs and a part of one. Against the blur worked out on the CPU.
TEST_F(BlurPairTest, MatchesTheReferenceAcrossWorkgroupsAndRadii) {
  const auto picture = [](std::uint32_t w, std::uint32_t h) {
    FloatImage img{w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        // Ramps with strong edges every 97 and 89 pixels, so the luma weights matter.
        const float edge = ((x / 97 + y / 89) % 2) ? 0.6f : 0.0f;
        // Values are rounded to halves here already. The upload leaves them unchanged, and the
        // reference starts from exactly what the texture holds.
        for (float v : {0.1f + 0.3f * float(x) / float(w) + edge, 0.2f + 0.2f * float(y) / float(h),
                        0.05f + edge * 0.5f})
          img.px.push_back(half_to_float(float_to_half_soft(v)));
        img.px.push_back(1.0f);
      }
    return img;
  };
  const FloatImage wide = picture(600, 530), small = picture(280, 90), odd = picture(515, 61);
  struct Case {
    const FloatImage& img;
    std::uint32_t radius;
  };
  for (const Case& c :
       {Case{wide, 3}, Case{wide, 30}, Case{small, 382}, Case{small, 383}, Case{odd, 5}}) {
    SCOPED_TRACE(c.radius);
    const FloatImage out = blur(c.img, c.radius);
    const int r = int(c.radius);
    // The vertical pass reads the halves of the horizontal one and takes its luma weights from
    // them, so exchanging the passes could change the result.
    const FloatImage want = reference_pass(reference_pass(c.img, r, true), r, false);
    ASSERT_EQ(out.px.size(), want.px.size());
    // Only the largest error is kept, so a failing case reports once and not for each of its
    // values.
    float worst = 0;
    for (std::size_t i = 0; i < out.px.size(); ++i)
      worst = std::max(worst, std::abs(out.px[i] - want.px[i]));
    EXPECT_LE(worst, 2e-3f);
  }
}

}  // namespace
}  // namespace zv::gpu
