#include <gtest/gtest.h>

#include <cmath>

#include "zelvio/core/log_capture.h"
#include "zelvio/export/processor/render.h"

namespace zv::export_processor {
namespace {

using export_records::ExportAnonymize;
using export_records::NormRect;

// A checkerboard of 2-pixel squares (0 and 240), alpha varying by column.
std::vector<std::uint8_t> checker(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = ((x / 2 + y / 2) % 2) ? 240 : 0;
      p[3] = std::uint8_t(100 + x % 100);
    }
  return px;
}

TEST(AnonymizeTest, StrengthGivesTheCellCount) {
  struct Case {
    float strength;
    std::uint32_t cells;
  } cases[] = {{1, 2}, {0, 16}, {0.5f, 9}, {-3, 16}, {7, 2}, {NAN, 16}};
  for (const auto& c : cases) EXPECT_EQ(anonymize_cells(c.strength), c.cells) << c.strength;
}

TEST(AnonymizeTest, RegionsBecomeCoarseInsideAndFadeAtTheirBorder) {
  const std::uint32_t w = 300, h = 200;
  auto px = checker(w, h);
  const auto before = px;
  ExportAnonymize req;
  req.regions =
      std::vector<NormRect>{{0.1f, 0.1f, 2.0f / 3, 0.5f}};  // 200 × 100 pixels at (30, 20)
  req.strength = 0;
  anonymize_eye_regions(px, w, h, req);
  const auto grey = [&](const std::vector<std::uint8_t>& p, std::uint32_t x, std::uint32_t y) {
    return int(p[(std::size_t(y) * w + x) * 4]);
  };
  // The centre is the coarse copy: the 2-pixel squares are averaged away.
  for (std::uint32_t x = 120; x < 140; ++x) EXPECT_NEAR(grey(px, x, 70), 120, 25) << x;
  // The outermost pixels barely move; outside the region nothing does.
  EXPECT_NEAR(grey(px, 30, 70), grey(before, 30, 70), 3);
  EXPECT_EQ(grey(px, 29, 70), grey(before, 29, 70));
  EXPECT_EQ(grey(px, 230, 70), grey(before, 230, 70));
  for (std::size_t i = 3; i < px.size(); i += 4) ASSERT_EQ(px[i], before[i]) << "alpha is kept";
}

TEST(AnonymizeTest, NarrowEmptyAndOutsideRegionsChangeNothing) {
  const std::uint32_t w = 120, h = 120;
  const auto before = checker(w, h);
  ExportAnonymize req;
  req.strength = 0;
  req.regions = std::vector<NormRect>{};  // an empty list: no detection either
  req.manual_regions = {{0.5f, 0.0f, 4.0f / 120, 100.0f / 120},  // 4 × 100 keeps its size
                        {1.5f, 0.2f, 0.3f, 0.3f},                // wholly outside
                        {0.2f, 0.2f, 0, 0.5f},                   // no width
                        {NAN, 0.2f, 0.1f, 0.1f}};
  auto px = before;
  log::LogCapture log;
  anonymize_eye_regions(px, w, h, req);
  EXPECT_EQ(px, before);
  EXPECT_EQ(log.all(), "") << "an empty eye list runs no detection";
  // Without a list the detector runs (and, without its model here, finds nothing).
  req.regions.reset();
  anonymize_eye_regions(px, w, h, req);
  EXPECT_EQ(px, before);
  EXPECT_NE(log.all(), "");
}

}  // namespace
}  // namespace zv::export_processor
