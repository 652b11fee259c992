/*
 * Checks the arithmetic and text rules behind boards, clipboard copies and photo alignment,
 * without reading a file or drawing a picture. Most tests run a table of inputs with expected
 * results worked out by hand, and name the failing case in the message. The alignment tests build
 * their after points from the before points by a known move, so the expected transform is known in
 * advance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "alignment/alignment.h"
#include "clipboard/clipboard_copy.h"
#include "composite/board.h"

namespace zv::reports {
namespace {

TEST(BoardCells, GridWithSeparatorBandsAndRemainders) {
  struct Case {
    const char* what;
    CompositeBoard board;
    std::vector<std::array<std::uint32_t, 4>> cells;  // x, y, w, h
  };
  auto board = [](std::uint32_t w, std::uint32_t h, std::uint64_t rows, std::uint64_t cols) {
    CompositeBoard b;
    b.output_width = w, b.output_height = h, b.rows = rows, b.cols = cols;
    return b;
  };
  // The separator is taken off before dividing: (1000 − 10) / 2 = 495, and the second cell starts
  // at 495 + 10 = 505.
  Case separated{"separator", board(1000, 500, 1, 2), {{0, 0, 495, 500}, {505, 0, 495, 500}}};
  separated.board.separator = CompositeSeparator{10, "#000"};
  // 1001 does not divide by 2; the spare pixel goes to the last column, so the cells still reach
  // the right edge.
  Case odd{"remainder", board(1001, 10, 1, 2), {{0, 0, 500, 10}, {500, 0, 501, 10}}};
  // The bands leave 300 − 100 − 50 = 150, or 75 for each of the two rows, starting below the top
  // band at y 100.
  Case banded{"bands", board(100, 300, 2, 1), {{0, 100, 100, 75}, {0, 175, 100, 75}}};
  banded.board.reserve_top = 100, banded.board.reserve_bottom = 50;
  // A top band of 60 exceeds the height of 40; the cell is held inside the picture as its last
  // row, one pixel high.
  Case full_top{"top band over all", board(10, 40, 1, 1), {{0, 39, 10, 1}}};
  full_top.board.reserve_top = 60;
  // Zero sizes and zero counts are all raised to one, giving a single cell of one pixel.
  Case zero{"zero sizes and counts", board(0, 0, 0, 0), {{0, 0, 1, 1}}};
  for (const Case& c : {separated, odd, banded, full_top, zero}) {
    const auto cells = board_cells(c.board);
    ASSERT_EQ(cells.size(), c.cells.size()) << c.what;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      EXPECT_EQ(cells[i].index, i) << c.what;
      EXPECT_EQ(
          (std::array<std::uint32_t, 4>{cells[i].x, cells[i].y, cells[i].width, cells[i].height}),
          c.cells[i])
          << c.what << " cell " << i;
    }
  }
}

TEST(BoardColours, SixHexDigitsOnly) {
  using C = std::optional<std::array<std::uint8_t, 3>>;
  EXPECT_EQ(parse_hex_color("#1a2B3c"), (C{{0x1a, 0x2b, 0x3c}}));
  // Outer white space and repeated # signs are stripped; the space after the # in the last refused
  // case is not.
  EXPECT_EQ(parse_hex_color("  ##ffffff \n"), (C{{255, 255, 255}}));
  for (const char* bad : {"#fff", "white", "", "#12345g", "#1234567", "# 123456"})
    EXPECT_EQ(parse_hex_color(bad), std::nullopt) << bad;
  // Nine forbidden characters become one underscore each, while the accented letter is kept.
  EXPECT_EQ(sanitize_board_file_name("a:b/c\\d*e?f\"g<h>i|é"), "a_b_c_d_e_f_g_h_i_é");
}

// Only .jpg counts as the extension, in either case, so bilan.jpeg gets a second one. A name with
// nothing before the extension, like a blank or absent one, becomes planche.jpg.
TEST(BoardFileNames, ExtensionAddedOnlyWhenMissing) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"bilan", "bilan.jpg"},           {"bilan.jpg", "bilan.jpg"},
      {"Bilan.JPG", "Bilan.JPG"},       {" bilan.jpg ", "bilan.jpg"},
      {"bilan.jpeg", "bilan.jpeg.jpg"}, {"a:b/c.jpg", "a_b_c.jpg"},
      {".jpg", "planche.jpg"},          {"   ", "planche.jpg"},
      {std::nullopt, "planche.jpg"}};
  for (const auto& [given, want] : cases)
    EXPECT_EQ(board_file_name(given), want) << given.value_or("(absent)");
}

// The folder part goes, with either slash, then the last extension only: x.tar.gz gives x.tar. A
// leading dot starts no extension, and a name of just dots and spaces becomes photo. The two-byte
// control character in the last case turns into one underscore, not two.
TEST(ClipboardNames, StemsOfOriginalFileNames) {
  const std::pair<const char*, const char*> cases[] = {{"IMG_1.JPG", "IMG_1"},
                                                       {"a:b?.jpg", "a_b_"},
                                                       {"...", "photo"},
                                                       {" . . ", "photo"},
                                                       {"", "photo"},
                                                       {"dir/sub\\x.tar.gz", "x.tar"},
                                                       {".hidden", ".hidden"},
                                                       {"..", "photo"},
                                                       {"Zoé\x01.jpg", "Zoé_"},
                                                       {"name.", "name"},
                                                       {"\xC2\x85note.jpg", "_note"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(clipboard_stem(in), want) << in;
}

// 8200 × 5 shrinks by 4096 / 8200, which takes 5 to about 2.5 and then 2. 10000 × 1 would fall
// below one pixel and is held at 1, and 3 × 2 is not enlarged. The input has four bytes a pixel,
// the result three.
TEST(ClipboardPicture, LongerSideAtMost4096) {
  const std::array<std::array<std::uint32_t, 4>, 4> cases = {
      {{8200, 5, 4096, 2}, {4096, 100, 4096, 100}, {10000, 1, 4096, 1}, {3, 2, 3, 2}}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba(std::size_t(c[0]) * c[1] * 4, 200);
    auto r = downscale_for_clipboard(rgba, c[0], c[1]);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->width, c[2]);
    EXPECT_EQ(r->height, c[3]);
    EXPECT_EQ(r->rgb.size(), std::size_t(c[2]) * c[3] * 3);
  }
}

TEST(LandmarkTransform, Arithmetic) {
  // The mean of these points is (120, 210), the centre that the later cases use.
  const std::array<Point2, 4> base{{{100, 200}, {140, 200}, {80, 220}, {160, 220}}};
  {
    const auto t = landmark_transform(base, base);
    EXPECT_DOUBLE_EQ(t.tx, 0);
    EXPECT_DOUBLE_EQ(t.ty, 0);
    EXPECT_DOUBLE_EQ(t.scale, 1);
    EXPECT_NEAR(t.rotation, 0, 1e-12);
    EXPECT_DOUBLE_EQ(t.confidence, 1);
  }
  {
    // Every after point on one pixel: no distance counts; the angles are those of the before pairs.
    const std::array<Point2, 4> same{{{5, 5}, {5, 5}, {5, 5}, {5, 5}}};
    const auto t = landmark_transform(base, same);
    EXPECT_DOUBLE_EQ(t.scale, 1);
    EXPECT_DOUBLE_EQ(t.confidence, 0);
    // The shift is the difference of the mean points: 120 before, 5 after.
    EXPECT_DOUBLE_EQ(t.tx, 120 - 5);
  }
  {
    // The after photo turned by 10° about (120, 210) and halved: the transform gives both back.
    std::array<Point2, 4> turned{};
    // Turned by −10° and halved, with the centre moved to (60, 105); bringing it back takes +10°
    // and a scale of 2.
    const double a = -10 * M_PI / 180;
    for (std::size_t i = 0; i < 4; ++i) {
      const double dx = (base[i].x - 120) / 2, dy = (base[i].y - 210) / 2;
      turned[i] = {60 + std::cos(a) * dx - std::sin(a) * dy,
                   105 + std::sin(a) * dx + std::cos(a) * dy};
    }
    const auto t = landmark_transform(base, turned);
    EXPECT_NEAR(t.scale, 2, 1e-9);
    EXPECT_NEAR(t.rotation, 10, 1e-9);
    EXPECT_NEAR(t.confidence, 1, 1e-9);
  }
  {
    // Incisors on either side of the ±180° direction in the two photos: a turn of 2°, not ~300°/6.
    std::array<Point2, 4> b = base, a = base;
    b[1] = {b[0].x - 40, b[0].y + 0.698};  // about 179° from incisorLeft
    a[1] = {a[0].x - 40, a[0].y - 0.698};  // about −179°
    const auto t = landmark_transform(b, a);
    // A bound, not an exact value: the lines from the moved incisor to the canines turn by
    // different small angles.
    EXPECT_LT(std::abs(t.rotation), 5.0);
  }
}

// A point may be an object or a pair, and the set an object or a list in fixed order. A null and
// an absent point both read as empty, and an unknown key is ignored. The error texts are compared
// word for word, so rewording one breaks this test.
TEST(LandmarkReading, ObjectsArraysAndMissingPoints) {
  auto set = LandmarkSet::from_json(json::parse(
      R"({"incisorLeft":{"x":50,"y":1.5},"incisorRight":[2,3],"canineLeft":null,"other":1})"));
  ASSERT_TRUE(set) << set.error();
  EXPECT_DOUBLE_EQ(set->points[0]->x, 50);
  EXPECT_DOUBLE_EQ(set->points[1]->y, 3);
  EXPECT_FALSE(set->points[2]);
  EXPECT_FALSE(set->points[3]);
  EXPECT_TRUE(LandmarkSet::from_json(json::parse("[null,[1,2],null,{\"x\":1,\"y\":2}]")));
  EXPECT_EQ(LandmarkSet::from_json(json::parse(R"({"incisorLeft":{"x":1}})")).error(),
            "missing field `y`");
  EXPECT_EQ(LandmarkSet::from_json(json::parse(R"({"incisorLeft":[1,2,3]})")).error(),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(LandmarkSet::from_json(json::parse("5")).error(),
            "invalid type: integer `5`, expected struct LandmarkSet");
}

}  // namespace
}  // namespace zv::reports
