/*
 * Checks that safe_base_name reduces paths and odd names to a plain file name of bounded length.
 */
#include "zelvio/imaging/safe_names.h"

#include <gtest/gtest.h>

namespace zv::imaging {
namespace {

TEST(SafeBaseName, KeepsOnlyAPlainBaseName) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Replacement works per byte: "é" takes two bytes in UTF-8 and becomes two underscores. Names
  // with nothing left become "image".
  const Case cases[] = {
      {"DSC_0001.JPG", "DSC_0001.JPG"},
      {"/DCIM/100NIKON/DSC_0002.NEF", "DSC_0002.NEF"},
      {"..\\..\\Windows\\evil.jpg", "evil.jpg"},
      {"../../etc/passwd", "passwd"},
      {"..", "image"},
      {".", "image"},
      {"", "image"},
      {".hidden.jpg", "hidden.jpg"},
      {"a:b*c?.jpg", "a_b_c_.jpg"},
      {"photo\nname.jpg", "photo_name.jpg"},
      {"trailing/", "image"},
      {"é.jpg", "__.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_base_name(c.in), c.out) << c.in;
}

TEST(SafeBaseName, LongNamesKeepTheirExtension) {
  // The input has 304 characters; the expected 200 are 196 letters plus the extension.
  std::string name(300, 'a');
  name += ".CR3";
  auto out = safe_base_name(name);
  EXPECT_EQ(out.size(), 200u);
  EXPECT_EQ(out.substr(out.size() - 4), ".CR3");
}

}  // namespace
}  // namespace zv::imaging
