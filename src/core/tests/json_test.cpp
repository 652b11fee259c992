/*
 * Pins down how JSON text becomes C++ values and text again, and above all the wording of
 * refusals. Tables hold the cases and a loop compares them, an empty expected text standing for
 * success. The scalar tables go through reason, the record tests through Rec and its FieldReader
 * chain, and the parser tests call the strict and lenient parsers directly.
 */
#include "zelvio/core/json.h"

#include <gtest/gtest.h>

#include <functional>

using zv::json;

namespace {

// The reason read_value gives for one JSON text, or "" when it reads.
template <class T>
std::string reason(const char* text) {
  auto r = zv::read_value<T>(json::parse(text));
  return r.ok() ? "" : r.error();
}

TEST(ReadValue, MismatchTexts) {
  struct Case {
    // T is fixed at compile time, so a row holds a function that has already chosen it; one table
    // can then cover strings, numbers, lists and maps.
    std::function<std::string()> read;
    const char* expected;
  };
  // In a list the complaint is about the element: [1, "a"] read as i32 reports the string, not the
  // sequence. 5.0 is refused for u32 although it is whole, since its kind is floating point.
  const Case cases[] = {
      {[] { return reason<std::string>("5"); }, "invalid type: integer `5`, expected a string"},
      {[] { return reason<std::string>("-5"); }, "invalid type: integer `-5`, expected a string"},
      {[] { return reason<std::string>("1.5"); },
       "invalid type: floating point `1.5`, expected a string"},
      {[] { return reason<std::uint32_t>("5.0"); },
       "invalid type: floating point `5.0`, expected u32"},
      {[] { return reason<std::string>("true"); },
       "invalid type: boolean `true`, expected a string"},
      {[] { return reason<std::string>("null"); }, "invalid type: null, expected a string"},
      {[] { return reason<std::string>("[1]"); }, "invalid type: sequence, expected a string"},
      {[] { return reason<std::string>("{}"); }, "invalid type: map, expected a string"},
      {[] { return reason<bool>("\"yes\""); }, "invalid type: string \"yes\", expected a boolean"},
      {[] { return reason<double>("\"1\""); }, "invalid type: string \"1\", expected f64"},
      {[] { return reason<float>("null"); }, "invalid type: null, expected f32"},
      {[] { return reason<std::vector<int>>("{}"); }, "invalid type: map, expected a sequence"},
      {[] { return reason<std::vector<std::int32_t>>("[1, \"a\"]"); },
       "invalid type: string \"a\", expected i32"},
      {[] { return reason<std::map<std::string, int>>("[]"); },
       "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected);
}

TEST(ReadValue, IntegerRanges) {
  struct Case {
    std::function<std::string()> read;
    const char* expected;  // "" reads
  };
  // A number of the right kind that does not fit says invalid value, not invalid type. The narrow
  // types are tried on both sides of a bound: 255 reads as u8 and 256 is refused, where a bare
  // cast would give 0. 9223372036854775808 is one more than an i64 holds.
  const Case cases[] = {
      {[] { return reason<std::uint8_t>("255"); }, ""},
      {[] { return reason<std::uint8_t>("256"); }, "invalid value: integer `256`, expected u8"},
      {[] { return reason<std::uint8_t>("-1"); }, "invalid value: integer `-1`, expected u8"},
      {[] { return reason<std::uint32_t>("4294967295"); }, ""},
      {[] { return reason<std::uint32_t>("4294967296"); },
       "invalid value: integer `4294967296`, expected u32"},
      {[] { return reason<std::uint32_t>("-1"); }, "invalid value: integer `-1`, expected u32"},
      {[] { return reason<std::int32_t>("-2147483648"); }, ""},
      {[] { return reason<std::int32_t>("2147483647"); }, ""},
      {[] { return reason<std::int32_t>("2147483648"); },
       "invalid value: integer `2147483648`, expected i32"},
      {[] { return reason<std::int32_t>("-2147483649"); },
       "invalid value: integer `-2147483649`, expected i32"},
      {[] { return reason<std::uint64_t>("18446744073709551615"); }, ""},
      {[] { return reason<std::uint64_t>("-1"); }, "invalid value: integer `-1`, expected u64"},
      {[] { return reason<std::int64_t>("9223372036854775808"); },
       "invalid value: integer `9223372036854775808`, expected i64"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(), c.expected);
  // An empty reason does not prove that the number arrived whole, so the extremes are read back.
  // Passing through a double would turn 2^64 - 1 into 2^64.
  EXPECT_EQ(zv::read_value<std::uint64_t>(json::parse("18446744073709551615")).value(),
            18446744073709551615ULL);
  // Written as a subtraction because 2147483648 does not fit an int: with a minus before it, the
  // literal would have a wider type.
  EXPECT_EQ(zv::read_value<std::int32_t>(json::parse("-2147483648")).value(), -2147483647 - 1);
}

struct Rec {
  std::string name;
  std::uint32_t count = 7;
  // Starts filled so that the tests can tell a field set to nothing from one never touched: an
  // absent note must end as nullopt, not as this text.
  std::optional<std::string> note = "kept";
  std::optional<std::int32_t> level;

  static zv::Result<Rec> from_json(const json& j) {
    Rec r;
    zv::FieldReader f(j, "struct Rec");
    // The order of the chain is the order of the checks, so a bad name is reported before a bad
    // count. note is asked for with req and may still be absent, because its type is optional.
    f.req("name", r.name).opt("count", r.count).req("note", r.note).opt("level", r.level);
    return f.finish(r);
  }
};

TEST(FieldReader, RecordFields) {
  auto full =
      zv::read_value<Rec>(json::parse(R"({"name":"a","count":3,"note":"n","level":-2,"x":1})"));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->count, 3u);
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->level, -2);

  // An absent optional is nothing, as is a null; an absent defaulted field keeps its default.
  auto absent = zv::read_value<Rec>(json::parse(R"({"name":"a"})"));
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->note, std::nullopt);
  EXPECT_EQ(absent->count, 7u);
  auto null = zv::read_value<Rec>(json::parse(R"({"name":"a","note":null,"count":null})"));
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->note, std::nullopt);
  EXPECT_EQ(null->count, 7u);

