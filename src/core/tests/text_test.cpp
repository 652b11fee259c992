#include "zelvio/core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelvio/core/stored_path.h"

namespace {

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

}  // namespace
