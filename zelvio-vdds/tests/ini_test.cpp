/*
 * Pins down how INI text is decoded, searched, edited, summarised and written back. Most cases
 * build an IniFile from lines through doc() and so bypass decoding, while the encoding cases start
 * from raw bytes, with utf16() making both input and expected output. Edits change the vector of
 * lines in place, so within a case each expectation depends on the calls before it. The last case
 * works on real files in the folder that TempDir creates for it.
 */
#include "ini.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "temp_dir.h"

namespace zv::vdds {
namespace {

// Only the lines are given; the encoding keeps its default, which IniEncode shows to be
// Windows-1252.
IniFile doc(std::vector<std::string> lines) { return IniFile{std::move(lines)}; }

// UTF-16 bytes with their mark.
std::string utf16(std::u16string_view units, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : units) {
    // Each unit is split into two bytes: 0x0141 gives 01 41 in big-endian order and 41 01 in
    // little-endian. push_back also keeps the zero bytes that ASCII letters produce.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out.push_back(big_endian ? hi : lo);
    out.push_back(big_endian ? lo : hi);
  }
  return out;
}

TEST(IniLookup, NamesFoldOnlyAsciiAndTheFirstWins) {
  const IniFile f = doc({"top=1", "[ patient ]", "  PatId  =  42 ", "x=first", "[A] note",
                         "x=second", "", "[PATIENT]", "PATID=other", "[Été]", "k=v"});
  // Spaces inside the brackets and around key and value are dropped. PATID=other sits under the
  // repeated [PATIENT] header and does not override the first section.
  EXPECT_EQ(f.get("PATIENT", "PATID"), "42");
  EXPECT_EQ(f.get("patient", "x"), "first");
  // PatId and both x lines count: entries() keeps duplicate keys although get() returns the first,
  // and a second section of the same name is not merged in.
  EXPECT_EQ(f.entries("PATIENT").size(), 3u);  // "[A] note" does not end the section
  EXPECT_EQ(f.entries("PATIENT")[2], std::make_pair(std::string("x"), std::string("second")));
  // A key above the first header belongs to no named section.
  EXPECT_FALSE(f.get("PATIENT", "top"));
  EXPECT_EQ(f.get("Été", "k"), "v");
  EXPECT_FALSE(f.has_section("éTé"));  // É is not folded
  EXPECT_FALSE(f.get("PATIENT", "missing"));
  EXPECT_FALSE(f.get("NOPE", "x"));
}

TEST(IniLookup, KeyLinesAndValuesAreLiteral) {
  struct Case {
    const char* line;
    std::optional<std::pair<std::string, std::string>> pair;
  };
  // The split is at the first equals sign, so k=a=b has the value a=b. Quotes and a trailing ";
  // note" stay in the value, and an empty key or value still makes a pair. A line opening with ;,
  // # or [ gives none, even with an equals sign in it.
  const Case cases[] = {
      {"  K = \"C:\\a b\" ; note ", std::make_pair("K", "\"C:\\a b\" ; note")},
      {"=v", std::make_pair("", "v")},
      {"k=a=b", std::make_pair("k", "a=b")},
      {"k=", std::make_pair("k", "")},
      {"\xC2\xA0k\xE3\x80\x80=\tv\xE2\x80\xAF", std::make_pair("k", "v")},  // White_Space trim
      {"; k=v", std::nullopt},
      {"# k=v", std::nullopt},
      {"[k=v", std::nullopt},
      {"no equals", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ini_pair(c.line), c.pair) << c.line;
}

TEST(IniDecode, EncodingsAndLineEnds) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
    IniEncoding encoding;
  };
  // A malformed UTF-8 sequence becomes one U+FFFD: C3 before a parenthesis loses only itself, and
  // the cut-off F0 9F 98 yields a single mark for three bytes. Every carriage return before a line
  // feed is dropped, and a final line feed adds no empty line. The split literal keeps the letter
  // a from being read as part of the hex escape.
  const Case cases[] = {
      // UTF-8 without a mark is Windows-1252: ü reads as Ã and ¼.
      {"k=\xC3\xBC", {"k=\xC3\x83\xC2\xBC"}, IniEncoding::Windows1252},
      // The five undefined bytes become the C1 controls; 0x80 is the euro sign.
      {"\x81\x8D\x8F\x90\x9D\x80",
       {"\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xE2\x82\xAC"},
       IniEncoding::Windows1252},
      {"\xEF\xBB\xBFk=\xC3\xBC\r\n", {"k=\xC3\xBC"}, IniEncoding::Utf8},
      {"\xEF\xBB\xBF"
       "a\xC3(\xF0\x9F\x98",
       {"a\xEF\xBF\xBD(\xEF\xBF\xBD"},
       IniEncoding::Utf8},
      {utf16(u"k=\u00FC\n", false), {"k=\xC3\xBC"}, IniEncoding::Utf16Le},
      {utf16(u"k=\xD83D\xDE00x", true), {"k=\xF0\x9F\x98\x80x"}, IniEncoding::Utf16Be},
      // A lone surrogate and an odd last byte.
      {utf16(u"\xD800k", false) + "z", {"\xEF\xBF\xBDk\xEF\xBF\xBD"}, IniEncoding::Utf16Le},
      {"a\r\r\nb\n\nc\r", {"a", "b", "", "c"}, IniEncoding::Windows1252},
      {"a\n", {"a"}, IniEncoding::Windows1252},
      {"", {}, IniEncoding::Windows1252},
      {"\xEF\xBB\xBF", {}, IniEncoding::Utf8},
      {"\xEF\xBB", {"\xC3\xAF\xC2\xBB"}, IniEncoding::Windows1252},  // too short for a mark
  };
  for (const auto& c : cases) {
    const IniFile f = IniFile::decode(c.bytes);
    EXPECT_EQ(f.lines, c.lines) << c.bytes;
    EXPECT_EQ(f.encoding, c.encoding) << c.bytes;
  }
}

