// The bridge program and the application must resolve the same per-user data folder, or they
// would never meet on vdds-bridge.json.
#include "zelvio/host/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform.h"

namespace {

struct EnvCase {
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
};

TEST(DataFolder, AgreesWithTheApplication) {
  const EnvCase cases[] = {{"/x/data", "/home/u"}, {nullptr, "/home/u"}, {"", "/home/v"}};
  for (const auto& c : cases) {
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto app = zv::host::app_local_data_dir();
    auto ours = zv::vdds::app_local_data_dir();
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->string(), app->string()) << (c.xdg ? c.xdg : "(unset)");
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(zv::host::app_local_data_dir().ok());
  EXPECT_FALSE(zv::vdds::app_local_data_dir().has_value());
}

}  // namespace
