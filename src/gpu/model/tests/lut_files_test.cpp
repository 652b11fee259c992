/*
 * Checks the loading of colour tables from .cube, .3dl and HALD image files, and the cache that
 * holds the last one loaded. Each test writes or draws its inputs in a temporary directory, which
 * the fixture creates before the test and removes after it. Parsing is checked through the
 * returned table or the exact error text, since callers get failures as strings. The cache test
 * goes one layer up and checks that a failed load leaves the earlier table in place.
 */
#include "zelvio/gpu/model/lut_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zv::gpu {
namespace {

namespace fs = std::filesystem;

class LutFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zelvio-lut-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    // Binary mode keeps the CRLF line ends and odd bytes as given. The temporary stream closes at
    // the end of this statement, so the file is complete before its path is returned.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // Draws an image with ImageMagick (the real one, not a stand-in found earlier on PATH).
  std::string draw(const std::string& name, const std::string& args) {
    const std::string convert = ZELVIO_CONVERT;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string.
    EXPECT_FALSE(convert.empty()) << "ImageMagick's convert is missing: run scripts/deps.sh";
    const fs::path p = dir_ / name;
    const std::string cmd = convert + " " + args + " PNG24:" + p.string();
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return p.string();
  }
  // The marker "<loaded>" makes an unexpected success show up as a plain mismatch of strings.
  std::string error_of(const std::string& path) {
    auto r = parse_lut_file(path);
    return r ? "<loaded>" : r.error();
  }

  fs::path dir_;
};

// Tests that use these lines depend on their number: a cube of size 2 needs 8 lines, or 24 floats.
std::string cube_lines(int entries) {
  std::string s;
  for (int i = 0; i < entries; ++i) s += "0.0 0.5 1.0\n";
  return s;
}

// The row "1 2 3" and the 1D size stand before the 3D size and are not counted. After it come two
// rows, five filler rows and the last one, which makes 8. Keywords match in either case, words
// after the third value are ignored, and the last line needs no line end.
TEST_F(LutFiles, CubeFiles) {
  auto lut =
      parse_lut_file(write("a.cube",
                           "# comment\r\nTITLE \"x y\"\r\n1 2 3\r\nLUT_1D_SIZE 4\r\n"
                           "lut_3d_size 2\r\nDOMAIN_MIN 0 0 0\r\n0 0 0\r\n  0.5 1e-1 +1 extra\r\n"
                           "# more\r\n" +
                               cube_lines(5) + "DOMAIN_MAX 1 1 1\n-inf NaN 1."));
  ASSERT_TRUE(lut) << lut.error();
  EXPECT_EQ(lut->size, 2u);
  ASSERT_EQ(lut->data.size(), 24u);
  // Index 3 is the red value of the second row, the one with leading spaces.
  EXPECT_EQ(lut->data[3], 0.5f);
  EXPECT_EQ(lut->data[4], 0.1f);
  EXPECT_EQ(lut->data[5], 1.0f);
  EXPECT_TRUE(std::isinf(lut->data[21]) && lut->data[21] < 0);
  EXPECT_TRUE(std::isnan(lut->data[22]));

  // The extension matches in upper case too, and size 0 is a valid empty table.
  lut = parse_lut_file(write("UPPER.CUBE", "LUT_3D_SIZE 0\n"));
  ASSERT_TRUE(lut) << lut.error();
  EXPECT_EQ(lut->size, 0u);
  EXPECT_TRUE(lut->data.empty());
}

