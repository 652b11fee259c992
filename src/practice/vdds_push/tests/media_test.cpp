/*
 * Checks how a photo's timestamp and names become date, time and comment texts.
 */
#include "zelvio/practice/vdds_push/media.h"

#include <gtest/gtest.h>

namespace zv::vdds_push {
namespace {

// Outer blanks are dropped and a space or a T may part date from time. A date alone leaves the
// time empty, and another layout gives two empty strings.
TEST(VddsDateTime, CutsAtFixedPositions) {
  struct Case {
    const char* in;
    const char* date;
    const char* time;
  } cases[] = {
      {"2024-03-05 14:07:33", "20240305", "14:07"},
      {" 2024-03-05T14:07:33 ", "20240305", "14:07"},
      {"2024-03-05", "20240305", ""},
      {"5/3/2024 14:07:33", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto [d, t] = vdds_date_time(c.in);
    EXPECT_EQ(d, c.date) << c.in;
    EXPECT_EQ(t, c.time) << c.in;
  }
}

// One record is changed from check to check: blanking a name uncovers the next choice.
TEST(MediaComment, ProfileThenStepThenSession) {
  catalog::SeriesOrderPhoto p;
  p.step_name = " Face ";
  p.session_title = "Bilan";
  EXPECT_EQ(media_comment(p), "Face");
  p.step_name = "  ";
  EXPECT_EQ(media_comment(p), "Bilan");
  p.session_title = "   ";
  EXPECT_FALSE(media_comment(p));
  p.is_profile_photo = true;
  EXPECT_EQ(media_comment(p), "Photo de profil");
}

}  // namespace
}  // namespace zv::vdds_push
