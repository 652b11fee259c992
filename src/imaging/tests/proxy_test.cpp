/*
 * Checks resizing, JPEG encoding, proxy and thumbnail generation against ImageMagick, exiftool and
 * pixel values worked out by hand. Synthetic pictures are written as PPM or PAM files, outside
 * programs process them, and their answers come back as captured text or as image files that are
 * compared sample by sample. Tests that touch the disk share a fixture that owns one folder per
 * test; the others stay in memory. Results that pass through JPEG are compared either as identical
 * bytes from two equal encodes or by a floor on their signal-to-noise ratio.
 */
#include "zelvio/imaging/proxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/orientation.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/imaging/thumbnail.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

// Folds stderr into the returned text, so that comparing with "" also catches a tool's complaint.
// The exit status is not looked at; callers judge by the text alone.
std::string run(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  // Trailing newlines and blanks are gone by now, so a tool that prints "ok\n" compares equal to
  // "ok".
  return out;
}

// Quotes a path for the shell, so that blanks in the temporary folder's name do not split it.
// Nothing is escaped, so the path itself must hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// What the outside tools see in a JPEG: "WxH|profile description".
std::string identify(const fs::path& p) {
  // The quotes around the format also keep the shell from taking the bar as a pipe.
  return run("identify -format '%wx%h|%[profile:icc]' " + q(p));
}

// A picture with smooth areas, hard edges and noise: what a resizer can get wrong.
RgbImage test_picture(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  // The C++ standard fixes this generator's sequence, so a given size and seed yield the same
  // picture on every run.
  std::mt19937 rng(seed);
  RgbImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgb[(std::size_t(y) * w + x) * 3];
      // Tiles of 37 by 23 pixels, flat where the tile column plus the tile row divides by three:
      // the tile at (0, 0) is flat, the next one at x = 37 is not, and the one at (74, 23) is flat
      // again.
      const bool block = ((x / 37) + (y / 23)) % 3 == 0;
      p[0] = std::uint8_t(block ? 250 : x * 255 / w);
      p[1] = std::uint8_t(block ? 10 : y * 255 / h);
      // The pattern gives 0 to 127 and the noise adds 0 to 63, so the sum stays at 190 or less and
      // cannot wrap in a byte.
      p[2] = std::uint8_t((x * 7 + y * 3) % 256 / 2 + rng() % 64);
    }
  return img;
}

void write_ppm(const fs::path& p, const RgbImage& img) {
  std::ofstream f(p, std::ios::binary);
  f << "P6\n" << img.width << " " << img.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
}

// Reads what write_ppm or ImageMagick wrote: a binary header without comment lines, one byte per
// sample. The maximum value is read merely to step past it.
RgbImage read_ppm(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string magic;
  int maxval = 0;
  RgbImage img;
  f >> magic >> img.width >> img.height >> maxval;
  // Exactly one whitespace byte separates the header from the pixels. Left in the stream, it would
  // shift each sample by one; skipping all whitespace instead could swallow pixels of value 10 or
  // 32.
  f.get();
  img.rgb.resize(std::size_t(img.width) * img.height * 3);
  f.read(reinterpret_cast<char*>(img.rgb.data()), std::streamsize(img.rgb.size()));
  return img;
}

// For the properties that must hold whichever kernel is chosen.
constexpr ResizeFilter kAllFilters[] = {ResizeFilter::Nearest,  ResizeFilter::Box,
                                        ResizeFilter::Triangle, ResizeFilter::CatmullRom,
                                        ResizeFilter::Gaussian, ResizeFilter::Lanczos3};

// RGBA as PAM, which ImageMagick reads and writes with its alpha.
void write_pam(const fs::path& p, std::uint32_t w, std::uint32_t h,
               const std::vector<std::uint8_t>& rgba) {
  std::ofstream f(p, std::ios::binary);
  f << "P7\nWIDTH " << w << "\nHEIGHT " << h
    << "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
  f.write(reinterpret_cast<const char*>(rgba.data()), std::streamsize(rgba.size()));
}

// Takes the header fields in any order and ignores keys it does not know. The line read of ENDHDR
// consumes its newline too, so the stream then stands on the first pixel byte.
std::vector<std::uint8_t> read_pam(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::size_t w = 0, h = 0, depth = 0;
  for (std::string line; std::getline(f, line) && line != "ENDHDR";) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "WIDTH") in >> w;
    if (key == "HEIGHT") in >> h;
    if (key == "DEPTH") in >> depth;
  }
  // Sized by the depth found in the file, so a reference written with other than four channels
  // fails the caller's size comparison instead of being compared out of step.
  std::vector<std::uint8_t> px(w * h * depth);
  f.read(reinterpret_cast<char*>(px.data()), std::streamsize(px.size()));
  return px;
}

