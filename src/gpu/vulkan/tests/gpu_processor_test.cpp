/*
 * Counts histograms on the device and compares them exactly with a plain CPU count of the same
 * pixels. Test images are either repeatable noise, which spreads over the bins, or one flat
 * colour, whose bins can be worked out by hand. Other tests cover refused input, two processors
 * alive together and the choice of sampling stride.
 */
#include "zelvio/gpu/vulkan/gpu_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "gpu_test_support.h"

// Mesa's software driver keeps one small allocation of its own past the destruction of the
// objects that made it (a 48-byte leak inside libvulkan_lvp.so); it is not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace zv::gpu {
namespace {

struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> rgba;
};

// The fixed seed makes a given size produce the same bytes on every run, so a mismatch can be
// reproduced.
Image noise_image(std::uint32_t w, std::uint32_t h) {
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  std::uint32_t s = 12345;
  for (auto& b : img.rgba) {
    // The unsigned product wraps modulo 2^32 by design. The top byte is used because the low bits
    // of such a generator repeat after short periods.
    s = s * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(s >> 24);
  }
  return img;
}

Image uniform_image(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g,
                    std::uint8_t b) {
  Image img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, 255});
  return img;
}

// Rounds to the nearest bin, so a luma computed a hair under 128/255 still lands in 128 instead of
// 127. An input of 1.0 gives floor(255.5), the last bin, 255.
std::uint32_t bin(float v) { return static_cast<std::uint32_t>(std::floor(v * 255.0f + 0.5f)); }

// The count as the shader defines it, evaluated on the CPU.
GpuHistogram oracle(const Image& img, std::uint32_t stride) {
  GpuHistogram h;
  // Sampling starts at pixel 0 on both axes, and total counts sampled pixels only: 5x5 at stride 2
  // gives 3 x 3 = 9, and 301x17 at stride 3 gives 101 x 6 = 606.
  for (std::uint32_t y = 0; y < img.h; y += stride)
    for (std::uint32_t x = 0; x < img.w; x += stride) {
      const std::uint8_t* p = &img.rgba[(std::size_t{y} * img.w + x) * 4];
      const float r = p[0] / 255.0f, g = p[1] / 255.0f, b = p[2] / 255.0f;
      ++h.luma[bin(r * 0.2126f + g * 0.7152f + b * 0.0722f)];
      ++h.red[p[0]];
      ++h.green[p[1]];
      ++h.blue[p[2]];
      ++h.total;
    }
  return h;
}

void expect_same(const GpuHistogram& got, const GpuHistogram& want) {
  EXPECT_EQ(got.luma, want.luma);
  EXPECT_EQ(got.red, want.red);
  EXPECT_EQ(got.green, want.green);
  EXPECT_EQ(got.blue, want.blue);
  EXPECT_EQ(got.total, want.total);
}

class GpuProcessorTest : public testing::ProcessorTest {
 protected:
};

TEST_F(GpuProcessorTest, HistogramMatchesTheCpuCountExactly) {
  struct Case {
    Image img;
    std::uint32_t stride;
  };
  const Case cases[] = {
      {noise_image(67, 43), 1},  // several workgroups, ragged edges
      {noise_image(5, 5), 2},    // columns and rows 0, 2 and 4
      {noise_image(301, 17), 3},
      {uniform_image(3, 3, 255, 255, 255), 1},
      {uniform_image(4, 2, 128, 128, 128), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.img.w << "x" << c.img.h << " stride " << c.stride);
    auto got = processor_->histogram_rgba8(c.img.rgba, c.img.w, c.img.h, c.stride);
    ASSERT_TRUE(got) << got.error().message();
    expect_same(got.value(), oracle(c.img, c.stride));
  }
}

TEST_F(GpuProcessorTest, KnownImagesLandInTheirBins) {
  auto white = uniform_image(3, 3, 255, 255, 255);
  auto h = processor_->histogram_rgba8(white.rgba, 3, 3);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h.value().luma[255], 9u);
  EXPECT_EQ(h.value().red[255], 9u);
  EXPECT_EQ(h.value().total, 9u);

  // A second count starts from zero, whatever the first left in the counters.
  auto grey = uniform_image(2, 2, 128, 128, 128);
  h = processor_->histogram_rgba8(grey.rgba, 2, 2);
  ASSERT_TRUE(h) << h.error().message();
  // Bins left over from the white image would show up here as 9 in bin 255.
  for (const auto* channel : {&h.value().luma, &h.value().red, &h.value().green, &h.value().blue}) {
    EXPECT_EQ((*channel)[128], 4u);
    EXPECT_EQ((*channel)[255], 0u);
  }
  EXPECT_EQ(h.value().total, 4u);
}

TEST_F(GpuProcessorTest, RefusesOverSizeAndMalformedImages) {
  const std::uint32_t max = processor_->context().limits.max_texture_dimension_2d;
  // The buffer has the full length for its dimensions, so the width, one past the limit, is the
  // only ground for refusal.
  std::vector<std::uint8_t> row(std::size_t{max + 1} * 10 * 4);
  auto big = processor_->histogram_rgba8(row, max + 1, 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, GpuError::Kind::OutOfMemory);
  EXPECT_EQ(big.error().message(), "Mémoire GPU insuffisante: Image " + std::to_string(max + 1) +
                                       "x10 trop grande pour le GPU (max: " + std::to_string(max) +
                                       "x" + std::to_string(max) + ")");

  // One byte short of the 16 that a 2x2 RGBA image takes.
  std::vector<std::uint8_t> short_buffer(15);
  auto bad = processor_->histogram_rgba8(short_buffer, 2, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, GpuError::Kind::Other);
  EXPECT_EQ(bad.error().message(), "Tampon RGBA de 15 octets pour 2x2");
}

TEST_F(GpuProcessorTest, ProcessorsShareThePipelinesAndWorkSideBySide) {
  // Both processors are alive during the two counts, though the calls themselves run one after the
  // other.
  auto second = create_gpu_processor();
  ASSERT_NE(second, nullptr);
  auto img = noise_image(40, 40);
  auto a = processor_->histogram_rgba8(img.rgba, 40, 40);
  auto b = second->histogram_rgba8(img.rgba, 40, 40);
  ASSERT_TRUE(a && b);
  expect_same(a.value(), b.value());
}

// The pairs straddle the steps in pixel count: 2,000,000 pixels still give stride 1 and 2,001,000
// give 2; the next steps come just past 8 and 16 million. At the largest size tested the stride is
// still 4.
TEST(HistogramStrideTest, SubsamplesLargeImages) {
  EXPECT_EQ(histogram_stride(2000, 1000), 1u);
  EXPECT_EQ(histogram_stride(2001, 1000), 2u);
  EXPECT_EQ(histogram_stride(4000, 2000), 2u);
  EXPECT_EQ(histogram_stride(4001, 2000), 3u);
  EXPECT_EQ(histogram_stride(4000, 4000), 3u);
  EXPECT_EQ(histogram_stride(4001, 4000), 4u);
  EXPECT_EQ(histogram_stride(65535, 65535), 4u);  // no 32-bit overflow
}

}  // namespace
}  // namespace zv::gpu