  struct Case {
    const char* text;
    const char* expected;
  };
  const Case failures[] = {
      {R"({"count":3})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","note":5})", "invalid type: integer `5`, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Rec"},
      // The first failure wins: name is checked before count.
      {R"({"name":5,"count":"x"})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : failures) {
    auto r = zv::read_value<Rec>(json::parse(c.text));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.expected) << c.text;
  }
}

TEST(FieldReader, StopsAtFirstFailure) {
  // Only a is wrong; b and c would read as 2 and 3. Their staying at 0 shows that the calls after
  // the first failure store nothing.
  const json j = json::parse(R"({"a":"x","b":2,"c":3})");
  int a = 0, b = 0, c = 0;
  zv::FieldReader f(j, "struct T");
  f.req("a", a).req("b", b).opt("c", c);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "invalid type: string \"x\", expected i32");
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);

  // opt without null_is_default refuses a null for a plain field.
  int d = 4;
  const json nulls = json::parse(R"({"d":null})");
  zv::FieldReader g(nulls, "struct T");
  g.opt("d", d, false);
  EXPECT_EQ(g.error(), "invalid type: null, expected i32");
}

TEST(ParseJsonStrict, DuplicatesTrailingTextAndEncoding) {
  struct Case {
    const char* text;
    const char* expected;  // "" parses; "*" any parser message
  };
  // Keys are compared within one object. In the third row k appears in o and again in x, which is
  // allowed, while the second q inside the last element of z is refused. Text after the value is
  // refused unless it is white space.
  const Case cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"o":{"k":1,"x":{"k":2,"z":[{"q":1},{"q":2,"q":3}]}}})", "duplicate field `q`"},
      {R"({"o":{"k":1,"k":2}})", "duplicate field `k`"},
      // Same key in sibling objects, or at different depths, is not a duplicate.
      {R"([{"k":1},{"k":2}])", ""},
      {R"({"k":{"k":{"k":1}},"j":{"k":2}})", ""},
      {R"({"a":1} x)", "*"},
      {R"({"a":1}{})", "*"},
      {"{\"a\":1}\n\t ", ""},
      {"\"\xff\"", "*"},
      {"", "*"},
  };
  for (const auto& c : cases) {
    auto r = zv::parse_json_strict(c.text);
    if (*c.expected == '\0') {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      if (*c.expected != '*') {
        EXPECT_EQ(r.error(), c.expected) << c.text;
      }
    }
  }
  // The lenient parser keeps the last of two values.
  EXPECT_EQ(zv::parse_json(R"({"a":1,"a":2})").value()["a"], 2);
}

