/*
 * Checks the marks laid over a photo before export: strokes and outlines, text bands above and
 * below it, and watermarks in text or picture form. Strokes change a four-channel buffer in place,
 * while bands and watermarks take three-channel pixels and hand back a new buffer. The tests paint
 * on flat colours, so a pixel that differs from the background was drawn on. Placement and band
 * heights are first tested as plain arithmetic, then again through the pixels they lead to.
 */
#include "zelvio/export/processor/annotations.h"

#include <gmock/gmock.h>

#include <cmath>

#include "test_support.h"
#include "zelvio/imaging/picture_bytes.h"

namespace zv::export_processor {
namespace {

using namespace imaging::test_support;
using export_records::DrawPoint;
using export_records::DrawShape;

std::vector<std::uint8_t> grey_rgba(std::uint32_t w, std::uint32_t h, std::uint8_t v = 100) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4, v);
  for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 77;  // the photo's alpha must stay
  return px;
}
// Points at the first channel of pixel (x, y); w is the row length in pixels. The channel count
// must match the buffer: 4 for stroke tests, 3 for bands and watermarks. With w 300 and 3
// channels, (1, 1) starts at byte 903. Nothing is bounds-checked.
const std::uint8_t* pixel(const std::vector<std::uint8_t>& px, std::uint32_t w, std::uint32_t x,
                          std::uint32_t y, int channels = 4) {
  return &px[(std::size_t(y) * w + x) * std::size_t(channels)];
}

// Points and width are fractions, not pixels: a width of 0.01 on a 2000 × 100 picture gives a
// 20-pixel stroke.
DrawShape line(std::vector<DrawPoint> pts, float width, std::string colour, bool erase = false) {
  DrawShape s;
  s.kind = "polyline";
  s.points = std::move(pts);
  s.width = width;
  s.color = std::move(colour);
  s.erase = erase;
  return s;
}

TEST(DrawShapesTest, OnePointIsADiscOfTheStrokeWidth) {
  auto px = grey_rgba(2000, 100);
  draw_shapes(px, 2000, 100, {line({{0.5f, 0.5f}}, 0.01f, "F00")});
  // Row 50 runs through the disc's centre, so the count is its diameter. Softened edge pixels are
  // not pure red and drop out, hence the tolerance of 2.
  std::uint32_t red_cols = 0;
  for (std::uint32_t x = 0; x < 2000; ++x)
    red_cols += pixel(px, 2000, x, 50)[0] == 255 && pixel(px, 2000, x, 50)[1] == 0;
  EXPECT_NEAR(red_cols, 20, 2) << "a disc 20 pixels across";
  EXPECT_EQ(pixel(px, 2000, 1000, 50)[3], 77) << "the photo's alpha is kept";
  EXPECT_EQ(pixel(px, 2000, 1000, 30)[0], 100) << "outside the disc";
}

