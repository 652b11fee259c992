#include "zelvio/mouth_alignment/mouth_alignment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zelvio/core/log_capture.h"
#include "zelvio/imaging/decode.h"

namespace zv::mouth_alignment {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLip = "[170, 60, 70]";
constexpr const char* kTeeth = "[235, 230, 225]";

class MouthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("zelvio-mouth-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  int python(const std::string& args) {
    return std::system(
        (std::string(ZELVIO_PYTHON_EXE) + " " ZELVIO_MOUTH_FIXTURES_SCRIPT " " + args).c_str());
  }
  // A picture of `shapes` (JSON list) on grey, as a PNG.
  fs::path draw(const std::string& name, int w, int h, const std::string& shapes, int blur = 0) {
    std::ofstream(dir_ / "spec.json") << "{\"size\": [" << w << ", " << h << "], \"blur\": " << blur
                                      << ", \"shapes\": " << shapes << "}";
    const fs::path out = dir_ / name;
    EXPECT_EQ(python("draw " + out.string() + " " + (dir_ / "spec.json").string()), 0);
    return out;
  }
  imaging::RgbImage decode(const fs::path& p) {
    auto r = imaging::decode_general_rgb(p);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : imaging::RgbImage{};
  }
  fs::path dir_;
};

std::string shape(const char* kind, double cx, double cy, double w, double h, double angle,
                  const char* colour) {
  return std::string("{\"kind\": \"") + kind + "\", \"center\": [" + std::to_string(cx) + ", " +
         std::to_string(cy) + "], \"size\": [" + std::to_string(w) + ", " + std::to_string(h) +
         "], \"angle\": " + std::to_string(angle) + ", \"colour\": " + colour + "}";
}

// Lips 300 × 120 with teeth 160 × 40, both scaled and turned about (cx, cy).
std::string mouth(double cx, double cy, double s, double angle) {
  return "[" + shape("ellipse", cx, cy, 300 * s, 120 * s, angle, kLip) + ", " +
         shape("rect", cx, cy, 160 * s, 40 * s, angle, kTeeth) + "]";
}