// Gives each test a folder of its own, named by process id and test name, so that test processes
// running side by side do not overwrite each other's files.
class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvio-proxy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left behind, should it have ended before TearDown and
    // had the same process id.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A source file written by ImageMagick from a test picture ("x.jpg", "x.png", ...).
  fs::path source(const std::string& name, std::uint32_t w, std::uint32_t h,
                  const std::string& options = "") {
    // Written anew on each call, so one test may ask for several sources; equal sizes give equal
    // pixels, whatever the format.
    write_ppm(dir_ / "src.ppm", test_picture(w, h));
    const fs::path p = dir_ / name;
    // convert picks the output format from the extension and prints nothing when it succeeds. The
    // check is non-fatal because gtest's ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(run("convert " + q(dir_ / "src.ppm") + " " + options + " " + q(p)), "");
    return p;
  }
  fs::path dir_;
};

TEST(FitWithin, ScalesDownIntoTheBoxAndNeverUp) {
  struct Case {
    std::uint32_t w, h, limit, ow, oh;
  };
  // The longer side becomes the limit and the other follows in proportion: 3001x2000 in 1000 gives
  // 2000 × 1000 / 3001 = 666.4, so 666. A side that would vanish is held at one pixel: 10 × 512 /
  // 100000 is about 0.05, yet the result is 1.
  const Case cases[] = {
      {4000, 3000, 1920, 1920, 1440}, {3000, 4000, 1920, 1440, 1920}, {1000, 800, 1920, 1000, 800},
      {5000, 5000, 512, 512, 512},    {100000, 10, 512, 512, 1},      {3001, 2000, 1000, 1000, 666},
      {10, 100000, 512, 1, 512},      {2000, 2000, 2000, 2000, 2000}, {4001, 3000, 2, 2, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_within(c.w, c.h, c.limit), std::pair(c.ow, c.oh)) << c.w << "x" << c.h;
}

TEST_F(Proxy, ResizerAgreesWithImageMagicksFilters) {
  // Levels kept within 32..223 so that no ringing reaches a clamp: where one does, the order
  // of the two passes decides the result, and ImageMagick's order is not ours.
  RgbImage src = test_picture(601, 397);
  // Maps 0 to 32 and 255 to 32 + 191 = 223, which leaves 32 levels of headroom at either end for
  // overshoot.
  for (auto& v : src.rgb) v = std::uint8_t(32 + v * 3 / 4);
  write_ppm(dir_ / "in.ppm", src);
  // ImageMagick's Gaussian is sigma 0.5 as ours; its support is widened to our 3.
  const std::pair<ResizeFilter, const char*> filters[] = {
      {ResizeFilter::Lanczos3, "Lanczos"},
      {ResizeFilter::CatmullRom, "Catrom"},
      {ResizeFilter::Triangle, "Triangle"},
      {ResizeFilter::Gaussian, "Gaussian -define filter:support=3"}};
  // Down by odd factors, on one axis only, and up.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {150, 99}, {601, 200}, {150, 397}, {900, 500}, {61, 40}};
  for (const auto& [filter, im_name] : filters)
    for (const auto& [w, h] : sizes) {
      auto ours = resize_rgb8(src.rgb, src.width, src.height, w, h, filter);
      ASSERT_TRUE(ours.ok()) << ours.error();
      // The exclamation mark makes ImageMagick take both numbers literally; without it the
      // picture's aspect ratio would be kept and sizes such as 601x200 would not come out.
      const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "!";
      ASSERT_EQ(run("convert " + q(dir_ / "in.ppm") + " -filter " + im_name + " -resize " +
                    geometry + " -depth 8 " + q(dir_ / "ref.ppm")),
                "");
      const RgbImage ref = read_ppm(dir_ / "ref.ppm");
      // Fatal, because the loop below indexes both buffers with one counter.
      ASSERT_EQ(ref.rgb.size(), ours->size());
      // The mean and the maximum catch different errors. A bias of one level everywhere would pass
      // the maximum of 2 but fail the mean of 0.6, while a few bad pixels at an edge would hardly
      // move the mean.
      double sum = 0;
      int worst = 0;
      for (std::size_t i = 0; i < ref.rgb.size(); ++i) {
        const int d = std::abs(int(ref.rgb[i]) - int((*ours)[i]));
        sum += d;
        worst = std::max(worst, d);
      }
      // ImageMagick keeps 16 bits between its passes, we keep 8: rounding apart, the same.
      EXPECT_LT(sum / double(ref.rgb.size()), 0.6) << im_name << " " << geometry;
      EXPECT_LE(worst, 2) << im_name << " " << geometry;
    }
}

TEST(Resize, KeepsFlatAreasAndEqualSizesExactly) {
  const RgbImage pic = test_picture(97, 61);
  for (auto f : kAllFilters) {
    // Equal sizes must return the source byte for byte. That includes the Gaussian, whose kernel
    // gives weight to neighbouring pixels and would blur the picture if it were applied.
    auto same = resize_rgb8(pic.rgb, 97, 61, 97, 61, f);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, pic.rgb);
    std::vector<std::uint8_t> flat(300 * 200 * 3);
    for (std::size_t i = 0; i < flat.size(); i += 3) {
      // The levels 255 and 0 sit on the clamps and 77 between them, so kernel weights that do not
      // add up to one would show in at least one channel. The width factor 300 / 7 is not whole,
      // so the weights differ from one target to the next.
      flat[i] = 255;
      flat[i + 1] = 0;
      flat[i + 2] = 77;
    }
    auto small = resize_rgb8(flat, 300, 200, 7, 5, f);
    ASSERT_TRUE(small.ok());
    for (std::size_t i = 0; i < small->size(); i += 3)
      ASSERT_EQ(std::vector<int>({(*small)[i], (*small)[i + 1], (*small)[i + 2]}),
                std::vector<int>({255, 0, 77}));
  }
  // A black and white step: the filters' overshoot is clamped, never wrapped around.
  std::vector<std::uint8_t> step(64 * 8 * 3);
  // Dividing by 3 turns the byte index into a pixel index and the remainder gives its column:
  // columns 0 to 31 are black, 32 to 63 white, alike in all rows and channels.
  for (std::size_t i = 0; i < step.size(); ++i) step[i] = (i / 3) % 64 < 32 ? 0 : 255;
  for (auto f : {ResizeFilter::CatmullRom, ResizeFilter::Lanczos3})
    for (std::uint32_t w : {20u, 64u, 150u}) {
      auto r = resize_rgb8(step, 64, 8, w, 8, f);
      ASSERT_TRUE(r.ok());
      for (std::uint32_t x = 0; x < w; ++x) {
        // The picture varies in x alone, so the red channel of the first row stands for the whole
        // result.
        const int v = (*r)[x * 3];
        // Away from the two pixels that straddle the step, overshoot stays on its own side.
        if (x + 2 < w / 2) {
          EXPECT_LE(v, 64) << w << " at " << x;
        } else if (x > w / 2 + 1) {
          EXPECT_GE(v, 191) << w << " at " << x;
        }
      }
      // The outermost pixels see one level alone. At w = 20 the first target is centred on source
      // position 1.6 and Lanczos3 reaches 3 × 64 / 20 = 9.6 further, well short of the step at 32.
      EXPECT_EQ((*r)[0], 0);
      EXPECT_EQ((*r)[(w - 1) * 3], 255);
    }

  // Claims one row more than the buffer holds: 97 × 62 × 3 = 18042 bytes against 17751. Searching
  // backwards from position 0 tests whether the message starts with the given text, leaving the
  // rest of it free.
  auto wrong = resize_rgb8(pic.rgb, 97, 62, 10, 10, ResizeFilter::CatmullRom);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("Source image error: ", 0), 0u);
  // Here the length does match the claimed size of nothing, so the refusal comes under the other
  // prefix.
  auto empty = resize_rgb8({}, 0, 0, 10, 10, ResizeFilter::CatmullRom);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("Resize error: ", 0), 0u);
}

