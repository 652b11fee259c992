/*
 * Checks the command's edges: the size photos are reduced to, the JSON forms accepted for a target
 * and the exact JSON text of a result. The tests share no state and need no photo.
 */
#include "zelvio/look_match/command/look_match_command.h"

#include <gtest/gtest.h>

#include <limits>

namespace zv::look_match {
namespace {

TEST(LookMatchCommand, WorkingSizeKeepsTheLongerSideAtMost900) {
  // 5000 × 2 would give a height of 0.36, so a side is raised to at least 1; 1801 × 1000 gives
  // 499.7 and expects 500, so sides are rounded rather than cut. Sizes already within 900 are not
  // enlarged.
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  } cases[] = {{1200, 800, 900, 600}, {900, 400, 900, 400}, {5000, 2, 900, 1},
               {2, 5000, 1, 900},     {899, 901, 898, 900}, {1, 1, 1, 1},
               {1801, 1000, 900, 500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto [w, h] = look_working_size(c.w, c.h);
    EXPECT_EQ(w, c.want_w);
    EXPECT_EQ(h, c.want_h);
  }
}

TEST(LookMatchCommand, TargetsReadAsObjectsOrPairs) {
  auto object =
      LookMatchTarget::from_json(json::parse(R"({"photoId":"a","shotKelvin":4100,"x":1})"));
  ASSERT_TRUE(object.ok()) << object.error();
  EXPECT_EQ(object->photo_id, "a");
  EXPECT_EQ(object->shot_kelvin, 4100.0);
  auto pair = LookMatchTarget::from_json(json::parse(R"(["b", null])"));
  ASSERT_TRUE(pair.ok()) << pair.error();
  EXPECT_EQ(pair->photo_id, "b");
  EXPECT_FALSE(pair->shot_kelvin);
  // In turn: no photoId, a kelvin that isn't a number, a pair too short, a pair too long, and a
  // bare string.
  for (const char* bad : {R"({"shotKelvin":5000})", R"({"photoId":"a","shotKelvin":"warm"})",
                          R"(["a"])", R"(["a", 1, 2])", R"("a")"})
    EXPECT_FALSE(LookMatchTarget::from_json(json::parse(bad)).ok()) << bad;
}

TEST(LookMatchCommand, ResultsWriteTheirKeysInOrderAndNonFiniteNumbersAsNull) {
  LookMatchResult r;
  r.photo_id = "p";
  r.wb = std::vector<double>{4800, std::numeric_limits<double>::infinity(), 5000};
  r.tone = std::vector<double>{0.25, 3, 0, 0};
  r.coherence = LookRegistration{};
  // Comparing the whole text pins the key order and the number format too: 3 must come out as 3.0.
  EXPECT_EQ(r.to_json().dump(),
            R"({"photoId":"p","wb":[4800.0,null,5000.0],"tone":[0.25,3.0,0.0,0.0],)"
            R"("coherence":{"correlation":0.0,"echelle":0.0,"deformation":0.0,"decalage":0.0,)"
            R"("rotation":0.0,"communPhoto":0.0,"communReference":0.0,"coherent":false},)"
            R"("recalage":false,"portee":1.0,"expositionExtreme":false,"erreur":null})");
}

}  // namespace
}  // namespace zv::look_match
