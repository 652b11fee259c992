/*
 * Draws short texts on a small white canvas and judges the result by its pixels, without reference
 * pictures. Most tests go through one helper that fixes the box's origin and returns the finished
 * canvas, which is then compared with another drawing or searched for darkened pixels. Expected
 * positions follow from a line pitch of 1.25 times the requested size and from the shadow's offset
 * of two pixels.
 */
#include "zelvio/imaging/text_drawing.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <vector>

namespace zv::imaging {
namespace {

using ::testing::HasSubstr;

// The buffer is sized from the literals 300 and 200, not from w and h, so all of them must change
// together.
struct Canvas {
  std::uint32_t w = 300, h = 200;
  std::vector<std::uint8_t> px = std::vector<std::uint8_t>(std::size_t(300) * 200 * 4, 255);

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return &px[(std::size_t(y) * w + x) * 4];
  }
  // Rows holding a pixel the text made darker (white text on white shows only its shadow).
  std::vector<std::uint32_t> ink_rows() const {
    // Stopping at a row's first dark pixel lists each row once, in ascending order, so front() and
    // back() are the topmost and lowest inked rows. Only the red byte is tested, so a text colour
    // with full red shows up through its shadow alone.
    std::vector<std::uint32_t> rows;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if (at(x, y)[0] < 255) {
          rows.push_back(y);
          break;
        }
    return rows;
  }
  bool operator==(const Canvas& o) const { return px == o.px; }
};

// The box starts at (10, 0). The default colour is blue, since red is the lowest byte; its zero
// red makes the text visible to ink_rows.
Canvas drawn(std::string_view text, float size,
             std::optional<std::string_view> family = std::nullopt, float box_h = 200,
             std::uint32_t colour = 0x00FF0000, TextAlign align = TextAlign::Left,
             float box_w = 280) {
  Canvas c;
  draw_text_on_image(c.px, c.w, c.h, 10, 0, box_w, box_h, text, size, colour, family, align);
  return c;
}

TEST(DrawTextTest, BlankTextsAndShortBuffersDrawNothing) {
  EXPECT_EQ(drawn(" \n \t\n", 20), Canvas{});
  // Ten bytes hold two whole pixels, far fewer than the 60000 that the stated size needs.
  std::vector<std::uint8_t> short_px(10);
  draw_text_on_image(short_px, 300, 200, 0, 0, 100, 100, "A", 20, 0, std::nullopt, TextAlign::Left);
  EXPECT_EQ(short_px, std::vector<std::uint8_t>(10, 0));
}

TEST(DrawTextTest, LinesAreCentredAsABlockAndEmptyLinesCount) {
  // Box 200 high, pitch 25: one line starts at 87.5, two at 75, three at 62.5.
  const auto first_ink = [](const Canvas& c) { return c.ink_rows().front(); };
  // The trailing newline in "A\n" counts as a second, empty line. The starts round to 88, 75 and
  // 63, which gives the differences 13 and 12 below.
  const auto one = first_ink(drawn("A", 20)), two = first_ink(drawn("A\n", 20)),
             three = first_ink(drawn("A\n\nA", 20));
  EXPECT_NEAR(int(one) - int(two), 13, 1);
  EXPECT_NEAR(int(two) - int(three), 12, 1);
  const auto rows = drawn("A\n\nA", 20).ink_rows();
  const auto in_band = [&](int lo, int hi) {
    return std::any_of(rows.begin(), rows.end(),
                       [&](std::uint32_t r) { return int(r) >= lo && int(r) < hi; });
  };
  EXPECT_TRUE(in_band(63, 88));
  // The first line's shadow reaches two pixels further down, so the empty band is tested from
  // three rows below its start.
  EXPECT_FALSE(in_band(88 + 3, 113)) << "the middle line is empty";
  EXPECT_TRUE(in_band(113, 138));
}

TEST(DrawTextTest, WhiteSpaceRunsAreOneSpaceAndLongWordsStandAlone) {
  EXPECT_EQ(drawn("Hello   \tworld", 20), drawn("Hello world", 20));
  // A box 60 wide cannot hold both words at this size, so the space becomes a line break.
  const auto wrapped = drawn("Hello world", 20, std::nullopt, 200, 0, TextAlign::Left, 60);
  EXPECT_EQ(wrapped, drawn("Hello\nworld", 20, std::nullopt, 200, 0, TextAlign::Left, 60));
  EXPECT_NE(wrapped, drawn("Hello world", 20));
}

TEST(DrawTextTest, SmallSizesDrawAtEightPixelsWithTheRequestedPitch) {
  // No box height: the block starts at the top, so one line at 4 and at 8 are the same.
  EXPECT_EQ(drawn("Ag", 4, std::nullopt, 0), drawn("Ag", 8, std::nullopt, 0));
  const auto rows4 = drawn("A\nA", 4, std::nullopt, 0).ink_rows();
  const auto rows8 = drawn("A\nA", 8, std::nullopt, 0).ink_rows();
  EXPECT_LT(rows4.back(), rows8.back()) << "a pitch of 5, not 10";
}

TEST(DrawTextTest, TextColourIsOpaqueAndTheShadowShowsInAlphaOnly) {
  // The colour's top byte is ignored: with 00 or FF there, the text is written with alpha 255.
  EXPECT_EQ(drawn("Shadow", 40, std::nullopt, 200, 0x00FFFFFF),
            drawn("Shadow", 40, std::nullopt, 200, 0xFFFFFFFF));
  const auto c = drawn("Shadow", 40, std::nullopt, 200, 0xFFFFFFFF);
  bool shadow = false;
  for (std::size_t i = 0; i < c.px.size(); i += 4)
    shadow |= c.px[i] == 0 && c.px[i + 1] == 0 && c.px[i + 2] == 0 && c.px[i + 3] == 200;
  EXPECT_TRUE(shadow) << "a fully covered shadow pixel is black with alpha 200";
}

TEST(DrawTextTest, AlignmentPlacesEachLineInTheBox) {
  const auto left_of_ink = [](const Canvas& c) {
    // Starting at the canvas width means that a drawing without ink would return 300.
    std::uint32_t min_x = c.w;
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x)
        if (c.at(x, y)[0] < 255) min_x = std::min(min_x, x);
    return min_x;
  };
  const auto l = left_of_ink(drawn("Mm", 30, std::nullopt, 200, 0, TextAlign::Left));
  const auto m = left_of_ink(drawn("Mm", 30, std::nullopt, 200, 0, TextAlign::Center));
  const auto r = left_of_ink(drawn("Mm", 30, std::nullopt, 200, 0, TextAlign::Right));
  EXPECT_LT(l, 14u);
  // Centring shifts a line by half the free width and right alignment by all of it, so the middle
  // position lies halfway, give or take rounding.
  EXPECT_NEAR(double(m - l), double(r - l) / 2, 1.0);
  EXPECT_GT(r, 200u);
}

