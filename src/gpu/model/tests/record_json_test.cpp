/*
 * Checks the JSON text that write_f32 and write_raw_json put into a string. A table pins exact
 * spellings for chosen floats, a repeatable sweep then covers bit patterns that nobody listed, and
 * the last test compares one nested value as a whole. The float tests share f32_text and parse its
 * result again, so a wrong digit shows up as a changed value.
 */
#include "zelvio/gpu/model/record_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::gpu {
namespace {

std::string f32_text(float v) {
  std::string s;
  write_f32(s, v);
  return s;
}

TEST(CanonicalFloat, ShortestTextWithAFractionOrAnExponent) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {25.0f, "25.0"},
      {-5.0f, "-5.0"},
      {100.0f, "100.0"},
      {0.1f, "0.1"},  // not 0.10000000149011612
      {0.3f, "0.3"},
      {1.5f, "1.5"},
      {123456.79f, "123456.79"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {0.00001f, "0.00001"},
      {1e-7f, "1e-7"},
      {1.25e-7f, "1.25e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::nanf(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string s = f32_text(c.value);
    EXPECT_EQ(s, c.text);
    if (std::isfinite(c.value)) {  // reads back to the very same float
      const float back = json::parse(s).get<float>();
      // Bytes are compared because 0.0f == -0.0f holds, so == would miss a lost minus sign.
      EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0);
    }
  }
}

TEST(CanonicalFloat, EveryFloatOfAWideSampleReadsBackExactly) {
  std::uint32_t bits = 0x12345678;
  for (int i = 0; i < 20000; ++i) {
    bits = bits * 1664525u + 1013904223u;  // fixed-seed LCG over all bit patterns
    float v;
    std::memcpy(&v, &bits, sizeof v);
    // Exponent bits that are all ones mean infinity or NaN, written as null.
    if (!std::isfinite(v)) continue;
    const std::string s = f32_text(v);
    // Without a dot or an exponent, 25 would parse as an integer.
    ASSERT_NE(s.find_first_of(".e"), std::string::npos) << s;
    ASSERT_EQ(json::parse(s).get<float>(), v) << s;
  }
}

TEST(RawJson, SortedMembersShortestNumbersAndNoWhitespace) {
  const json v = json::parse(
      R"({"b": 1, "a": [1.0, 2.5, -3, 18446744073709551615, "é\"\n", true, null, {"z": 0.1, "y": 1e20}]})");
  std::string out;
  write_raw_json(out, v);
  EXPECT_EQ(
      out, R"({"a":[1.0,2.5,-3,18446744073709551615,"é\"\n",true,null,{"y":1e20,"z":0.1}],"b":1})");
}

}  // namespace
}  // namespace zv::gpu