TEST_F(Proxy, PremultipliedRgbaAgreesWithImageMagicksAlphaWeighting) {
  // Colour and alpha both vary, alpha by patches of 100 against about 200, so that weighing
  // colour by alpha matters; levels and ringing stay off the clamps, as in the test above.
  const RgbImage pic = test_picture(301, 203, 7);
  std::vector<std::uint8_t> rgba(std::size_t(301) * 203 * 4);
  for (std::size_t i = 0; i < std::size_t(301) * 203; ++i) {
    const std::size_t x = i % 301, y = i / 301;
    for (int c = 0; c < 3; ++c) rgba[4 * i + c] = std::uint8_t(32 + pic.rgb[3 * i + c] * 3 / 4);
    // Patches 20 pixels wide: 100 where the patch column plus row divides by three, otherwise
    // falling from 215 at the left edge to 215 - 30 = 185 at x = 300.
    rgba[4 * i + 3] = std::uint8_t((x / 20 + y / 20) % 3 == 0 ? 100 : 215 - x / 10);
  }
  write_pam(dir_ / "in.pam", 301, 203, rgba);
  // Down on both axes, up on both, and down in height alone with the width unchanged.
  for (const auto& [w, h] : {std::pair(100u, 67u), std::pair(450u, 300u), std::pair(301u, 90u)}) {
    auto ours =
        resize_rgba8(rgba, 301, 203, w, h, ResizeFilter::Lanczos3, ResizeAlpha::Premultiplied);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::string geometry = std::to_string(w) + "x" + std::to_string(h) + "!";
    // ImageMagick weighs colour by alpha of its own accord when it resizes a picture that has
    // alpha, so no extra option is needed.
    ASSERT_EQ(run("convert " + q(dir_ / "in.pam") + " -filter Lanczos -resize " + geometry +
                  " -depth 8 " + q(dir_ / "ref.pam")),
              "");
    const std::vector<std::uint8_t> ref = read_pam(dir_ / "ref.pam");
    ASSERT_EQ(ref.size(), ours->size());
    // Kept apart because dividing the weighted colour back by alpha magnifies a rounding error, by
    // 255 / 100 = 2.55 at alpha 100. Colour therefore has the wider limit.
    int worst_alpha = 0, worst_colour = 0;
    for (std::size_t i = 0; i < ref.size(); i += 4) {
      worst_alpha = std::max(worst_alpha, std::abs(int(ref[i + 3]) - int((*ours)[i + 3])));
      for (int c = 0; c < 3; ++c)
        worst_colour = std::max(worst_colour, std::abs(int(ref[i + c]) - int((*ours)[i + c])));
    }
    EXPECT_LE(worst_alpha, 1) << geometry;
    EXPECT_LE(worst_colour, 2) << geometry;
  }
}