TEST(DrawTextTest, FamiliesUseTheirStandInsAndUnknownNamesFallBackOnce) {
  const auto roboto = drawn("Family", 30);
  const auto arial = drawn("Family", 30, std::string_view("  Arial "));
  EXPECT_NE(arial, roboto);
  EXPECT_NE(arial, Canvas{});
  EXPECT_EQ(drawn("Family", 30, std::string_view("Verdana")),
            drawn("Family", 30, std::string_view("Trebuchet MS")))
      << "one stand-in for both";
  EXPECT_EQ(drawn("Family", 30, std::string_view("   ")), roboto);

  ::testing::internal::CaptureStdout();
  // Family names are matched with case, so "arial" is unknown although "Arial" is served. The
  // capture must enclose the first lookup of this name in the process: the miss is cached, and
  // later lookups print nothing.
  const auto lower = drawn("Family", 30, std::string_view("arial"));
  const auto again = drawn("Family", 30, std::string_view("arial"));
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[ExportProcessor] Police « arial » introuvable, Roboto utilisée\n");
  EXPECT_EQ(lower, roboto);
  EXPECT_EQ(again, roboto);
}

TEST(DrawTextTest, TextsOutsideThePictureAreClipped) {
  Canvas c;
  draw_text_on_image(c.px, c.w, c.h, -50, -30, 100, 10, "Clipped text", 40, 0, std::nullopt,
                     TextAlign::Left);
  // 1e30 saturates to the largest int, where adding the shadow's offset must not overflow. Nothing
  // of this text lands on the canvas; the ink checked below comes from the first call.
  draw_text_on_image(c.px, c.w, c.h, 1e30f, 2e9f, 100, 10, "Far", 40, 0, std::nullopt,
                     TextAlign::Left);
  EXPECT_FALSE(c.ink_rows().empty());
}

}  // namespace
}  // namespace zv::imaging