TEST(DrawShapesTest, ColoursOpacityAndEraser) {
  auto px = grey_rgba(200, 100);
  // The horizontal strokes lie on rows 20, 50 and 80 and are about 10 pixels thick. They cover a
  // padded colour with '#', an eight-digit colour whose last pair is opacity, and an unreadable
  // colour, which is drawn in mid grey 128 instead of being dropped. The eraser comes last because
  // it clears what was drawn before it.
  const std::vector<DrawShape> shapes{
      line({{0.1f, 0.2f}, {0.9f, 0.2f}}, 0.05f, " #00ff00 "),
      line({{0.1f, 0.5f}, {0.9f, 0.5f}}, 0.05f, "0000ff80"),
      line({{0.1f, 0.8f}, {0.9f, 0.8f}}, 0.05f, "not a colour"),
      line({{0.5f, 0.0f}, {0.5f, 1.0f}}, 0.05f, "", true),  // clears the strokes it crosses
  };
  draw_shapes(px, 200, 100, shapes);
  // Copying the three channels into ints makes a failure print numbers instead of characters.
  EXPECT_THAT(std::vector<int>(pixel(px, 200, 40, 20), pixel(px, 200, 40, 20) + 3),
              ::testing::ElementsAre(0, 255, 0));
  const auto* half = pixel(px, 200, 40, 50);
  EXPECT_NEAR(half[0], 50, 2);
  // Opacity 0x80 is 128 of 255: blue becomes 255 × 0.5 + 100 × 0.5, about 178, and red keeps half
  // of its 100.
  EXPECT_NEAR(half[2], 128 + 50, 2) << "half opacity over 100";
  EXPECT_THAT(std::vector<int>(pixel(px, 200, 40, 80), pixel(px, 200, 40, 80) + 3),
              ::testing::ElementsAre(128, 128, 128));
  for (int y : {20, 50, 80})
    EXPECT_THAT(std::vector<int>(pixel(px, 200, 100, y), pixel(px, 200, 100, y) + 4),
                ::testing::ElementsAre(100, 100, 100, 77))
        << "the eraser brings the photo back at row " << y;
  // An eraser with no stroke beneath it must leave the photo as it was, since it removes strokes
  // and not picture.
  auto alone = grey_rgba(50, 50);
  draw_shapes(alone, 50, 50, {line({{0, 0}, {1, 1}}, 0.1f, "", true)});
  EXPECT_EQ(alone, grey_rgba(50, 50));
}

TEST(DrawShapesTest, OutlinesOnlyAndInvalidShapesDrawNothing) {
  auto px = grey_rgba(200, 200);
  // In pixels the corners are (40, 40), (160, 40) and (100, 160). The list does not repeat the
  // first point, so the edge from the last corner back to it must be added by the drawing code;
  // (80, 120) lies on that edge.
  DrawShape polygon = line({{0.2f, 0.2f}, {0.8f, 0.2f}, {0.5f, 0.8f}}, 0.01f, "fff");
  polygon.kind = "polygon";
  DrawShape circle;
  circle.kind = "circle";
  circle.center = DrawPoint{0.5f, 0.5f};
  // 0.45 of 200 is 90 pixels, so the outline crosses row 100 at column 190.
  circle.radius = 0.45f;
  circle.width = 0.01f;
  circle.color = "fff";
  draw_shapes(px, 200, 200, {polygon, circle});
  EXPECT_EQ(pixel(px, 200, 100, 80)[0], 100) << "the polygon's inside keeps the photo";
  EXPECT_EQ(pixel(px, 200, 100, 40)[0], 255) << "its top edge";
  EXPECT_GE(pixel(px, 200, 80, 120)[0], 250) << "the closing edge";
  EXPECT_GE(pixel(px, 200, 190, 100)[0], 250) << "the circle outline";

  auto untouched = grey_rgba(100, 100);
  DrawShape no_center = circle;
  no_center.center.reset();
  DrawShape odd = line({{0.5f, 0.5f}, {0.6f, 0.6f}}, 0.1f, "fff");
  odd.kind = "arrow";
  // Each shape has one defect: zero, negative or NaN width, a NaN point, a missing centre, an
  // unknown kind. NaN needs its own case because a plain "width <= 0" test is false for it.
  draw_shapes(
      untouched, 100, 100,
      {line({{0.1f, 0.1f}, {0.9f, 0.9f}}, 0, "fff"), line({{0.1f, 0.1f}, {0.9f, 0.9f}}, -1, "fff"),
       line({{0.1f, 0.1f}, {0.9f, 0.9f}}, NAN, "fff"), line({{NAN, 0.1f}}, 0.1f, "fff"), no_center,
       odd});
  EXPECT_EQ(untouched, grey_rgba(100, 100));
}

