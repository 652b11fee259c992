// File names, folder comparison and the manifest's text form.
#include <gtest/gtest.h>

#include "zelvio/scenario_mirror/scenario_mirror.h"

namespace zv::scenario_mirror {
namespace {

TEST(MirrorFileName, NumberAndLabel) {
  struct Case {
    std::size_t n, count;
    std::string name, file;
  } cases[] = {
      {10, 10, "Visage Profil + Sourire", "10 - Visage Profil + Sourire.jpg"},
      {3, 10, "  ", "03 - Vue.jpg"},
      {1, 10, "Face / sourire", "01 - Face sourire.jpg"},
      {2, 10, "???", "02 - inconnu.jpg"},
      {7, 120, "Vue.", "007 - Vue.jpg"},
      {120, 120, "a_b", "120 - a b.jpg"},
      {1, 3, "../x", "01 - .. x.jpg"},
      {2, 3, "/tmp/y", "02 - tmp y.jpg"},
      {3, 3, "a/b\\c", "03 - a b c.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(mirror_file_name(c.n, c.count, c.name), c.file) << c.name;
}

TEST(MirrorFolder, TrailingSlashesAndSpaceOnlyLetterCaseKept) {
  EXPECT_EQ(normalize_mirror_dir("  /srv/Miroir//  "), "/srv/Miroir");
  EXPECT_EQ(normalize_mirror_dir("/srv/Miroir"), normalize_mirror_dir("/srv/Miroir/"));
  EXPECT_NE(normalize_mirror_dir("/srv/miroir"), normalize_mirror_dir("/srv/Miroir"));
  EXPECT_EQ(normalize_mirror_dir("/"), "/");
}

TEST(MirrorManifest, TextFormAndReading) {
  ScenarioMirrorManifest m{"/srv/é", "s1", {{"b.jpg", "vide:x:Vue"}, {"a.jpg", "photo:p:0|1|0"}}};
  EXPECT_EQ(m.to_text(),
            "{\n  \"dir\": \"/srv/é\",\n  \"sessionId\": \"s1\",\n  \"files\": {\n"
            "    \"a.jpg\": \"photo:p:0|1|0\",\n    \"b.jpg\": \"vide:x:Vue\"\n  }\n}");
  EXPECT_EQ(ScenarioMirrorManifest{}.to_text(),
            "{\n  \"dir\": \"\",\n  \"sessionId\": null,\n  \"files\": {}\n}");
  auto back = ScenarioMirrorManifest::from_text(m.to_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->files, m.files);
  EXPECT_EQ(back->session_id, "s1");

  auto only_dir = ScenarioMirrorManifest::from_text(R"({"dir": "/d", "autre": 1})");
  ASSERT_TRUE(only_dir);
  EXPECT_FALSE(only_dir->session_id);
  EXPECT_TRUE(only_dir->files.empty());
  for (const char* bad : {R"({"sessionId": "s"})", R"({"dir": "/a", "dir": "/b"})", R"({"dir": 3})",
                          R"({"dir": "/a", "files": {"x": 1}})", R"({"dir": "/a", "sessionId": 2})",
                          R"({"dir": "/a"} x)", "[]", ""})
    EXPECT_FALSE(ScenarioMirrorManifest::from_text(bad)) << bad;
}

}  // namespace
}  // namespace zv::scenario_mirror
