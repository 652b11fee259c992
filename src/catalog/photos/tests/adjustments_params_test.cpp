/*
 * Checks AdjustmentsParams::from_json on its two input forms, an object with named keys and an
 * array read by position. One test covers accepted input and default values, the other the exact
 * wording of refusals. Both go through read, which parses the text first, so from_json meets only
 * well-formed JSON.
 */
#include "zelvio/catalog/photos/adjustments_params.h"

#include <gtest/gtest.h>

namespace zv::catalog {
namespace {

Result<AdjustmentsParams> read(const char* text) {
  return AdjustmentsParams::from_json(json::parse(text));
}

TEST(AdjustmentsParams, RequiredValuesAndDefaults) {
  // PhotoId differs from photoId in case and is ignored, so the id stays "a". The large and
  // negative numbers come through unchanged: no range is enforced.
  auto p = read(R"({"photoId":"a","brightness":10,"contrast":1.5,"saturation":0,"highlights":0,
                    "shadows":0,"gamma":-1000,"PhotoId":"b","clarity":3,"grainSize":1e9})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->photo_id, "a");
  EXPECT_EQ(p->brightness, 10.0f);
  EXPECT_EQ(p->gamma, -1000.0f);
  EXPECT_EQ(p->grain_size, 1e9f);
  EXPECT_EQ(p->vignette_size, 50.0f);
  EXPECT_EQ(p->vignette_roundness, 50.0f);
  EXPECT_EQ(p->vignette_feather, 50.0f);
  EXPECT_EQ(p->temperature, 0.0f);

  // Seven elements are the least an array may have: the id and the six required values. The rest
  // take their defaults, such as 25 for grain_size. An empty id is accepted.
  auto seven = read(R"(["",1,2,3,4,5,6])");
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->photo_id, "");
  EXPECT_EQ(seven->gamma, 6.0f);
  EXPECT_EQ(seven->grain_size, 25.0f);
  // Each value equals its position, so a field read from the wrong place would show.
  auto full = read(R"(["a",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->black_point, 12.0f);
  EXPECT_EQ(full->grain_size, 18.0f);
}

TEST(AdjustmentsParams, RefusalsNameTheFirstFault) {
  // When several things are wrong, one is named. The second case lacks both contrast and gamma,
  // and contrast is reported.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `photoId`"},
      {R"({"photoId":"a","brightness":1,"saturation":1,"highlights":1,"shadows":1})",
       "missing field `contrast`"},
      {R"({"PhotoId":"a","brightness":1})", "missing field `photoId`"},
      {R"({"photoId":"a","brightness":"10"})", R"(invalid type: string "10", expected f32)"},
      {R"({"photoId":"a","brightness":null})", "invalid type: null, expected f32"},
      {R"({"photoId":5})", "invalid type: integer `5`, expected a string"},
      {R"(["a",1,2,3,4,5])",
       "invalid length 6, expected struct AdjustmentsParams with 19 elements"},
      {R"(["a",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19])",
       "invalid length 20, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct AdjustmentsParams"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(read(text).error(), error) << text;
}

}  // namespace
}  // namespace zv::catalog