TEST(Dump, PrettyAndCompactForms) {
  zv::ordered_json o;
  o["z"] = 1;
  o["a"] = json::array({"x"});
  EXPECT_EQ(zv::dump_compact(o), R"({"z":1,"a":["x"]})");
  EXPECT_EQ(zv::dump_pretty(o), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ]\n}");
  // Free-form objects are written in key order; invalid UTF-8 is replaced, not thrown on.
  json j = {{"b", std::string("\xff")}, {"a", true}};
  EXPECT_EQ(zv::dump_compact(j), "{\"a\":true,\"b\":\"\xEF\xBF\xBD\"}");
}

}  // namespace

// Outside texts: nesting is bounded before any parse, and half of a surrogate pair reads as
// U+FFFD while whole pairs and other escapes stay as they are.
TEST(OutsideJson, DepthAndLoneSurrogates) {
  // Exactly 256 levels, the most that is accepted; one more pair of brackets below makes 257.
  const std::string at_limit = std::string(256, '[') + std::string(256, ']');
  const std::string past_limit = "[" + at_limit + "]";
  EXPECT_TRUE(zv::parse_json(at_limit).ok());
  auto deep = zv::parse_json(past_limit);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "JSON trop imbriqué (plus de 256 niveaux)");
  // These braces are malformed as well as too deep, so a refusal is asked for without its wording.
  EXPECT_FALSE(zv::parse_json_strict(std::string(100000, '{')).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(zv::parse_json("\"" + std::string(1000, '[') + "\"").ok());

  struct Case {
    const char* text;
    const char* value;  // UTF-8
  };
  // The raw strings hand the escapes to the parser undecoded. d83d is a high half and de00 a low
  // one, together U+1F600; after two high halves the first is replaced and the second joins the
  // low one. Expected literals are split before b and A because a hex escape would swallow them.
  const Case cases[] = {
      {R"("a\ud83db")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("x\ud83d")", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto parsed = zv::parse_json_strict(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->get<std::string>(), c.value) << c.text;
  }
}

TEST(SortedJson, SortsEveryObjectAndKeepsEveryValue) {
  zv::ordered_json rec;
  rec["udn"] = "u";
  rec["ip"] = "10.0.0.1";
  rec["port"] = 8080u;
  rec["delta"] = -3;
  rec["ratio"] = 0.1;
  rec["nested"] = zv::ordered_json::array({zv::ordered_json{{"z", true}, {"a", nullptr}}});
  const zv::json sorted = zv::sorted_json(rec);
  EXPECT_EQ(sorted.dump(),
            R"({"delta":-3,"ip":"10.0.0.1","nested":[{"a":null,"z":true}],"port":8080,)"
            R"("ratio":0.1,"udn":"u"})");
  // The dump shows 8080 for a signed or an unsigned number, so the kind is checked apart.
  EXPECT_TRUE(sorted["port"].is_number_unsigned());
  // The record itself keeps its order.
  EXPECT_EQ(rec.begin().key(), "udn");
}