TEST(IniEncode, WrittenInTheEncodingItWasReadIn) {
  IniFile latin = doc({"a=\xE2\x82\xAC\xC3\xA9", "b=\xC5\x81\xF0\x9F\x98\x80\xC2\x81"});
  // The euro sign and é have Windows-1252 bytes, 80 and E9. Ł (U+0141) and the emoji (U+1F600)
  // have none and become the decimal references 321 and 128512, while U+0081 returns to the single
  // byte 81.
  EXPECT_EQ(latin.encode(), "a=\x80\xE9\r\nb=&#321;&#128512;\x81\r\n");
  EXPECT_EQ(IniFile{}.encode(), "\r\n");

  // A practice program's UTF-16 file stays UTF-16, with its mark; so does UTF-8 with a mark.
  IniFile f = IniFile::decode(utf16(u"[P]\nk=\u0141\n", false));
  // The new line must come out as UTF-16 like the rest, and bare line feeds are written as CR LF.
  f.set("P", "READY", "1");
  EXPECT_EQ(f.encode(), utf16(u"[P]\r\nk=\u0141\r\nREADY=1\r\n", false));
  // The surrogate pair is joined to one character on reading and split again on writing; the
  // missing last line end is added.
  IniFile be = IniFile::decode(utf16(u"k=\xD83D\xDE00", true));
  EXPECT_EQ(be.encode(), utf16(u"k=\xD83D\xDE00\r\n", true));
  IniFile u8 = IniFile::decode("\xEF\xBB\xBFk=\xC5\x81\n");
  EXPECT_EQ(u8.encode(), "\xEF\xBB\xBFk=\xC5\x81\r\n");
}

