// The proxy made a band of rows at a time against the one made from the whole fitted picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "test_support.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/resample.h"

namespace zv::imaging {
namespace {

using namespace test_support;

// Noise over steps: hard edges and grain, what taps fed the wrong rows cannot hide.
std::vector<std::uint8_t> grainy(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); ++i)
    px[i] = std::uint8_t((i / 3 / w / 9 % 2) * 160 + rng() % 96);
  return px;
}

TEST(RowResizer, GivesTheWholeResizersPixelsWhateverTheBands) {
  struct Case {
    std::uint32_t sw, sh;
    double ew, eh;
    std::uint32_t dw, dh;
    ResizeFilter filter;
  };
  const Case cases[] = {
      {300, 200, 300, 200, 256, 171, ResizeFilter::CatmullRom},       // a light reduction
      {371, 250, 370.5, 249.75, 300, 202, ResizeFilter::CatmullRom},  // partial last row
      {640, 480, 640, 480, 80, 60, ResizeFilter::Lanczos3},           // wide taps
      {50, 40, 50, 40, 120, 97, ResizeFilter::Lanczos3},              // enlarged
      {97, 61, 97, 61, 40, 25, ResizeFilter::Box},
      {97, 61, 97, 61, 40, 25, ResizeFilter::Nearest},
      {64, 48, 64, 48, 64, 48, ResizeFilter::CatmullRom},  // equal: unchanged
      {64, 48, 64, 48, 64, 20, ResizeFilter::Triangle},    // one axis kept
  };
  for (const Case& c : cases) {
    const auto pic = grainy(c.sw, c.sh);
    auto whole = resize_rgb8_extent(pic, c.sw, c.sh, c.ew, c.eh, c.dw, c.dh, c.filter);
    ASSERT_TRUE(whole.ok()) << whole.error();
    for (std::uint32_t band : {1u, 7u, 16u, c.sh}) {
      SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
                   std::to_string(c.dw) + "x" + std::to_string(c.dh) + " in bands of " +
                   std::to_string(band));
      std::vector<std::uint8_t> got;
      RgbRowResizer r(c.sw, c.sh, c.ew, c.eh, c.dw, c.dh, c.filter,
                      [&](const std::uint8_t* rgb, std::uint32_t n) {
                        got.insert(got.end(), rgb, rgb + std::size_t(n) * c.dw * 3);
                        return true;
                      });
      for (std::uint32_t y = 0; y < c.sh; y += band)
        ASSERT_TRUE(r.rows(pic.data() + std::size_t(y) * c.sw * 3, std::min(band, c.sh - y)));
      EXPECT_TRUE(r.done());
      EXPECT_TRUE(got == *whole);
      EXPECT_FALSE(r.rows(pic.data(), 1));  // a row past the source
    }
  }
  // A receiver that stops it stops the feeding.
  const auto pic = grainy(40, 40);
  RgbRowResizer r(40, 40, 40, 40, 20, 20, ResizeFilter::CatmullRom,
                  [](const std::uint8_t*, std::uint32_t) { return false; });
  EXPECT_FALSE(r.rows(pic.data(), 40));
}

class ProxyInBands : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zelvio-bands-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ProxyInBands, IsTheProxyByteForByte) {
  const fs::path photos(ZELVIO_TEST_PHOTO_DIR);
  struct Case {
    std::string name, options;  // ImageMagick's, from a test photo
    const char* photo;
    std::uint32_t limit, orientation;
  };
  const Case cases[] = {
      {"a.jpg", "-quality 90", "coffee.png", 256, 1},      // 1/2
      {"b.jpeg", "-quality 90", "coffee.png", 200, 0},     // 3/8, no orientation read
      {"c.JPG", "-quality 85", "motorcycle.png", 400, 1},  // 5/8 of an odd width
      {"d.jpg", "-quality 90 -sampling-factor 1x1", "coffee.png", 1000, 1},  // fits as it is
      {"e.jpg", "-colorspace CMYK -quality 90", "coffee.png", 256, 1},
      {"f.jpg", "-quality 90", "motorcycle.png", 300, 6},  // turned: held whole
      {"g.jpg", "-quality 90", "coffee.png", 256, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " limit " + std::to_string(c.limit) + " orientation " +
                 std::to_string(c.orientation));
    const fs::path jpg = dir_ / c.name;
    // Appended piece by piece: g++ 12 warns of a false overlap in the inlined sum.
    std::string convert = "convert '";
    convert.append((photos / c.photo).string()).append("' ").append(c.options).append(" '");
    convert.append(jpg.string()).append("'");
    run_tool(convert);
    ASSERT_TRUE(write_proxy_file(jpg, dir_ / "want.jpg", c.limit, 80, c.orientation, nullptr).ok());
    ASSERT_TRUE(write_proxy_file_in_bands(jpg, dir_ / "got.jpg", c.limit, 80, c.orientation).ok());
    EXPECT_TRUE(read_bytes(dir_ / "got.jpg") == read_bytes(dir_ / "want.jpg"));
  }

  // Streamed, a photo holds far less than with its fitted picture held whole to be turned.
  const fs::path whole = dir_ / "a.jpg";
  const std::uint64_t turned = *proxy_in_bands_footprint(whole, 256, 6);
  EXPECT_GT(turned, 2u * 256 * 171 * 3);
  EXPECT_LT(*proxy_in_bands_footprint(whole, 256, 1) * 2, turned);

  // A file cut short decodes as far as it goes, the rest black, on both roads.
  auto bytes = read_bytes(whole);
  bytes.resize(bytes.size() * 2 / 3);
  write_bytes(dir_ / "cut.jpg", bytes);
  ASSERT_TRUE(write_proxy_file(dir_ / "cut.jpg", dir_ / "want.jpg", 256, 80, 1, nullptr).ok());
  ASSERT_TRUE(write_proxy_file_in_bands(dir_ / "cut.jpg", dir_ / "got.jpg", 256, 80, 1).ok());
  EXPECT_TRUE(read_bytes(dir_ / "got.jpg") == read_bytes(dir_ / "want.jpg"));

  // The same failures.
  for (const fs::path& src : {dir_ / "none.jpg", whole}) {
    const fs::path out = src == whole ? dir_ / "no" / "p.jpg" : dir_ / "p.jpg";
    auto want = write_proxy_file(src, out, 256, 80, 1, nullptr);
    auto got = write_proxy_file_in_bands(src, out, 256, 80, 1);
    ASSERT_FALSE(want.ok() || got.ok()) << src;
    EXPECT_EQ(got.error(), want.error());
  }
  EXPECT_FALSE(proxy_in_bands_footprint(dir_ / "none.jpg", 256, 1).has_value());
}

}  // namespace
}  // namespace zv::imaging