TEST(Resize, RgbaChannelsAndTransparentColour) {
  // Straight RGBA filters each channel alone, as the RGB and plane forms do.
  const RgbImage pic = test_picture(90, 70, 3);
  std::vector<std::uint8_t> rgba, alpha;
  for (std::size_t i = 0; i < std::size_t(90) * 70; ++i) {
    rgba.insert(rgba.end(), pic.rgb.begin() + std::ptrdiff_t(3 * i),
                pic.rgb.begin() + std::ptrdiff_t(3 * i + 3));
    // The sequence repeats after 251 pixels, which is out of step with rows of 90, so alpha varies
    // along both axes and independently of the colour.
    alpha.push_back(std::uint8_t(i * 7 % 251));
    rgba.push_back(alpha.back());
  }
  for (auto f : kAllFilters) {
    // From 90x70 to 31x111, one call shrinks the width and enlarges the height.
    auto all = resize_rgba8(rgba, 90, 70, 31, 111, f);
    auto rgb = resize_rgb8(pic.rgb, 90, 70, 31, 111, f);
    auto plane = resize_plane8(alpha, 90, 70, 31, 111, f);
    ASSERT_TRUE(all.ok() && rgb.ok() && plane.ok());
    std::vector<std::uint8_t> split_rgb, split_alpha;
    for (std::size_t i = 0; i < all->size(); i += 4) {
      split_rgb.insert(split_rgb.end(), all->begin() + std::ptrdiff_t(i),
                       all->begin() + std::ptrdiff_t(i + 3));
      split_alpha.push_back((*all)[i + 3]);
    }
    // Exact equality, with no tolerance: in straight mode alpha must have no influence on the
    // colour, not even where it is 0.
    EXPECT_EQ(split_rgb, *rgb) << int(f);
    EXPECT_EQ(split_alpha, *plane) << int(f);
  }

  // Opaque blue beside transparent white: premultiplied, no white creeps into the blue and the
  // opaque side keeps its colour exactly; straight, it does creep in.
  std::vector<std::uint8_t> edge;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 40; ++x) {
      // Blue is 255 on both sides, so bleeding shows in red and green, while the blue channel must
      // come through the weighting and its reversal unchanged.
      const bool opaque = x < 20;
      edge.insert(edge.end(), {std::uint8_t(opaque ? 0 : 255), std::uint8_t(opaque ? 0 : 255), 255,
                               std::uint8_t(opaque ? 255 : 0)});
    }
  for (auto f : {ResizeFilter::Triangle, ResizeFilter::Lanczos3}) {
    // From 40 to 15 columns, target 7 is centred on 7.5 × 40 / 15 = 20, right on the border, so at
    // least one target mixes both halves.
    auto pre = resize_rgba8(edge, 40, 4, 15, 4, f, ResizeAlpha::Premultiplied);
    auto straight = resize_rgba8(edge, 40, 4, 15, 4, f, ResizeAlpha::Straight);
    ASSERT_TRUE(pre.ok() && straight.ok());
    // Guards the premultiplied checks against passing for nothing: straight mode must show red in
    // some visible pixel, which proves that the kernel did mix white into the blue.
    bool bled = false;
    for (std::size_t i = 0; i < pre->size(); i += 4) {
      // A fully transparent pixel has no colour that could be recovered by dividing by alpha, so
      // its colour is not judged.
      if ((*pre)[i + 3] == 0) continue;
      EXPECT_EQ((*pre)[i], 0) << int(f) << " at " << i / 4;
      EXPECT_EQ((*pre)[i + 2], 255) << int(f) << " at " << i / 4;
      bled |= (*straight)[i + 3] > 0 && (*straight)[i] > 0;
    }
    EXPECT_TRUE(bled) << int(f);
  }
  // One byte short of the 90 × 70 × 4 = 25200 that the size calls for.
  auto short_rgba = resize_rgba8(std::span(rgba).first(rgba.size() - 1), 90, 70, 9, 7,
                                 ResizeFilter::Box, ResizeAlpha::Premultiplied);
  ASSERT_FALSE(short_rgba.ok());
  EXPECT_EQ(short_rgba.error().rfind("Source image error: ", 0), 0u);
}