// This parser is stricter than the stroke colours, which also accept three and eight digits. Outer
// spaces, repeated '#' and letter case do not matter; a refused text gives an empty result and the
// caller picks the fallback.
TEST(ParseRgbHexTest, SixDigitsOnly) {
  using C = std::array<std::uint8_t, 3>;
  // The parentheses around the expected value keep its commas from splitting the macro's
  // arguments.
  for (const char* t : {"#00ff00", "00FF00", "  ##00ff00 "})
    EXPECT_EQ(parse_rgb_hex(t), (C{0, 255, 0})) << t;
  for (const char* t : {"#0f0", "00ff00ff", "gg0000", "", "#"}) EXPECT_FALSE(parse_rgb_hex(t)) << t;
}

// A missing size leaves that text out altogether, whereas a size of 0 adds a text that gets no
// band. The band flag concerns the patient text alone.
export_records::PhotoTexts texts(std::optional<float> patient_size, bool band,
                                 std::optional<float> caption_size) {
  export_records::PhotoTexts t;
  if (patient_size) {
    t.patient = export_records::PatientText{"Jean Dupont", {}};
    t.patient->style.font_size = *patient_size;
    t.patient->style.band = band;
    t.patient->style.background = "#0000ff";
  }
  if (caption_size) {
    t.caption = export_records::CaptionText{"Vue frontale", {}};
    t.caption->style.font_size = *caption_size;
    t.caption->style.background = "#0f0";  // not a band colour: black
  }
  return t;
}

TEST(ImageTextsTest, BandsAreSizedFromTheShorterSideAndCutToHalfTheHeight) {
  // A band is round(2.2 × size × shorter side): 2.2 × 0.03 × 2000 = 132. On the 300 × 100 photo,
  // 2.2 × 0.5 × 100 = 110 is cut to 50, half the photo's height, for each band separately.
  struct Case {
    std::uint32_t w, h;
    std::optional<float> patient;
    bool band;
    std::optional<float> caption;
    std::uint32_t pb, cb;
  } cases[] = {
      {3000, 2000, 0.03f, true, std::nullopt, 132, 0},
      {3000, 2000, 0.03f, false, std::nullopt, 0, 0},
      {3000, 2000, std::nullopt, false, 0.05f, 0, 220},
      {3000, 2000, 0.03f, true, 0.0f, 132, 0},
      {300, 100, 0.5f, true, 0.5f, 50, 50},
  };
  for (const auto& c : cases) {
    const auto b = text_band_heights(c.w, c.h, texts(c.patient, c.band, c.caption));
    EXPECT_EQ(b.patient, c.pb) << c.w << "x" << c.h;
    EXPECT_EQ(b.caption, c.cb) << c.w << "x" << c.h;
  }
}

TEST(ImageTextsTest, CanvasHoldsTheBandsThePhotoAndTheTexts) {
  const std::uint32_t w = 300, h = 200;
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 90);
  const auto out = draw_image_texts(rgb, w, h, texts(0.1f, true, 0.1f));
  const std::uint32_t band = 44;  // round(2.2 × 0.1 × 200)
  ASSERT_EQ(out.width, w);
  ASSERT_EQ(out.height, band + h + band);
  // Column 1 is sampled because it lies beside the text, where the plain band colour shows.
  EXPECT_THAT(std::vector<int>(pixel(out.rgb, w, 1, 1, 3), pixel(out.rgb, w, 1, 1, 3) + 3),
              ::testing::ElementsAre(0, 0, 255));
  EXPECT_THAT(std::vector<int>(pixel(out.rgb, w, 1, band + 100, 3),
                               pixel(out.rgb, w, 1, band + 100, 3) + 3),
              ::testing::ElementsAre(90, 90, 90));
  EXPECT_THAT(std::vector<int>(pixel(out.rgb, w, 1, out.height - 1, 3),
                               pixel(out.rgb, w, 1, out.height - 1, 3) + 3),
              ::testing::ElementsAre(0, 0, 0));
  // White text in both bands, none on the photo.
  const auto has_white = [&](std::uint32_t y0, std::uint32_t y1) {
    // Red and green must both be high: the patient band is pure blue, so its blue channel would
    // pass for text.
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        if (pixel(out.rgb, w, x, y, 3)[0] > 200 && pixel(out.rgb, w, x, y, 3)[1] > 200) return true;
    return false;
  };
  EXPECT_TRUE(has_white(0, band));
  EXPECT_FALSE(has_white(band, band + h));
  EXPECT_TRUE(has_white(band + h, out.height));

  // A photo without width comes back unchanged, with no bands added to its height.
  const auto same = draw_image_texts(rgb, 0, h, texts(0.1f, true, 0.1f));
  EXPECT_EQ(same.rgb, rgb);
  EXPECT_EQ(same.height, h);
}