TEST_F(MouthTest, DetectsMouthTeethAngleAndConfidence) {
  struct Case {
    const char* name;
    std::string shapes;
    bool found;
    float cx, cy, mw, mh, tw, th, angle, confidence;
  };
  const float nan = std::nanf("");
  // Filled solid rectangles: the cluster is one parity class of the pixels, a quarter of them,
  // so fill = 2 × 151 × 61 / (300 × 120) for 301 × 121 pixels.
  const Case cases[] = {
      {"lips and teeth", mouth(500, 400, 1, 0), true, 500, 400, 300, 120, 160, 40, 0, nan},
      // A thin band's upper half lies along the band: its slope is the turn.
      {"band turned 8", "[" + shape("rect", 500, 400, 300, 4, 8, kLip) + "]", true, 500, 400, nan,
       nan, nan, nan, 8, nan},
      {"band turned -12", "[" + shape("rect", 500, 400, 300, 4, -12, kLip) + "]", true, 500, 400,
       nan, nan, nan, nan, -12, nan},
      {"no shape penalty", "[" + shape("rect", 500, 400, 301, 121, 0, kLip) + "]", true, 500, 400,
       300, 120, 180, 60, 0, 0.5f * std::min(2.0f * 151 * 61 / (300 * 120), 1.0f) + 0.5f},
      {"square", "[" + shape("rect", 500, 400, 201, 201, 0, kLip) + "]", true, 500, 400, 200, 200,
       120, 100, 0, 0.5f * std::min(2.0f * 101 * 101 / (200 * 200), 1.0f) + 0.5f * 0.4f},
      {"six times as wide", "[" + shape("rect", 500, 400, 601, 101, 0, kLip) + "]", true, 500, 400,
       600, 100, nan, nan, 0, 0.5f * std::min(2.0f * 301 * 51 / (600 * 100), 1.0f)},
      // Teeth in a 20 × 20 block split into four classes of 100 points: the mouth sizes stand in;
      // 21 × 20 gives classes of 110, measured 20 × 18.
      {"100 teeth points",
       "[" + shape("rect", 500, 400, 301, 121, 0, kLip) + ", " +
           shape("rect", 500, 400, 20, 20, 0, kTeeth) + "]",
       true, nan, nan, 300, 120, 180, 60, 0, nan},
      {"110 teeth points",
       "[" + shape("rect", 500, 400, 301, 121, 0, kLip) + ", " +
           shape("rect", 500, 400, 21, 20, 0, kTeeth) + "]",
       true, nan, nan, 300, 120, 20, 18, 0, nan},
      // Pure white is not teeth.
      {"white teeth",
       "[" + shape("rect", 500, 400, 301, 121, 0, kLip) + ", " +
           shape("rect", 500, 400, 81, 41, 0, "[255, 255, 255]") + "]",
       true, nan, nan, nan, nan, 0.6f * 300, nan, nan, nan},
      {"too small", "[" + shape("rect", 500, 400, 20, 12, 0, kLip) + "]", false, nan, nan, nan, nan,
       nan, nan, nan, nan},
      {"outside the central part", "[" + shape("rect", 60, 400, 80, 40, 0, kLip) + "]", false, nan,
       nan, nan, nan, nan, nan, nan, nan},
  };
  auto near = [](float got, float want, float tol, const char* what) {
    if (!std::isnan(want)) {
      EXPECT_NEAR(got, want, tol) << what;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto img = decode(draw("m.png", 1000, 800, c.shapes));
    const MouthDetection m = detect_mouth(img);
    ASSERT_EQ(m.found, c.found);
    if (!c.found) continue;
    near(m.center_x, c.cx, 1.0f, "cx");
    near(m.center_y, c.cy, 1.0f, "cy");
    near(m.mouth_width, c.mw, 2.0f, "mouth width");
    near(m.mouth_height, c.mh, 2.0f, "mouth height");
    near(m.teeth_width, c.tw, 2.0f, "teeth width");
    near(m.teeth_height, c.th, 2.0f, "teeth height");
    near(m.angle, c.angle, 0.5f, "angle");
    near(m.confidence, c.confidence, 0.01f, "confidence");
  }
  log::LogCapture logs;
  EXPECT_FALSE(detect_mouth(decode(draw("s.png", 1000, 800,
                                        "[" + shape("rect", 500, 400, 21, 13, 0, kLip) + "]")))
                   .found);
  EXPECT_EQ(logs.count("[zelvio_lib::mouth_alignment][WARN] Détection filtrée: taille 20x12 hors "
                       "limites (30-950)x(16-720)"),
            1)
      << logs.all();
  EXPECT_FALSE(detect_mouth(decode(draw("e.png", 1000, 800, "[]"))).found);
  EXPECT_EQ(logs.count("Aucun candidat trouvé pour la détection de bouche"), 1);
}

TEST(LargestCluster, TwoPixelStepsAndTies) {
  // A solid 4 × 2 block splits by parity into four groups of two; the first listed wins.
  std::vector<std::uint8_t> mask(8 * 4, 0);
  std::vector<Point> pts;
  for (int y = 1; y < 3; ++y)
    for (int x = 2; x < 6; ++x) mask[std::size_t(y * 8 + x)] = 1, pts.emplace_back(x, y);
  const auto best = largest_cluster(mask, pts, 8, 4);
  EXPECT_EQ(best, (std::vector<Point>{{2, 1}, {4, 1}}));
  // Points two apart along a diagonal chain are joined; a gap of three is not.
  std::vector<std::uint8_t> m2(10 * 10, 0);
  std::vector<Point> chain{{0, 0}, {2, 2}, {4, 4}, {7, 7}, {9, 9}};
  for (auto [x, y] : chain) m2[std::size_t(y * 10 + x)] = 1;
  EXPECT_EQ(largest_cluster(m2, chain, 10, 10), (std::vector<Point>{{0, 0}, {2, 2}, {4, 4}}));
}

TEST_F(MouthTest, AlignsTheAfterMouthOntoTheBeforeMouth) {
  const fs::path before = draw("before.png", 1000, 800, mouth(500, 420, 1, 0));
  const fs::path after = draw("after.png", 1200, 900, mouth(650, 380, 0.8, 0));
  for (const char* name : {"aligned.png", "aligned.jpg"}) {
    const fs::path out = dir_ / name;
    auto r = align_by_mouth(before, after, out);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NEAR(r->transform.scale, 1.25f, 0.02f);
    EXPECT_NEAR(r->transform.rotation, 0.0f, 0.5f);
    EXPECT_NEAR(r->transform.tx, 0 - 1.25f * (650 - 600), 2.0f);
    EXPECT_NEAR(r->transform.ty, 20 - 1.25f * (380 - 450), 2.0f);
    EXPECT_GT(r->confidence, 0.5f);
    // The written picture has the before size and its mouth where the before mouth is.
    const auto aligned = decode(out);
    ASSERT_EQ(aligned.width, 1000u);
    ASSERT_EQ(aligned.height, 800u);
    const MouthDetection m = detect_mouth(aligned);
    ASSERT_TRUE(m.found) << name;
    EXPECT_NEAR(m.center_x, 500, 2.0f) << name;
    EXPECT_NEAR(m.center_y, 420, 2.0f) << name;
    // The bilinear rim adds a few lip-coloured pixels on each side.
    EXPECT_NEAR(m.mouth_width, 300, 8.0f) << name;
  }
  // No mouth in the after photo: the after photo resized to the before size, identity.
  const fs::path empty = draw("empty.png", 640, 480, "[]");
  auto none = align_by_mouth(before, empty, dir_ / "fallback.png");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->transform.scale, 1.0f);
  EXPECT_EQ(none->transform.tx, 0.0f);
  EXPECT_EQ(none->confidence, 0.0f);
  EXPECT_EQ(decode(dir_ / "fallback.png").width, 1000u);

  auto unknown = align_by_mouth(before, after, dir_ / "aligned.xyz");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().rfind("Erreur sauvegarde image alignée: ", 0), 0u) << unknown.error();
  auto missing = align_by_mouth(dir_ / "absent.png", after, dir_ / "x.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Erreur chargement image avant: ", 0), 0u);
  auto missing_after = align_by_mouth(before, dir_ / "absent.png", dir_ / "x.png");
  ASSERT_FALSE(missing_after.ok());
  EXPECT_EQ(missing_after.error().rfind("Erreur chargement image après: ", 0), 0u);
}