// Once the size is known, an unrecognised keyword line is read as data: two words fail the count,
// three words fail on the R value. Blank lines count towards the line number. 4294967295 fits 32
// bits and meets the limit of 256, while 4294967296 already fails as a number. Size 256 passes the
// limit and fails only on its count, 256³ × 3 = 50331648.
TEST_F(LutFiles, MalformedCubeFiles) {
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"LUT_3D_SIZE 2\nLUT_1D_SIZE 1024\n",
       "Invalid data line on line 2: 'LUT_1D_SIZE 1024'. Expected 3 float values, found 2"},
      {"LUT_3D_SIZE 2\nLUT_3D_INPUT_RANGE 0.0 1.0\n",
       "Failed to parse R value on line 2: 'LUT_3D_INPUT_RANGE 0.0 1.0'. Error: invalid float "
       "literal"},
      {"LUT_3D_SIZE 2\n\n1 0x10 0\n",
       "Failed to parse G value on line 3: '1 0x10 0'. Error: invalid float literal"},
      {"LUT_3D_SIZE 2\n1 1 ++1\n",
       "Failed to parse B value on line 2: '1 1 ++1'. Error: invalid float literal"},
      {"LUT_3D_SIZE 2\n1 2\n",
       "Invalid data line on line 2: '1 2'. Expected 3 float values, found 2"},
      {"  LUT_3D_SIZE  \n", "Malformed LUT_3D_SIZE on line 1: '  LUT_3D_SIZE  '"},
      {"LUT_3D_SIZE -2\n",
       "Failed to parse LUT_3D_SIZE on line 1: 'LUT_3D_SIZE -2'. Error: invalid digit found in "
       "string"},
      {"LUT_3D_SIZE 2.0\n",
       "Failed to parse LUT_3D_SIZE on line 1: 'LUT_3D_SIZE 2.0'. Error: invalid digit found in "
       "string"},
      {"LUT_3D_SIZE 4294967296\n",
       "Failed to parse LUT_3D_SIZE on line 1: 'LUT_3D_SIZE 4294967296'. Error: number too large "
       "to fit in target type"},
      // Sizes whose cube cannot be held are refused on their line, before any count.
      {"LUT_3D_SIZE 2048\n",
       "LUT_3D_SIZE too large on line 1: 'LUT_3D_SIZE 2048'. The maximum is 256"},
      {"LUT_3D_SIZE 257\n",
       "LUT_3D_SIZE too large on line 1: 'LUT_3D_SIZE 257'. The maximum is 256"},
      {"LUT_3D_SIZE 4294967295\n",
       "LUT_3D_SIZE too large on line 1: 'LUT_3D_SIZE 4294967295'. The maximum is 256"},
      {"LUT_3D_SIZE 256\n",
       "LUT data size mismatch. Expected 50331648 float values (for size 256), but found 0. The "
       "file "
       "may be corrupt or incomplete."},
      {"LUT_3D_SIZE 2\n" + cube_lines(7),
       "LUT data size mismatch. Expected 24 float values (for size 2), but found 21. The file may "
       "be corrupt or incomplete."},
      {"0 0 0\n", "LUT_3D_SIZE not found in .cube file"},
      {"LUT_3D_SIZE 2\n\xC3\x28 1 1\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(write("bad.cube", c.text)), c.message);
  }
  EXPECT_EQ(error_of((dir_ / "missing.cube").string()), "No such file or directory (os error 2)");
}

TEST_F(LutFiles, ThreeDlFiles) {
  std::string header;
  // The header holds 17 numbers, not three, and adds nothing to the table: the size comes from the
  // 4913 = 17³ rows.
  for (int i = 0; i < 17; ++i) header += std::to_string(i * 64) + " ";
  std::string body;
  for (int i = 0; i < 4913; ++i) body += std::to_string(i % 4096) + " 0 4095\n";
  auto lut = parse_lut_file(write("a.3dl", "# levels\n" + header + "\n\n" + body));
  ASSERT_TRUE(lut) << lut.error();
  EXPECT_EQ(lut->size, 17u);
  ASSERT_EQ(lut->data.size(), 4913u * 3);
  EXPECT_EQ(lut->data[3], 1.0f);  // integers kept as written
  EXPECT_EQ(lut->data[5], 4095.0f);

  // Dropping the first row leaves 4912 entries, one short of a cube.
  const std::string short_body = body.substr(body.find('\n') + 1);
  EXPECT_EQ(error_of(write("b.3dl", header + "\n" + short_body)),
            "Invalid 3DL LUT data size: the number of entries (4912) is not a perfect cube.");
  // A line of two numbers is skipped, not refused, so the file counts as empty. Three words that
  // do not parse are an error.
  EXPECT_EQ(error_of(write("c.3dl", "# nothing\n1 2\n")), "No data found in 3DL file");
  EXPECT_EQ(error_of(write("d.3dl", "1 2 x\n")), "invalid float literal");
}