TEST(Resize, BoxAveragesAreasAndNearestTakesTheCentrePixel) {
  struct Case {
    ResizeFilter filter;
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  // Pixel k covers k to k + 1 with its centre at k + 0.5. Nearest therefore reads index 1 at 1.25
  // and index 3 at 3.75. For the triangle, the targets are centred on 2 and 6 and the bright pixel
  // on 3.5, giving weights 1 - 1.5 / 4 = 0.625 and 1 - 2.5 / 4 = 0.375; the row's end cuts the sum
  // of weights to 3.5.
  const Case cases[] = {
      // [0, 1.5) and [1.5, 3): (0 + 90 / 2) / 1.5 and (90 / 2 + 180) / 1.5.
      {ResizeFilter::Box, {0, 90, 180}, {30, 150}},
      {ResizeFilter::Box, {10, 20, 200, 100}, {15, 150}},
      // Enlarging: the middle target straddles both sources half and half.
      {ResizeFilter::Box, {0, 200}, {0, 100, 200}},
      {ResizeFilter::Box, {7, 9, 11, 13, 15, 17}, {12}},
      // Centres at 1.25 and 3.75; at 0.2, 0.6, 1.0, 1.4 and 1.8.
      {ResizeFilter::Nearest, {1, 2, 3, 4, 5}, {2, 4}},
      {ResizeFilter::Nearest, {10, 20}, {10, 10, 20, 20, 20}},
      // Widened by the factor 4, the triangle reaches the lone bright pixel from both targets
      // (255 × 0.625 / 3.5 and 255 × 0.375 / 3.5); unwidened it would reach neither.
      {ResizeFilter::Triangle, {0, 0, 0, 255, 0, 0, 0, 0}, {46, 27}},
  };
  for (const auto& c : cases) {
    // One row in and one row out, so the expected values follow from the horizontal filter alone.
    auto r = resize_plane8(c.in, std::uint32_t(c.in.size()), 1, std::uint32_t(c.out.size()), 1,
                           c.filter);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.out) << int(c.filter) << " from " << c.in.size();
  }
}

TEST_F(Proxy, EncoderClampsQualityAndEmbedsTheSrgbProfile) {
  const RgbImage pic = test_picture(64, 48);
  // A failed encode is recorded as a test failure and yields an empty vector, so the comparisons
  // that follow can still run.
  auto at = [&](int quality) {
    auto r = encode_jpeg(pic.rgb, 64, 48, std::uint8_t(quality));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<std::uint8_t>{};
  };
  // Quality is held within 1 to 100. Identical bytes show the clamping, and the inequality shows
  // that quality changes the output at all.
  EXPECT_EQ(at(0), at(1));
  EXPECT_EQ(at(255), at(100));
  EXPECT_NE(at(1), at(100));
  for (const auto& [quality, estimated] :
       {std::pair(0, "1"), std::pair(75, "75"), std::pair(255, "100")}) {
    const fs::path p = dir_ / ("q" + std::to_string(quality) + ".jpg");
    ASSERT_TRUE(write_file_bytes(p, at(quality)).ok());
    // ImageMagick estimates the quality from the file's quantisation tables, so this tests what
    // was really encoded and not a stored number.
    EXPECT_EQ(run("identify -format %Q " + q(p)), estimated);
    EXPECT_EQ(identify(p), "64x48|sRGB built-in");
    EXPECT_EQ(
        run("exiftool -s3 -ICC_Profile:ColorSpaceData -ICC_Profile:ProfileDescription " + q(p)),
        "RGB\nsRGB built-in");
  }
  // Extra bytes are ignored; too few are refused.
  std::vector<std::uint8_t> more = pic.rgb;
  more.push_back(9);
  EXPECT_EQ(*encode_jpeg(more, 64, 48, 80), at(80));
  auto few = encode_jpeg(std::span(pic.rgb).first(pic.rgb.size() - 1), 64, 48, 80);
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error(), "Failed to create image buffer");
  // The buffer has its full length, so the length check lets it through; the encoder refuses it
  // because JPEG stores each dimension in 16 bits, at most 65535.
  auto huge = encode_jpeg(std::vector<std::uint8_t>(70000 * 3), 70000, 1, 80);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().rfind("JPEG encode failed: ", 0), 0u) << huge.error();
}