// A mouth moved by (-60, +40) px: on a plain background the shift brings it back; on a face of
// skin colour, which the colour rule also takes for lips, the face is found in both pictures
// instead, so nothing moves while the confidence stays that of a mouth-like shape.
TEST_F(MouthTest, MovedMouthIsFoundOnAPlainBackgroundOnly) {
  const std::string skin = shape("ellipse", 500, 400, 700, 760, 0, "[224, 172, 140]") + ", ";
  for (const std::string& face : {std::string(), skin}) {
    const fs::path before =
        draw("before.png", 1000, 800, "[" + face + mouth(500, 420, 1, 0).substr(1));
    const fs::path after =
        draw("after.png", 1000, 800, "[" + face + mouth(440, 460, 1, 0).substr(1));
    auto r = align_by_mouth(before, after, dir_ / "aligned.png");
    ASSERT_TRUE(r.ok()) << r.error();
    const MouthDetection m = detect_mouth(decode(after));
    ASSERT_TRUE(m.found);
    EXPECT_EQ(r->transform.scale, 1.0f);
    if (face.empty()) {
      EXPECT_NEAR(m.mouth_width, 300, 2.0f);
      EXPECT_NEAR(r->transform.tx, 60, 1.0f);
      EXPECT_NEAR(r->transform.ty, -40, 1.0f);
    } else {
      EXPECT_NEAR(m.mouth_width, 700, 2.0f);
      EXPECT_EQ(r->transform.tx, 0.0f);
      EXPECT_EQ(r->transform.ty, 0.0f);
      EXPECT_GT(r->confidence, 0.4f);
    }
  }
}

TEST_F(MouthTest, TransformAgreesWithOpenCvsWarp) {
  // A textured source, turned, scaled and shifted onto a canvas of another size.
  std::string shapes = "[";
  for (int k = 0; k < 12; ++k)
    shapes += (k ? ", " : "") + shape(k % 2 ? "ellipse" : "rect", 40 + 25 * k, 60 + 13 * (k % 5),
                                      50, 30, 17 * k, k % 3 ? "[200, 30, 90]" : "[20, 180, 240]");
  // Smooth, since OpenCV's bilinear weights are quantised to 1/32 and differ on hard edges.
  const fs::path src = draw("src.png", 320, 200, shapes + "]", 3);
  const auto rgb = decode(src);
  const AlignmentTransform t{12.5f, -7.25f, 1.3f, 17.0f};
  const std::uint32_t W = 360, H = 240;
  const auto ours = warp_aligned_image(rgb_to_rgba(rgb), t, W, H);
  // Forward: p = C_out + t + s R (q − C_src).
  const double th = t.rotation * 0.017453292, c = std::cos(th) * t.scale,
               s = std::sin(th) * t.scale;
  const double ox = W * 0.5 + t.tx - (c * 160 - s * 100), oy = H * 0.5 + t.ty - (s * 160 + c * 100);
  char m[256];
  std::snprintf(m, sizeof m, "%.9f %.9f %.9f %.9f %.9f %.9f", c, -s, ox, s, c, oy);
  ASSERT_EQ(python("warp " + src.string() + " " + (dir_ / "ref.png").string() + " 360 240 " + m),
            0);
  auto ref = imaging::decode_general_rgb(dir_ / "ref.png");
  ASSERT_TRUE(ref.ok()) << ref.error();
  int compared = 0, worst = 0;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      // Off the source's edges, where the two treat the border differently.
      const double dx = x - W * 0.5 - t.tx, dy = y - H * 0.5 - t.ty;
      const double sx = (std::cos(th) * dx + std::sin(th) * dy) / t.scale + 160;
      const double sy = (std::cos(th) * dy - std::sin(th) * dx) / t.scale + 100;
      if (sx < 2 || sy < 2 || sx > 317 || sy > 197) {
        if (sx < -1 || sy < -1 || sx > 320 || sy > 200) {
          ASSERT_EQ(ours.rgba[(y * W + x) * 4 + 3], 0);
        }
        continue;
      }
      ++compared;
      for (int ch = 0; ch < 3; ++ch)
        worst = std::max(worst, std::abs(int(ours.rgba[(y * W + x) * 4 + ch]) -
                                         int(ref->rgb[(y * W + x) * 3 + ch])));
    }
  EXPECT_GT(compared, 30000);
  EXPECT_LE(worst, 1);
}

}  // namespace
}  // namespace zv::mouth_alignment
