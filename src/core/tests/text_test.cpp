#include "zelvio/core/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "zelvio/core/stored_path.h"
#include "zelvio/core/utf8.h"

namespace {

using zv::StrayByte;
using zv::Utf8Reading;

TEST(TrimAscii, OnlyTheNamedBytesGo) {
  struct Case {
    std::string_view text, spaces, want;
  };
  const Case cases[] = {
      {" \t\n\r\f\va b\v", zv::kAsciiSpace, "a b"},
      {"\v x \f", " \t", "\v x \f"},    // header folding: only space and tab
      {"\t x\r\n", " \t", "x\r\n"},     // a line end stays for its reader
      {"\f x\r\n", " \t\r\n", "\f x"},  // form feed is not space there
      {" \t ", zv::kAsciiSpace, ""},    // all space
      {"", zv::kAsciiSpace, ""},        // nothing
      {"\xC2\xA0x\xC2\xA0", zv::kAsciiSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::trim_ascii(c.text, c.spaces), c.want) << '"' << c.text << '"';
}

TEST(AsciiLowerText, OnlyAsciiCapitalsChange) {
  EXPECT_EQ(zv::ascii_lower_text("JPG.Tiff-@[`Z"), "jpg.tiff-@[`z");
  EXPECT_EQ(zv::ascii_lower_text("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // É stays É
}

TEST(LowerExtension, AfterTheLastDotAndTheLeadingDotAsTheCallerSays) {
  using O = std::optional<std::string>;
  const struct {
    std::string_view name;
    O stem_rule, extension_rule;  // a leading dot starting the stem, or the extension
  } cases[] = {
      {"IMG_1.JPG", "jpg", "jpg"},
      {"a.b.TiFF", "tiff", "tiff"},
      {"noext", {}, {}},
      {"dot.", "", ""},
      {".profile", {}, "profile"},
      {".", {}, ""},
      {"..JPG", "jpg", "jpg"},
      {"\xC3\x89T.\xC3\x89"
       "A",
       "\xC3\x89"
       "a",
       "\xC3\x89"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::lower_extension(c.name), c.stem_rule) << c.name;
    EXPECT_EQ(zv::lower_extension(c.name, zv::LeadingDot::starts_the_extension), c.extension_rule)
        << c.name;
  }
}

TEST(StoredPath, AbsoluteFormsAndTheBackslashRule) {
  struct Case {
    std::string_view text;
    bool with_backslash, without_backslash;
  };
  const Case cases[] = {
      {"/photos/a.jpg", true, true},
      {"\\\\server\\a.jpg", true, false},
      {"\\a.jpg", true, false},
      {"C:\\photos\\a.jpg", true, true},
      {"c:/a.jpg", true, true},
      {"?:x", true, true},  // the drive letter is not checked
      {"photos/a.jpg", false, false},
      {"a", false, false},
      {"", false, false},
      {":x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zv::is_absolute_stored_path(c.text), c.with_backslash) << c.text;
    EXPECT_EQ(zv::is_absolute_stored_path(c.text, zv::BackslashRoot::relative), c.without_backslash)
        << c.text;
  }
}

TEST(Utf8Lead, EachReadingOnTheBytesItDiffersOn) {
  struct Want {
    char32_t code_point;
    std::size_t size;
    bool well_formed;
  };
  struct Case {
    std::string_view text;
    Want lead_only, continuation_checked, strict;
  };
  const Case cases[] = {
      {"A", {'A', 1, true}, {'A', 1, true}, {'A', 1, true}},
      {"\xC3\xA9", {0xE9, 2, true}, {0xE9, 2, true}, {0xE9, 2, true}},
      {"\xF0\x9F\x98\x80", {0x1F600, 4, true}, {0x1F600, 4, true}, {0x1F600, 4, true}},
      // a continuation byte that is not one
      {"\xC3(", {0xE8, 2, true}, {0xC3, 1, false}, {0xC3, 1, false}},
      {"\xE3\xC0\xC0", {0x3000, 3, true}, {0xE3, 1, false}, {0xE3, 1, false}},
      // overlong, surrogate and past U+10FFFF: only the strict reading refuses them
      {"\xC0\xA0", {0x20, 2, true}, {0x20, 2, true}, {0xC0, 1, false}},
      {"\xED\xA0\x80", {0xD800, 3, true}, {0xD800, 3, true}, {0xED, 1, false}},
      {"\xF4\x90\x80\x80", {0x110000, 4, true}, {0x110000, 4, true}, {0xF4, 1, false}},
      // a byte that leads nothing, and a sequence cut by the end
      {"\x85", {0x85, 1, false}, {0x85, 1, false}, {0x85, 1, false}},
      {"\xF8\x80\x80\x80", {0xF8, 1, false}, {0xF8, 1, false}, {0xF8, 1, false}},
      {"\xE2\x80", {0xE2, 1, false}, {0xE2, 1, false}, {0xE2, 1, false}},
  };
  for (const auto& c : cases) {
    const std::pair<Utf8Reading, Want> readings[] = {
        {Utf8Reading::lead_only, c.lead_only},
        {Utf8Reading::continuation_checked, c.continuation_checked},
        {Utf8Reading::strict, c.strict}};
    for (const auto& [reading, want] : readings) {
      const zv::Utf8Lead got = zv::decode_utf8_lead(c.text, 0, reading);
      EXPECT_EQ(got.code_point, want.code_point) << c.text.size() << int(reading);
      EXPECT_EQ(got.size, want.size) << c.text.size() << int(reading);
      EXPECT_EQ(got.well_formed, want.well_formed) << c.text.size() << int(reading);
    }
  }
}

TEST(TrimUnicodeWhiteSpace, StrayBytesCountAsTheCallerSays) {
  struct Case {
    std::string_view text;
    Utf8Reading reading;
    StrayByte stray;
    std::string_view want;
  };
  const std::string_view nbsp_x_ideo = "\xC2\xA0x\xE3\x80\x80";
  const Case cases[] = {
      {nbsp_x_ideo, Utf8Reading::strict, StrayByte::not_space, "x"},
      {" \xE2\x80\xAF\xE2\x81\x9F", Utf8Reading::strict, StrayByte::not_space, ""},
      {"\t\xE1\x9A\x80 a b\xC2\x85", Utf8Reading::lead_only, StrayByte::as_code_point, "a b"},
      // a lone 0xA0 or 0x85 byte is no-break space or next line when read as its own value
      {"\xA0x\x85", Utf8Reading::lead_only, StrayByte::as_code_point, "x"},
      {"\xA0x\x85", Utf8Reading::strict, StrayByte::not_space, "\xA0x\x85"},
      // E3 C0 C0 reads as U+3000 when continuations are not looked at
      {"x\xE3\xC0\xC0", Utf8Reading::lead_only, StrayByte::not_space, "x"},
      {"x\xE3\xC0\xC0", Utf8Reading::continuation_checked, StrayByte::as_code_point,
       "x\xE3\xC0\xC0"},
      // a cut sequence at the end is one stray byte, then the rest is read again
      {" x \xE2\x80", Utf8Reading::lead_only, StrayByte::as_code_point, "x \xE2\x80"},
      {"", Utf8Reading::strict, StrayByte::not_space, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zv::trim_unicode_white_space(c.text, c.reading, c.stray), c.want)
        << int(c.reading) << int(c.stray) << " " << c.text.size();
}

}  // namespace