TEST(IniChange, SetInsertsAfterTheLastNonBlankLine) {
  IniFile f = doc({"[PATIENT]", "PATID=1", "", "[OTHER]", "x=1"});
  f.set("patient", "READY", "1");
  EXPECT_EQ(f.lines,
            (std::vector<std::string>{"[PATIENT]", "PATID=1", "READY=1", "", "[OTHER]", "x=1"}));
  f.set("PATIENT", "patid", " 2 ");  // replaced where it stands, spelled as passed
  // The value is written with its spaces, which a later lookup would trim.
  EXPECT_EQ(f.lines[1], "patid= 2 ");
  // An unknown section is appended at the end, with a blank line to set it apart.
  f.set("NEW", "k", "v");
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[PATIENT]", "patid= 2 ", "READY=1", "", "[OTHER]",
                                               "x=1", "", "[NEW]", "k=v"}));
  IniFile e;
  // With no lines yet, the first section gets no blank line above it.
  e.set("A", "k", "v");
  e.set("B", "k", "v");
  // The key must land above the blank line before [B]; appended at the end it would belong to [B].
  e.set("A", "j", "w");
  EXPECT_EQ(e.lines, (std::vector<std::string>{"[A]", "k=v", "j=w", "", "[B]", "k=v"}));
  // The header itself is the last non-blank line here, so the key goes directly below it.
  IniFile blank_only = doc({"[A]", "", ""});
  blank_only.set("A", "k", "v");
  EXPECT_EQ(blank_only.lines, (std::vector<std::string>{"[A]", "k=v", "", ""}));
}

TEST(IniChange, RemoveKeyAndSection) {
  IniFile f = doc({"[A]", "k=1", "k=2", "", "[B]", "x=1", "", "", "[A]", "k=3", "[C]"});
  // One call removes one line: k=1 goes and k=2 becomes the match.
  EXPECT_TRUE(f.remove_key("a", "K"));
  EXPECT_EQ(f.get("A", "k"), "2");
  EXPECT_FALSE(f.remove_key("A", "none"));
  EXPECT_TRUE(f.remove_section("B"));  // a later section takes its following blank lines
  EXPECT_EQ(f.lines, (std::vector<std::string>{"[A]", "k=2", "", "[A]", "k=3", "[C]"}));
  EXPECT_TRUE(f.remove_section("A"));  // only the first; at the top the blank lines stay
  EXPECT_EQ(f.lines, (std::vector<std::string>{"", "[A]", "k=3", "[C]"}));
  EXPECT_FALSE(f.remove_section("Z"));
}

TEST(IniSummary, HidesValuesButForListedKeys) {
  const IniFile f = doc({"x=1", "[ Patient ]", "PATID=42", "LASTNAME=Dupont",
                         "BIRTHDAY=", "mmoid3=Z", "; c", "[MMOS]", "Ready=1"});
  // A hidden value shows as ***, but an empty one stays empty, so a log still tells blank from
  // filled. Comment lines are left out, and entries above the first header appear without a
  // section name.
  EXPECT_EQ(f.summary(),
            " x=***[Patient] PATID=42 | LASTNAME=*** | BIRTHDAY= | mmoid3=Z\n[MMOS] Ready=1");
}

using IniFiles = TempDir;

TEST_F(IniFiles, SaveReplacesAtomicallyAndFallsBackInPlace) {
  // The braces around the stream below close it, so the bytes are on disk before load() reads
  // them.
  const fs::path p = dir_ / "x.ini";
  { std::ofstream(p, std::ios::binary) << "[P]\nk=1"; }
  ::chmod(p.c_str(), 0640);
  auto f = IniFile::load(p);
  ASSERT_TRUE(f.ok());
  f->set("P", "READY", "1");
  ASSERT_TRUE(f->save(p).ok());
  EXPECT_EQ(read(p), "[P]\r\nk=1\r\nREADY=1\r\n");
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The saved file must keep the permissions of the one it replaces.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The temporary name swaps the extension, x.ini to x.zelvio.tmp, and must not outlive a
  // successful save.
  EXPECT_FALSE(fs::exists(dir_ / "x.zelvio.tmp"));

  // A folder in the temporary file's place: the write goes in place and the folder stays.
  fs::create_directory(dir_ / "x.zelvio.tmp");
  f->set("P", "k", "2");
  ASSERT_TRUE(f->save(p).ok());
  EXPECT_EQ(read(p), "[P]\r\nk=2\r\nREADY=1\r\n");
  EXPECT_TRUE(fs::is_directory(dir_ / "x.zelvio.tmp"));

  // A name without an extension gets one.
  ASSERT_TRUE(f->save(dir_ / "plain").ok());
  EXPECT_FALSE(fs::exists(dir_ / "plain.zelvio.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "plain"));

  auto missing = IniFile::load(dir_ / "none.ini");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace zv::vdds