TEST_F(Proxy, ProxyAndThumbnailOfAJpegAreUprightFittedAndTagged) {
  const fs::path jpg = source("photo.JPG", 800, 600, "-quality 92");
  // Orientation 6: a quarter turn clockwise, so the proxy is portrait.
  auto proxy = generate_proxy(jpg, 400, 80, 6, nullptr);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  EXPECT_EQ(std::pair(proxy->width, proxy->height), std::pair(300u, 400u));
  ASSERT_TRUE(write_proxy_file(jpg, dir_ / "proxy.jpg", 400, 80, 6, nullptr).ok());
  EXPECT_EQ(identify(dir_ / "proxy.jpg"), "300x400|sRGB built-in");

  // The thumbnail from that proxy: fitted again, never turned a second time.
  auto thumb = generate_thumbnail(dir_ / "proxy.jpg", dir_ / "thumb.jpg", 128, 75);
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  // 300 × 128 / 400 = 96. A second turn would have given 128x96.
  EXPECT_EQ(*thumb, std::pair(96u, 128u));
  EXPECT_EQ(identify(dir_ / "thumb.jpg"), "96x128|sRGB built-in");
  // No enlarging: a thumbnail box larger than the image keeps its size.
  ASSERT_TRUE(generate_thumbnail(dir_ / "proxy.jpg", dir_ / "big.jpg", 5000, 75).ok());
  EXPECT_EQ(identify(dir_ / "big.jpg"), "300x400|sRGB built-in");

  // The missing folder is not created on the way; the system's error is passed on with its number.
  auto nowhere = write_proxy_file(jpg, dir_ / "no" / "proxy.jpg", 400, 80, 1, nullptr);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error(), "No such file or directory (os error 2)");
}

TEST_F(Proxy, FilterFollowsTheSourceType) {
  // The same picture as JPEG and PNG: Catmull-Rom for the first, Lanczos3 for the second.
  const fs::path jpg = source("pic.jpg", 640, 480, "-quality 95");
  const fs::path png = source("pic.png", 640, 480);
  const std::pair<fs::path, ResizeFilter> cases[] = {{jpg, ResizeFilter::CatmullRom},
                                                     {png, ResizeFilter::Lanczos3}};
  for (const auto& [path, filter] : cases) {
    auto proxy = generate_proxy(path, 200, 85, 1, nullptr);
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    // The JPEG decodes reduced (240x180 here), the PNG at full size.
    auto fitted = decode_source_for_fit(path, nullptr, true, 200);
    ASSERT_TRUE(fitted.ok());
    const RgbImage& decoded = fitted->image;
    // The picture's true extent in decoded pixels is passed beside the buffer size, since a
    // reduced decode rounds up to whole pixels and the two may differ. Here they agree: 640 × 3 /
    // 8 = 240.
    auto small = resize_rgb8_extent(decoded.rgb, decoded.width, decoded.height, 640 * fitted->scale,
                                    480 * fitted->scale, 200, 150, filter);
    auto other = resize_rgb8_extent(
        decoded.rgb, decoded.width, decoded.height, 640 * fitted->scale, 480 * fitted->scale, 200,
        150, filter == ResizeFilter::Lanczos3 ? ResizeFilter::CatmullRom : ResizeFilter::Lanczos3);
    ASSERT_TRUE(small.ok() && other.ok());
    // Equal bytes demand the same filter, size and quality at once. The next check shows that the
    // other filter gives different bytes, without which equality would not identify the filter.
    EXPECT_EQ(proxy->jpeg, *encode_jpeg(*small, 200, 150, 85)) << path;
    EXPECT_NE(proxy->jpeg, *encode_jpeg(*other, 200, 150, 85)) << path;
  }
}

