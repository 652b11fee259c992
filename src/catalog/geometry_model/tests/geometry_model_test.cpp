/*
 * Checks the migration test one condition at a time, with values on both sides of its tolerances.
 * The cases start from a consistent photo that needs no migration and change only what they are
 * about, so a true answer can be traced to that change. A case that changes the proxy size must
 * therefore keep the aspect within tolerance unless the aspect is its subject.
 */
#include "zelvio/catalog/geometry_model/geometry_model.h"

#include <gtest/gtest.h>

#include <functional>

namespace zv::geometry_model {
namespace {

// The baseline passes because 1920 / 1280 and 6000 / 4000 are both 1.5. It has no size limit, no
// crop and the default orientation 1.
GeometryInputs parametric() {
  GeometryInputs in;
  in.width = 1920;
  in.height = 1280;
  in.original_width = 6000;
  in.original_height = 4000;
  in.geometry_model = "parametric";
  in.has_raw_path = in.has_proxy_path = true;
  return in;
}

TEST(NeedsGeometryMigrationTest, EachTestAndItsTolerance) {
  struct Case {
    const char* what;
    std::function<void(GeometryInputs&)> change;
    bool needs;
  };
  // A limit of 1920 allows 1958.4, hence 1958 passes and 1960 does not. For the aspect, 1920 /
  // 1265 = 1.518 is within 0.02 of 1.5, while 1920 / 1259 = 1.525 is not. A crop height without a
  // width is not judged.
  const Case cases[] = {
      {"consistent parametric photo", [](GeometryInputs&) {}, false},
      {"legacy model", [](GeometryInputs& in) { in.geometry_model = "legacy_baked"; }, true},
      {"original without proxy", [](GeometryInputs& in) { in.has_proxy_path = false; }, true},
      {"neither original nor proxy",
       [](GeometryInputs& in) { in.has_proxy_path = in.has_raw_path = false; }, false},
      {"baked fine rotation", [](GeometryInputs& in) { in.baked_fine_rotation = 0.5; }, true},
      {"baked rotation within 1e-6",
       [](GeometryInputs& in) { in.baked_fine_rotation = -0.0000009; }, false},
      {"degenerate crop", [](GeometryInputs& in) { in.crop_width = 0.0, in.crop_height = 50.0; },
       true},
      {"crop height only", [](GeometryInputs& in) { in.crop_width.reset(), in.crop_height = -1.0; },
       false},
      {"1960 over a limit of 1920",
       [](GeometryInputs& in) { in.width = 1960, in.height = 1307, in.proxy_size_limit = 1920; },
       true},
      {"1958 within 2 % of 1920",
       [](GeometryInputs& in) { in.width = 1958, in.height = 1305, in.proxy_size_limit = 1920; },
       false},
      {"portrait judged by its height",
       [](GeometryInputs& in) {
         // Orientation 6 turns the original to 4000 x 6000, whose 0.667 matches 1307 / 1960, so
         // only the size can trigger.
         in.width = 1307, in.height = 1960, in.orientation = 6, in.proxy_size_limit = 1920;
       },
       true},
      {"no limit: size not checked", [](GeometryInputs& in) { in.width = 4000, in.height = 2667; },
       false},
      {"limit 0: size not checked",
       [](GeometryInputs& in) { in.width = 4000, in.height = 2667, in.proxy_size_limit = 0; },
       false},
      {"portrait proxy of an original turned by orientation 6",
       [](GeometryInputs& in) { in.width = 1280, in.height = 1920, in.orientation = 6; }, false},
      {"the same proxy with orientation 1",
       [](GeometryInputs& in) { in.width = 1280, in.height = 1920; }, true},
      {"aspect off by 0.018", [](GeometryInputs& in) { in.width = 1920, in.height = 1265; }, false},
      {"aspect off by 0.025", [](GeometryInputs& in) { in.width = 1920, in.height = 1259; }, true},
      {"unknown original size",
       [](GeometryInputs& in) { in.original_width.reset(), in.height = 100; }, false},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case keeps changes from adding up.
    auto in = parametric();
    c.change(in);
    EXPECT_EQ(needs_geometry_migration(in), c.needs) << c.what;
  }
}

}  // namespace
}  // namespace zv::geometry_model
