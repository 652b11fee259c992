/*
 * Checks the recovery of original photos at three depths: the naming helpers on plain strings, the
 * plan built from rows without touching a disk, and the copy and row loading against a real
 * catalogue. Rows become a plan of sources and relative destinations, and the copy then carries
 * that plan out under a folder given to it. The plan settles clashes between rows, while the copy
 * settles clashes with files already in the destination, so the two are tested apart.
 */
#include "zelvio/catalog/store/recovery.h"

#include "trash_fixture.h"
#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"

namespace zv::catalog::testing {
namespace {

TEST(RecoveryNames, SanitizeDateAndSuffix) {
  // The control character's literal is split in two because a hex escape swallows every hex digit
  // after it, and `b` is one. Trimming repeats over mixed dots and spaces, so "nom.. . " ends as
  // "nom"; a name with nothing left becomes the fallback.
  const std::pair<std::string, std::string> names[] = {
      {"Dupont: Jean?", "Dupont- Jean-"},
      {"a\x01"
       "b",
       "a b"},
      {"x\xC2\x85y", "x y"},
      {"  nom.. . ", "nom"},
      {" . . ", "FB"},
      {"..", "FB"},
      {"é*|", "é--"},
      {"a/b\\c", "a-b-c"},
      {"\xC2\xA0z\xE3\x80\x80", "z"},
  };
  for (const auto& [in, want] : names) EXPECT_EQ(sanitize_name(in, "FB"), want) << in;

  // The date must fill the first ten bytes exactly; a time after it is ignored. In the last case
  // the tenth byte is the first half of the two-byte é, so a cut there must not pass for a digit.
  const std::pair<std::optional<std::string>, std::string> dates[] = {
      {"2024-03-15 10:00:00", "15-03-2024"}, {"2024-03-15", "15-03-2024"},
      {std::nullopt, "sans-date"},           {"2024-03", "sans-date"},
      {"2024-3-15 10:00", "sans-date"},      {"abcd-ef-gh", "sans-date"},
      {"15/03/2024", "sans-date"},           {"2024-03-1\xC3\xA9", "sans-date"},
  };
  for (const auto& [in, want] : dates) EXPECT_EQ(date_folder_name(in), want);

  // The number goes before the last dot, but a leading dot starts a name, not an extension.
  EXPECT_EQ(suffixed_name("IMG_0001.CR2", 2), "IMG_0001 (2).CR2");
  EXPECT_EQ(suffixed_name(".bashrc", 3), ".bashrc (3)");
  EXPECT_EQ(suffixed_name("noext", 2), "noext (2)");
  EXPECT_EQ(suffixed_name("a.b.c", 2), "a.b (2).c");
  EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
  EXPECT_FALSE(is_blank(" x "));
}

// Arguments come in the order tests vary them, not in the field order of RecoverRow, which starts
// with the first name.
RecoverRow row(std::string raw, std::optional<std::string> orig,
               std::optional<std::string> prenom = "Anne",
               std::optional<std::string> nom = "Martin",
               std::optional<std::string> at = "2024-03-15 09:00:00") {
  return {std::move(prenom), std::move(nom), std::move(at), std::move(raw), std::move(orig)};
}

TEST(RecoveryPlan, UniqueTargetsIgnoringCase) {
  // Ten rows give eight items: the repeated raw path and the empty one are dropped. "X.JPG"
  // clashes with "x.jpg", then "X (2).JPG" with "x (2).jpg", so it gets 3. The later original
  // really named "x (2).jpg" finds its name taken and gains a second suffix.
  const std::vector<RecoverRow> rows = {
      row("media/r/1.cr2", "x.jpg"),
      row("media/r/2.cr2", "x.jpg"),
      row("media/r/1.cr2", "other.jpg"),  // same original: planned once
      row("media/r/3.cr2", "X.JPG"),
      row("media/r/4.cr2", "x (2).jpg"),
      row("media/r/5.cr2", std::nullopt),
      row("../outside/sentinel.cr2", "s.cr2"),
      row("media/r/6.cr2", "a/b:c", std::nullopt, std::nullopt),
      row("media/r/7.cr2", "y.cr2", "..", ".", "2024"),
      row("", "empty.cr2"),
  };
  const auto plan = build_recover_plan(rows, "/cat");
  const std::string d = "Anne Martin/15-03-2024/";
  // Absent names give "inconnu", whereas names that are present but sanitised to nothing give
  // "Patient sans nom". A row without an original name takes the raw file's name.
  const std::vector<std::string> want = {d + "x.jpg",
                                         d + "x (2).jpg",
                                         d + "X (3).JPG",
                                         d + "x (2) (2).jpg",
                                         d + "5.cr2",
                                         "",
                                         "inconnu/15-03-2024/a-b-c",
                                         "Patient sans nom/sans-date/y.cr2"};
  ASSERT_EQ(plan.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(plan[i].dest.string(), want[i]) << i;
  EXPECT_EQ(plan[0].source, "/cat/media/r/1.cr2");
  // A refused row stays in the plan with a reason and no source, so that the copy can still count
  // it.
  EXPECT_FALSE(plan[5].refused.empty());
  EXPECT_TRUE(plan[5].source.empty());
}

class RecoveryCopyTest : public CatalogTest {};

TEST_F(RecoveryCopyTest, NeverOverwritesAndSkipsOnlyTheSameContent) {
  std::vector<RecoverRow> rows = {row("media/r/same.cr2", "x.jpg"), row("media/r/new.cr2", "y.jpg"),
                                  row("media/r/missing.cr2", "m.jpg"),
                                  row("../outside/sentinel.cr2", "s.cr2")};
  file("media/r/same.cr2", "same");
  file("media/r/new.cr2", "new photo");
  // With the four rows above this makes 25, enough for progress to be reported between the first
  // and last items.
  for (int i = 0; i < 21; ++i) {
    rows.push_back(row("media/r/f" + std::to_string(i) + ".cr2", std::nullopt));
    file("media/r/f" + std::to_string(i) + ".cr2", "f" + std::to_string(i));
  }
  const fs::path dest = dir / "dest";
  const fs::path folder = dest / "Anne Martin" / "15-03-2024";
  write_file(folder / "x.jpg", "same");
  write_file(folder / "y.jpg", "another photo");

  const auto plan = build_recover_plan(rows, root);
  std::vector<std::uint64_t> done;
  auto run = [&] {
    done.clear();
    // Destinations in the plan are relative, so `dest` is supplied here; "D" is just the text
    // repeated in the report.
    return copy_recover_plan(plan, dest, "D", [&](std::uint64_t d, std::uint64_t t) {
      EXPECT_EQ(t, 25u);
      done.push_back(d);
    });
  };
  auto r = run();
  EXPECT_EQ(r.total, 25u);
  // Copied: the new photo and the 21 numbered ones. Skipped: x.jpg, already there with the same
  // content. Missing: the absent source and the refused row.
  EXPECT_EQ(r.copied, 22u);
  EXPECT_EQ(r.skipped, 1u);
  EXPECT_EQ(r.missing, 2u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(r.to_json().dump(),
            R"({"total":25,"copied":22,"skipped":1,"missing":2,"failed":0,"dest":"D"})");
  // Progress comes at the first item, every tenth after it, and the last.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 11, 21, 25}));
  EXPECT_EQ(read_file(folder / "y.jpg"), "another photo");
  EXPECT_EQ(read_file(folder / "y (2).jpg"), "new photo");
  EXPECT_FALSE(fs::exists(folder / "s.cr2"));
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_FALSE(is_staged_temporary_name(e.path().filename().string())) << e.path();

  // The second run reuses the plan. y.jpg still differs, but "y (2).jpg" now holds the same
  // content, so the search stops there instead of making a third copy: 22 earlier copies plus
  // x.jpg give 23 skipped.
  r = run();
  EXPECT_EQ(r.copied, 0u);
  EXPECT_EQ(r.skipped, 23u);
  EXPECT_FALSE(fs::exists(folder / "y (3).jpg"));
}

// A photo counted as recovered is on disk, its name in the folder too.
TEST_F(RecoveryCopyTest, ACopyIsSyncedBeforeItCounts) {
  file("media/r/a.cr2", "a photo");
  const fs::path dest = dir / "dest";
  const auto plan = build_recover_plan({row("media/r/a.cr2", "a.jpg")}, root);
  ASSERT_EQ(plan.size(), 1u);
  // Recording starts after the source is written, so that the list holds the copy's own syncs.
  test_seams::start_recording_syncs();
  const auto r = copy_recover_plan(plan, dest, "D", [](std::uint64_t, std::uint64_t) {});
  const auto synced = test_seams::stop_recording_syncs();
  ASSERT_EQ(r.copied, 1u);
  using Step = test_seams::SyncStep;
  const fs::path target = dest / plan[0].dest;
  // Order matters: the content is synced before the folder entry that names it, and under its
  // final name, not a temporary one.
  EXPECT_EQ(synced, (std::vector<Step>{{Step::Kind::File, target},
                                       {Step::Kind::Folder, target.parent_path()}}));
}

TEST_F(RecoveryCopyTest, LoadsOnlyLivePhotosOfRealPatients) {
  patient("p1", "Martin", "Anne");
  patient("demo", "Demo", "Demo");
  exec("UPDATE patients SET is_demo = 1 WHERE id = 'demo'");
  session("s1", "p1");
  session("s2", "p1");
  session("sd", "demo");
  photo("live", "s1", "media/live.cr2");
  photo("trashed", "s1", "media/trashed.cr2");
  photo("in-trashed-session", "s2", "media/s2.cr2");
  photo("no-raw", "s1", "");
  photo("demo-photo", "sd", "media/demo.cr2");
  trash("photos", "id = 'trashed'", "trashed");
  // Only the session is marked; its photo's own row stays live, so the loader has to look at the
  // session as well.
  trash("sessions", "id = 's2'", "s2");

  // A state with no catalogue in it must answer an error, not an empty list.
  CatalogState state;
  EXPECT_EQ(load_recover_rows(state).error(), "Catalogue non ouvert");
  *state.inner.lock_ignoring_poison() = m;
  auto loaded = load_recover_rows(state);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->rows.size(), 1u);
  EXPECT_EQ(loaded->rows[0].raw_path, "media/live.cr2");
  EXPECT_EQ(loaded->config.root_path, root);
}

}  // namespace
}  // namespace zv::catalog::testing