TEST_F(LutFiles, HaldImages) {
  auto lut = parse_lut_file(draw("hald.png", "hald:8 -depth 8"));
  ASSERT_TRUE(lut) << lut.error();
  // hald:8 draws 512 × 512 = 262144 pixels, which is 64³.
  EXPECT_EQ(lut->size, 64u);
  ASSERT_EQ(lut->data.size(), 512u * 512 * 3);
  // Red varies fastest: entry 1 is one step of red, entry 64 one step of green.
  EXPECT_EQ(lut->data[0], 0.0f);
  // One step is 255 / 63, about 4.05, stored as 4 in eight bits.
  EXPECT_EQ(lut->data[3], 4 / 255.0f);
  EXPECT_EQ(lut->data[4], 0.0f);
  EXPECT_EQ(lut->data[64 * 3 + 1], 4 / 255.0f);
  EXPECT_EQ(lut->data.back(), 1.0f);

  EXPECT_EQ(error_of(draw("wide.png", "-size 512x256 xc:gray")),
            "HALD image must be square, but dimensions are 512x256");
  // 10000 lies between 21³ = 9261 and 22³ = 10648.
  EXPECT_EQ(error_of(draw("hundred.png", "-size 100x100 xc:red")),
            "Invalid HALD image dimensions: total pixels (10000) is not a perfect cube.");
  // The content decides, not the .png name.
  EXPECT_EQ(error_of(write("fake.png", "not an image")),
            "The image format could not be determined");
  const char truncated[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";
  // The explicit length keeps the zero bytes, where a plain C string would end at the first; the
  // -1 drops the terminator.
  const std::string cut = write("cut.png", std::string(truncated, sizeof truncated - 1));
  EXPECT_NE(error_of(cut), "<loaded>");
}

TEST_F(LutFiles, ExtensionsChooseTheReader) {
  EXPECT_EQ(error_of(write("notes.txt", "LUT_3D_SIZE 2\n")), "Unsupported LUT file format: txt");
  EXPECT_EQ(error_of(write("noext", "LUT_3D_SIZE 2\n")), "Unsupported LUT file format: ");
  // A leading dot starts a file name, not an extension, so ".cube" has none.
  EXPECT_EQ(error_of(write(".cube", "LUT_3D_SIZE 0\n")), "Unsupported LUT file format: ");
}

TEST_F(LutFiles, CacheKeepsTheLastGoodTable) {
  LutCacheState state;
  const std::string good = write("good.cube", "LUT_3D_SIZE 2\n" + cube_lines(8));
  auto info = load_lut_into_cache(good, state);
  ASSERT_TRUE(info) << info.error();
  // The text pins the key order, size before path. The path goes in unescaped because the
  // temporary name has no quotes or backslashes.
  EXPECT_EQ(info->to_json().dump(), R"({"size":2,"path":")" + good + R"("})");
  auto failed = load_lut_into_cache(write("bad.cube", "1 2 3\n"), state);
  ASSERT_FALSE(failed);
  // The loader puts its own prefix before the parser's message.
  EXPECT_EQ(failed.error(),
            "Erreur lors du chargement de la LUT: LUT_3D_SIZE not found in .cube file");
  // The size and data are those of the first file, so the failed load neither cleared nor replaced
  // the table.
  auto held = state.inner.lock_ignoring_poison();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->size, 2u);
  EXPECT_EQ((*held)->data.size(), 24u);
}

}  // namespace
}  // namespace zv::gpu
