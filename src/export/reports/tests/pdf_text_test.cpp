#include <gtest/gtest.h>

#include "pdf/pdf_document.h"
#include "pdf/pdf_reports.h"

namespace zv::reports {
namespace {

TEST(WinAnsi, MapsFrenchTextBulletsAndUnknownCharacters) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"Zoé à Ça",
       "Zo\xE9 \xE0 \xC7"
       "a"},
      {"APRÈS", "APR\xC8S"},
      {"• ●", "\x95 \x95"},
      {"€ œ — ’", "\x80 \x9C \x97 \x92"},
      {"日本 ✓", "?? ?"},
      {"a\tb", "a?b"},
      {"\xC3", "?"},  // cut sequence
      {"\xE2\x82x",
       "?"
       "?"
       "x"},  // bad continuation: each byte stands alone
  };
  for (const auto& c : cases) EXPECT_EQ(winansi_encode(c.in), c.out) << c.in;
}

TEST(WrapDescription, SeventyBytesALineWordsNeverSplit) {
  // Ten six-letter words make 69 bytes; the eleventh goes to the next line.
  std::string text;
  for (int i = 0; i < 11; ++i) text += "abcdef \n\t";
  const auto lines = wrap_description(text);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 69u);
  EXPECT_EQ(lines[1], "abcdef");
  const std::string long_word(80, 'x');
  EXPECT_EQ(wrap_description(long_word + " y"), (std::vector<std::string>{long_word, "y"}));
  EXPECT_EQ(wrap_description("un\xC2\xA0"
                             "deux"),
            (std::vector<std::string>{"un deux"}));
  EXPECT_TRUE(wrap_description(" \n ").empty());
  // Accented letters count by their UTF-8 bytes: 35 "é" are 70 bytes, one more word no longer fits.
  std::string e35;
  for (int i = 0; i < 35; ++i) e35 += "é";
  EXPECT_EQ(wrap_description(e35 + " a").size(), 2u);
}

}  // namespace
}  // namespace zv::reports