export_records::ExportRecipe text_recipe(std::string text, int size, int opacity) {
  export_records::ExportRecipe r;
  r.watermark_type = export_records::WatermarkType::text;
  r.watermark_text = std::move(text);
  r.watermark_font_size = size;
  r.watermark_opacity = opacity;
  return r;
}

TEST(WatermarkTest, PlacementMarginsPresetsAndFreePositions) {
  using P = export_records::WatermarkPosition;
  // The margin is 2 % of 4000, or 80, and 2 on the 100-pixel picture. Bottom right is therefore
  // 4000 − 80 − 600 = 3320 and 3000 − 80 − 100 = 2820. Centring rounds down: (4000 − 601) / 2
  // gives 1699.
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::top_left, std::nullopt),
            std::make_pair(80, 80));
  EXPECT_EQ(place_watermark_box(100, 100, 10, 10, P::top_left, std::nullopt), std::make_pair(2, 2));
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::bottom_right, std::nullopt),
            std::make_pair(3320, 2820));
  EXPECT_EQ(place_watermark_box(4000, 3000, 601, 101, P::center, std::nullopt),
            std::make_pair(1699, 1449));
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::middle_left, std::nullopt),
            std::make_pair(80, 1450));
  // A free position replaces the preset and runs from 0 at the near margin to 1 at the far one.
  // Values outside that range are clamped, so −3 and 7 act as 0 and 1.
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::top_left, std::make_pair(0.0f, 0.0f)),
            std::make_pair(80, 80));
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::top_left, std::make_pair(1.0f, 1.0f)),
            std::make_pair(3320, 2820));
  EXPECT_EQ(place_watermark_box(4000, 3000, 600, 100, P::top_left, std::make_pair(-3.0f, 7.0f)),
            std::make_pair(80, 2820));
  // With margins of 8, 400 − 16 − 390 is below zero, so x is centred at 5 and its fraction is
  // ignored. Vertically 184 pixels are free, and half of them plus the margin gives 100.
  EXPECT_EQ(place_watermark_box(400, 300, 390, 100, P::top_left, std::make_pair(0.0f, 0.5f)),
            std::make_pair(5, 100))
      << "wider than the free width: centred";
}

TEST(WatermarkTest, TextIsDrawnInWhiteAtItsOpacityWithinItsEstimatedBox) {
  const std::uint32_t w = 600, h = 200;
  const std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 40);
  EXPECT_EQ(*apply_watermark(rgb, w, h, export_records::ExportRecipe{}), rgb);
  EXPECT_EQ(*apply_watermark(rgb, w, h, text_recipe("ZELVIOTEST", 100, 0)), rgb) << "opacity 0";
  EXPECT_EQ(*apply_watermark(rgb, w, h, text_recipe("", 100, 100)), rgb) << "empty text";
  // 600 px wide at 100 thousandths: size 60, 10 letters → a 360 × 60 box at the bottom right.
  const auto out = *apply_watermark(rgb, w, h, text_recipe("ZELVIOTEST", 100, 100));
  // The bounds start inverted so that the first changed pixel sets all four.
  std::uint32_t min_x = w, max_x = 0, min_y = h, max_y = 0, brightest = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (const auto v = pixel(out, w, x, y, 3)[0]; v != 40) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x), min_y = std::min(min_y, y),
        max_y = std::max(max_y, y);
        brightest = std::max<std::uint32_t>(brightest, v);
        EXPECT_EQ(pixel(out, w, x, y, 3)[0], pixel(out, w, x, y, 3)[2]) << "white, no shadow";
      }
  EXPECT_EQ(brightest, 255u);
  // The margin is 12, so the box spans columns 228 to 587 and rows 128 to 187.
  EXPECT_GE(min_x, 600u - 12 - 360);
  EXPECT_LT(max_y, 200u - 12);
  EXPECT_GE(min_y, 200u - 12 - 60);
  const auto half = *apply_watermark(rgb, w, h, text_recipe("ZELVIOTEST", 100, 50));
  std::uint32_t half_max = 0;
  for (std::size_t i = 0; i < half.size(); ++i)
    half_max = std::max<std::uint32_t>(half_max, half[i]);
  // Opacity 50 becomes 127 of 255, so full white over 40 reaches 40 + 215 × 127 / 255 = 147.
  EXPECT_NEAR(half_max, 40 + (255 - 40) * 127 / 255, 1);
}