// Peak signal-to-noise ratio in decibels over all samples; higher means closer. A mean squared
// error of 1 gives about 48, and the floor of 38 used below matches an error of about 10.3, some
// 3.2 levels root mean square.
double psnr(const RgbImage& a, const RgbImage& b) {
  EXPECT_EQ(a.rgb.size(), b.rgb.size());
  double se = 0;
  for (std::size_t i = 0; i < std::min(a.rgb.size(), b.rgb.size()); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    se += d * d;
  }
  // The lower bound of 1 avoids dividing zero by zero for empty images, which then count as equal.
  const double mse = se / double(std::max<std::size_t>(a.rgb.size(), 1));
  // Equal images have no finite ratio, so 99 stands in, above the floors tested here.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(Proxy, ReducedDecodeOfAPhotographMatchesTheFullSizePath) {
  struct Case {
    const char* photo;
    std::uint32_t limit, orientation;
    std::pair<std::uint32_t, std::uint32_t> reduced;  // the largest DCT reduction that covers
  };
  // Reductions go in eighths, and the smallest result still at least as large as the target wins.
  // For 600x400 in 256, 3/8 gives 225, too narrow, so 4/8 gives 300. A width of 741 at 5/8 is
  // 463.1, rounded up to 464.
  const Case cases[] = {
      {"coffee.png", 256, 1, {300, 200}},      // 1/2
      {"coffee.png", 256, 6, {300, 200}},      // portrait: turned after the resize
      {"coffee.png", 200, 8, {225, 150}},      // 3/8
      {"motorcycle.png", 400, 8, {464, 313}},  // 5/8 of an odd width, rounded up
      {"motorcycle.png", 300, 3, {371, 250}},  // 1/2
      {"coffee.png", 1000, 1, {600, 400}},     // no reduction when nothing is scaled down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.photo) + " limit " + std::to_string(c.limit) + " orientation " +
                 std::to_string(c.orientation));
    const fs::path jpg = dir_ / "photo.jpg";
    ASSERT_EQ(
        run("convert " + q(fs::path(ZELVIO_TEST_PHOTO_DIR) / c.photo) + " -quality 90 " + q(jpg)),
        "");
    auto fitted = decode_jpeg_for_fit(jpg, c.limit);
    ASSERT_TRUE(fitted.ok()) << fitted.error();
    // The decoder's image is not yet turned, so the expected size stays landscape for orientations
    // 6 and 8 too.
    EXPECT_EQ(std::pair(fitted->image.width, fitted->image.height), c.reduced);
    // What the export counts a render's memory from, before it decodes.
    EXPECT_EQ(jpeg_fitted_size(fitted->coded_width, fitted->coded_height, c.limit), c.reduced);

    // The full-size path: whole frame, turned, then resized.
    auto full = decode_source_image(jpg, nullptr, true);
    ASSERT_TRUE(full.ok());
    RgbImage upright = apply_orientation(std::move(*full), c.orientation);
    // The limit bounds the longer side, so turning before the fit, as here, or after it, as in the
    // proxy, leads to the same final size.
    const auto [tw, th] = fit_within(upright.width, upright.height, c.limit);
    auto px =
        resize_rgb8(upright.rgb, upright.width, upright.height, tw, th, ResizeFilter::CatmullRom);
    ASSERT_TRUE(px.ok());
    // At quality 100 the encoder adds next to nothing to the difference being measured.
    ASSERT_TRUE(write_file_bytes(dir_ / "ref.jpg", *encode_jpeg(*px, tw, th, 100)).ok());

    // The same quality of 100 as the reference, so that the difference measured comes from
    // decoding and resizing.
    ASSERT_TRUE(
        write_proxy_file(jpg, dir_ / "proxy.jpg", c.limit, 100, c.orientation, nullptr).ok());
    EXPECT_EQ(identify(dir_ / "proxy.jpg"), identify(dir_ / "ref.jpg"));
    auto got = decode_jpeg_rgb(dir_ / "proxy.jpg");
    auto want = decode_jpeg_rgb(dir_ / "ref.jpg");
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_GE(psnr(*got, *want), 38.0);

    // The thumbnail from that proxy, reduced in turn, against one from the whole proxy; two
    // fifths of the proxy, as an import's 512 of 2560, leave the reduced decode some room.
    const std::uint32_t side = c.limit * 2 / 5;
    auto t = generate_thumbnail(dir_ / "proxy.jpg", dir_ / "thumb.jpg", side, 100);
    ASSERT_TRUE(t.ok()) << t.error();
    auto proxy_px = decode_jpeg_rgb(dir_ / "proxy.jpg");
    const auto [sw, sh] = fit_within(proxy_px->width, proxy_px->height, side);
    EXPECT_EQ(*t, std::pair(sw, sh));
    // The reference is resized from the fully decoded proxy, so both thumbnails start from the
    // same file and differ in the decode alone.
    auto tpx = resize_rgb8(proxy_px->rgb, proxy_px->width, proxy_px->height, sw, sh,
                           ResizeFilter::CatmullRom);
    ASSERT_TRUE(write_file_bytes(dir_ / "tref.jpg", *encode_jpeg(*tpx, sw, sh, 100)).ok());
    EXPECT_EQ(identify(dir_ / "thumb.jpg"), identify(dir_ / "tref.jpg"));
    EXPECT_GE(psnr(*decode_jpeg_rgb(dir_ / "thumb.jpg"), *decode_jpeg_rgb(dir_ / "tref.jpg")),
              38.0);
  }
}

