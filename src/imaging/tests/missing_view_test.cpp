/*
 * Checks the picture drawn in place of a missing view: where it is stored, who may enter the
 * folder, its size and text, and its reuse on a second call. The fixture points TMPDIR at a fresh
 * folder, so the renderer works under it and the tests can predict the full path.
 */
#include "zelvio/imaging/missing_view.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "zelvio/imaging/decode.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

class MissingView : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/zelvio-missing-view-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Given back in TearDown: the tests after these in the same process write there too.
    if (const char* was = std::getenv("TMPDIR")) old_tmpdir = was;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir)
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  // Empty when TMPDIR was not set, so that TearDown unsets it instead of leaving an empty value.
  std::optional<std::string> old_tmpdir;
};

TEST_F(MissingView, DrawnOnceInThePrivateFolder) {
  auto p = render_missing_view_placeholder("step-1/é", "Vue frontale", 1600, 1067);
  ASSERT_TRUE(p) << p.error();
  const fs::path folder = dir / ("zelvio-" + std::to_string(::getuid())) / "zelvio-scenario";
  EXPECT_EQ(*p, folder / "step_1___1600.jpg");
  EXPECT_EQ(fs::status(folder.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto img = imaging::decode_jpeg_rgb(*p);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width, 1600u);
  EXPECT_EQ(img->height, 1067u);
  int lit = 0;
  // Looks at the red channel only: the background is near 0x26 (38), so values above 150 come from
  // the text.
  for (std::size_t i = 0; i < img->rgb.size(); i += 3) {
    if (img->rgb[i] > 150) ++lit;
  }
  EXPECT_NEAR(img->rgb[0], 0x26, 3);  // the grey background in a corner
  EXPECT_GT(lit, 1000);               // the two lines of text
  const auto written = fs::last_write_time(*p);
  // Same key and width, other label and height: neither enters the file name, so the first picture
  // is returned and its write time stays.
  auto again = render_missing_view_placeholder("step-1/é", "Autre libellé", 1600, 400);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *p);
  EXPECT_EQ(fs::last_write_time(*p), written);
}

TEST_F(MissingView, ALinkedTemporaryRootIsRefused) {
  fs::create_directory(dir / "elsewhere");
  // The link takes the place of the per-user root, and its target must still be empty after the
  // refusal.
  fs::create_directory_symlink(dir / "elsewhere", dir / ("zelvio-" + std::to_string(::getuid())));
  auto p = render_missing_view_placeholder("k", "L", 160, 100);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().find("lien symbolique refusé"), std::string::npos) << p.error();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace zv::imaging
