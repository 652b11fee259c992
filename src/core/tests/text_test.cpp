#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelvio/core/stored_path.h"

namespace {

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