TEST_F(Proxy, HeifIsNotTurnedAndThumbnailsReadNoRawOrHeif) {
  const fs::path png = source("pic.png", 96, 64);
  const fs::path heic = dir_ / "pic.heic";
  // The echo turns the exit status into text: "ok" appears only if heif-enc exits with 0. Its own
  // chatter on stdout is thrown away.
  ASSERT_EQ(run("heif-enc -q 90 " + q(png) + " -o " + q(heic) + " >/dev/null && echo ok"), "ok");
  // Orientation 8 from EXIF would turn it; HEIF decodes upright already.
  auto proxy = generate_proxy(heic, 2560, 80, 8, nullptr);
  ASSERT_TRUE(proxy.ok()) << proxy.error();
  // A turn would have given 64x96. The limit of 2560 exceeds both sides, so the size is kept as
  // well.
  EXPECT_EQ(std::pair(proxy->width, proxy->height), std::pair(96u, 64u));

  // Thumbnails come from proxies: the decoder program and the HEIF codec are never asked.
  std::ofstream(dir_ / "x.nef") << "not a raw file";
  for (const fs::path& p : {heic, dir_ / "x.nef"}) {
    auto t = generate_thumbnail(p, dir_ / "t.jpg", 64, 70);
    ASSERT_FALSE(t.ok()) << p;
    // The message may say anything else; either of these texts would show that the call had gone
    // on to the raw decoder or the HEIF codec.
    EXPECT_EQ(t.error().find("raw-decoder sidecar"), std::string::npos) << t.error();
    EXPECT_EQ(t.error().find("HEIF"), std::string::npos) << t.error();
  }
  // A refused source must leave no output behind.
  EXPECT_FALSE(fs::exists(dir_ / "t.jpg"));
}

// Needs python3 with numpy and the fixtures module, whose folder is the script's first argument;
// the second is the DNG to write. The mosaic is 400x300 with colour ramps up to 0.6 × 4000 = 2400,
// below the white level of 4000.
TEST_F(Proxy, RawProxyGoesThroughTheDecoderProgram) {
  ::setenv("ZELVIO_RAW_DECODER_EXE", ZELVIO_TEST_RAW_DECODER, 1);
  const fs::path dng = dir_ / "shot.dng";
  std::ofstream(dir_ / "make.py")
      << "import sys, numpy\nsys.path.insert(0, sys.argv[1])\nimport dng_fixtures as d\n"
         "y, x = numpy.mgrid[0:300, 0:400]\n"
         "rgb = numpy.stack([x / 400, y / 300, 0.5 + 0 * x], axis=-1) * 0.6\n"
         "d.write_cfa_dng(sys.argv[2], d.bayer_from_rgb((rgb * 4000).astype(numpy.uint16)),"
         " white=4000, orientation=6)\n";
  ASSERT_EQ(std::system(
                ("/usr/bin/python3 " + q(dir_ / "make.py") + " '" ZELVIO_TEST_E2E_DIR "' " + q(dng))
                    .c_str()),
            0);
  ASSERT_TRUE(write_proxy_file(dng, dir_ / "proxy.jpg", 200, 80, 6, nullptr).ok());
  // The caller's orientation turns the decoder's stored pixels.
  const std::string seen = identify(dir_ / "proxy.jpg");
  // 400x300 in 200, turned, is 150x200. A decoded size slightly off 4:3 can make the short side
  // 149, so that passes too.
  EXPECT_TRUE(seen == "150x200|sRGB built-in" || seen == "149x200|sRGB built-in") << seen;
  ASSERT_TRUE(generate_thumbnail(dir_ / "proxy.jpg", dir_ / "thumb.jpg", 64, 75).ok());
  // Drops the two digits of the width, which depends on the proxy: 150 × 64 / 200 = 48, while 149
  // gives 47.7.
  EXPECT_EQ(identify(dir_ / "thumb.jpg").substr(2), "x64|sRGB built-in");
}

TEST(ProxyOutputSettings, FollowTheProxySettingsOrTheirFallback) {
  settings::ProxyConfig cfg;
  cfg.proxy_max_size = 3840;
  cfg.proxy_quality = 90;
  const auto read = proxy_output_settings(Result<settings::ProxyConfig>(cfg));
  EXPECT_EQ(std::tuple(read.proxy_max_size, int(read.proxy_quality), read.thumbnail_size,
                       int(read.thumbnail_quality)),
            std::tuple(3840u, 90, 512u, 75));
  // Unreadable settings are not the same as an untouched configuration: the thumbnail size stays
  // 512, but its quality becomes 70 instead of the 75 that goes with readable settings.
  const auto unreadable = proxy_output_settings(Result<settings::ProxyConfig>(fail("x")));
  EXPECT_EQ(std::tuple(unreadable.proxy_max_size, int(unreadable.proxy_quality),
                       unreadable.thumbnail_size, int(unreadable.thumbnail_quality)),
            std::tuple(2560u, 80, 512u, 70));
}

}  // namespace
}  // namespace zv::imaging
