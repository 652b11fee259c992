/*
 * Pins down which crop JSON is accepted, which defaults fill the gaps and which text the helpers
 * print. The reading tests parse literal JSON, pass it to a from_json and check either the value
 * or the refusal. ASSERT_TRUE precedes the dereference of a result, so a failed read ends that
 * test with its message. CropData and CropParams differ on null, fractions and array order, so
 * their cases are not interchangeable. The tests share no state and can run in any order.
 */
#include "zelvio/catalog/geometry_model/crop_records.h"

#include <gtest/gtest.h>

namespace zv::geometry_model {
namespace {

struct CropDataCase {
  const char* text;
  std::optional<CropData> expected;  // none: refused
};

TEST(CropDataTest, ReadsObjectsAndArraysAndRefusesTheRest) {
  const CropData plain{10, 20, 300, 200, 0, false};
  // An absent rotationAngle or padOutside takes its default, but an explicit null is refused.
  // Unknown keys such as refWidth are ignored in an object, whereas an array must hold four to six
  // elements, so a seventh is refused. The number 1 does not pass for true.
  const CropDataCase cases[] = {
      {R"({"x": 10, "y": 20, "width": 300, "height": 200})", plain},
      {R"({"x": 10.5, "y": 20, "width": 300, "height": 200, "rotationAngle": -2.5,
           "padOutside": true, "refWidth": 1600})",
       CropData{10.5f, 20, 300, 200, -2.5f, true}},
      {R"([10, 20, 300, 200])", plain},
      {R"([10, 20, 300, 200, 1.5, true])", CropData{10, 20, 300, 200, 1.5f, true}},
      {R"({"x": 10, "y": 20, "width": 300, "height": 200, "padOutside": null})", std::nullopt},
      {R"({"x": 10, "y": 20, "width": 300, "height": 200, "rotationAngle": null})", std::nullopt},
      {R"({"x": 10, "y": 20, "width": 300})", std::nullopt},
      {R"({"x": "10", "y": 20, "width": 300, "height": 200})", std::nullopt},
      {R"([10, 20, 300])", std::nullopt},
      {R"([10, 20, 300, 200, 0, false, 7])", std::nullopt},
      {R"([10, 20, 300, 200, 0, 1])", std::nullopt},
      {R"("10,20,300,200")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = CropData::from_json(json::parse(c.text));
    if (c.expected) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  EXPECT_EQ(CropData::from_json(json::parse(R"({"x": 1, "y": 2, "width": 3})")).error(),
            "missing field `height`");
  // Absence is a success holding an empty optional, so the result and its content are checked
  // separately.
  auto absent = CropData::from_optional(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(plain.to_string(),
            "CropData { x: 10, y: 20, width: 300, height: 200, rotation_angle: 0, "
            "pad_outside: false }");
}

TEST(CropParamsTest, ReadsTheCommandArgument) {
  // Unlike the optional fields of CropData, sourceHeight may be null here and then reads as none.
  // A negative x is valid, as only the sizes are unsigned.
  auto p = CropParams::from_json(json::parse(
      R"({"photoId": "a", "x": -5, "y": 6, "width": 100, "height": 80, "rotationAngle": 3,
          "sourceWidth": 1600, "sourceHeight": null})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->x, -5);
  EXPECT_EQ(p->rotation_angle, 3.0);
  EXPECT_EQ(p->source_width, 1600u);
  EXPECT_FALSE(p->source_height);
  EXPECT_STREQ(p->history_edit_type(), "crop");
  EXPECT_FALSE(p->pad_outside);

  struct EditTypeCase {
    const char* edit_type;
    const char* recorded;
  };
  // Only the exact lower-case "straighten" is recorded as such; a capital letter or an unknown
  // type falls back to "crop".
  for (auto c : {EditTypeCase{"straighten", "straighten"}, EditTypeCase{"Straighten", "crop"},
                 EditTypeCase{"crop", "crop"}, EditTypeCase{"levels", "crop"}}) {
    auto q = CropParams::from_json(json{{"photoId", "a"},
                                        {"x", 0},
                                        {"y", 0},
                                        {"width", 1},
                                        {"height", 1},
                                        {"editType", c.edit_type}});
    ASSERT_TRUE(q) << q.error();
    EXPECT_STREQ(q->history_edit_type(), c.recorded) << c.edit_type;
  }

  // In this array the padding flag comes before the angle, the reverse of CropData's order: true
  // is element 5 and 2.5 is element 6.
  auto arr = CropParams::from_json(json::parse(R"(["a", 1, 2, 3, 4, true, 2.5, 10, 20])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(arr->pad_outside);
  EXPECT_EQ(arr->source_height, 20u);

  // Positions and sizes must be whole numbers, and 3000000000 is refused because it exceeds the
  // signed 32-bit maximum of 2147483647.
  for (const char* refused :
       {R"({"photoId": "a", "x": 10.5, "y": 0, "width": 1, "height": 1})",
        R"({"photoId": "a", "x": 0, "y": 0, "width": -1, "height": 1})",
        R"({"photoId": "a", "x": 0, "y": 0, "width": 1.5, "height": 1})",
        R"({"photoId": "a", "x": 3000000000, "y": 0, "width": 1, "height": 1})",
        R"({"x": 0, "y": 0, "width": 1, "height": 1})", R"(["a", 1, 2, 3])"})
    EXPECT_FALSE(CropParams::from_json(json::parse(refused))) << refused;
}

TEST(CropRectTest, ReadsAStoredCropValue) {
  auto r = CropRect::from_json(json::parse(
      R"({"x": 5, "y": 6, "width": 100, "height": 80, "rotationAngle": 2.5, "refWidth": 1600,
          "refHeight": 1200, "padOutside": true})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (CropRect{5, 6, 100, 80, 2.5}));
  // The snake-case key is not the stored form: its angle is not taken.
  auto snake = CropRect::from_json(
      json::parse(R"({"x": 0, "y": 0, "width": 1, "height": 1, "rotation_angle": 9})"));
  ASSERT_TRUE(snake);
  EXPECT_EQ(snake->rotation_angle, 0.0);
  EXPECT_FALSE(CropRect::from_json(json::parse(R"({"x": 0, "y": 0, "width": 1})")));
}

TEST(FrameBoxTest, TurnsTheFrameBeyondATenthOfADegree) {
  struct Case {
    double degrees;
    FrameBox box;
  };
  // The limit itself does not turn the frame: -0.1 keeps 1600 x 1200. At 5 degrees the width is
  // 1600 cos 5 + 1200 sin 5 = 1698.5, rounded up to 1699, and the height 1334.9 becomes 1335.
  // Right angles swap the sides without gaining a pixel.
  for (auto c : {Case{0, {1600, 1200}}, Case{0.05, {1600, 1200}}, Case{-0.1, {1600, 1200}},
                 Case{5, {1699, 1335}}, Case{-90, {1200, 1600}}, Case{90, {1200, 1600}}}) {
    EXPECT_EQ(frame_box(1600, 1200, c.degrees), c.box) << c.degrees;
  }
  // The rotated box has no such threshold: 0.05 degrees gives 1601.05 x 1201.4, rounded up to 1602
  // x 1202.
  EXPECT_EQ(rotated_frame_box(1600, 1200, 0.05), (FrameBox{1602, 1202}));
  // At 45 degrees the side would be about 6.07e9, so it is held at the largest 32-bit value
  // instead of wrapping.
  EXPECT_EQ(rotated_frame_box(4294967295u, 4294967295u, 45), (FrameBox{4294967295u, 4294967295u}));
}

TEST(GeometryTextTest, OrientationHistoryValuesAndNumbers) {
  for (int o : {5, 6, 7, 8}) EXPECT_TRUE(orientation_swaps(o)) << o;
  for (int o : {0, 1, 2, 3, 4, 9}) EXPECT_FALSE(orientation_swaps(o)) << o;

  json v{{"x", 100},
         {"y", 50},
         {"width", 1000},
         {"height", 800},
         {"rotationAngle", 0.0},
         {"refWidth", 1600},
         {"refHeight", 1200}};
  // Keys come out in alphabetical order whatever the insertion order, and the floating 0.0 keeps
  // its decimal where the integers have none.
  EXPECT_EQ(history_value_text(v),
            R"({"height":800,"refHeight":1200,"refWidth":1600,"rotationAngle":0.0,)"
            R"("width":1000,"x":100,"y":50})");

  // Here whole values lose their decimal, negative zero keeps its sign, and neither very large nor
  // very small numbers use an exponent.
  EXPECT_EQ(shortest_number(90.0), "90");
  EXPECT_EQ(shortest_number(-0.0), "-0");
  EXPECT_EQ(shortest_number(20.5f), "20.5");
  EXPECT_EQ(shortest_number(0.1f), "0.1");  // not the double 0.10000000149011612
  EXPECT_EQ(shortest_number(1e21), "1000000000000000000000");
  EXPECT_EQ(shortest_number(0.000001), "0.000001");
}

}  // namespace
}  // namespace zv::geometry_model