TEST_F(ScratchTest, PictureWatermarkIsScaledPlacedAndBlendedAtItsOpacity) {
  // A 20 × 10 opaque red picture with a transparent right half.
  imaging::LoadedImage mark{20, 10, 4, std::vector<std::uint8_t>(20 * 10 * 4, 0)};
  for (std::uint32_t y = 0; y < 10; ++y)
    for (std::uint32_t x = 0; x < 10; ++x) {
      auto* p = &mark.px[(y * 20 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  write_bytes(dir_ / "mark.bin", *imaging::encode_png(mark));  // recognised by content
  export_records::ExportRecipe r;
  r.watermark_type = export_records::WatermarkType::image;
  r.watermark_image_path = (dir_ / "mark.bin").string();
  r.watermark_opacity = 100;
  r.watermark_scale = 100;
  r.watermark_position = export_records::WatermarkPosition::top_left;
  const std::uint32_t w = 400, h = 300;  // 15 % of 400: 60 × 30
  const std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 10);
  const auto out = *apply_watermark(rgb, w, h, r);
  // The margin is 8 here and the scaled red half covers 30 columns. Offsets 10 and 55 stay clear
  // of the middle, where scaling mixes both halves.
  EXPECT_THAT(
      std::vector<int>(pixel(out, w, 8 + 10, 8 + 15, 3), pixel(out, w, 8 + 10, 8 + 15, 3) + 3),
      ::testing::ElementsAre(255, 0, 0))
      << "opaque pixels exactly at opacity 100";
  EXPECT_EQ(pixel(out, w, 8 + 55, 8 + 15, 3)[0], 10) << "transparent half";
  EXPECT_EQ(pixel(out, w, 8 + 10, 8 + 31, 3)[0], 10) << "below the 30 rows";
  r.watermark_opacity = 0;
  EXPECT_EQ(*apply_watermark(rgb, w, h, r), rgb);
  r.watermark_opacity = 100;
  // The height must not fall to zero either: 20 × 10 shrunk to one column would be half a row, yet
  // one pixel is still drawn.
  r.watermark_scale = 0;  // one pixel wide
  const auto tiny = *apply_watermark(rgb, w, h, r);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < tiny.size(); i += 3) changed += tiny[i] != 10;
  EXPECT_EQ(changed, 1u);

  r.watermark_image_path = (dir_ / "missing.png").string();
  auto missing = apply_watermark(rgb, w, h, r);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "Erreur chargement watermark image: No such file or directory (os error 2)");
  // The first eight bytes are a valid PNG signature, so the file opens and is recognised; the
  // failure comes from decoding and has its own message.
  write_bytes(dir_ / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3});
  r.watermark_image_path = (dir_ / "bad.png").string();
  auto bad = apply_watermark(rgb, w, h, r);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), ::testing::StartsWith("Erreur décodage watermark image: "));
}

}  // namespace
}  // namespace zv::export_processor
