/*
 * Tests how a patient's export folder follows a change of name: the caller gives the old name, the
 * catalogue holds the current one, and the old folder is moved or merged into the new. The fixture
 * adds an exports folder to the temporary catalogue, and its helper turns an old name into one
 * call. The merge of two folders and the name checks are also tested directly, without patients.
 */
#include "zelvio/export/queue/consolidate.h"

#include "export_fixture.h"

namespace zv::export_queue::testing {
namespace {

class Consolidate : public ExportTest {
 protected:
  // The base class goes first, as it creates the dir that exports is built on.
  void SetUp() override {
    ExportTest::SetUp();
    exports = dir / "exports";
    fs::create_directories(exports);
  }
  // prenom and nom are the old name. Without export_root the call uses the fixture's folder. An
  // error is recorded as a failure and gives an empty result, so the remaining cases still run.
  ConsolidateExportResult run(const std::string& pid, std::optional<std::string> prenom,
                              std::optional<std::string> nom, bool dry,
                              std::optional<std::string> export_root = std::nullopt) {
    ConsolidateExportParams p{pid, prenom, nom, export_root.value_or(exports.string()), dry};
    auto r = consolidate_export_dir(state, p);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : ConsolidateExportResult{};
  }
  fs::path exports;
};

TEST_F(Consolidate, Statuses) {
  patient("p1", "Anne", "Durand");  // renamed from Anne Martin
  patient("p2", "Paul", "Roux");    // renamed from Paul Petit; another Paul Petit exists
  // Differs from Paul Petit in letter case alone, which is enough to make p2's old folder shared
  // and keep it in place.
  patient("p3", "paul", "PETIT");
  patient("p4", "Léa", "Blanc");  // renamed from LÉA BLANC: letter case only
  patient("p5", "Marc", "Noir");  // renamed from Marc Gris; Marc Noir's folder exists
  patient("p6", "Zoé", "Vert");   // shares the new name with p7, old folder Zoé Bleu
  patient("p7", "Zoé", "Vert");
  write_file(exports / "Anne Martin" / "a.jpg", "a");
  write_file(exports / "Paul Petit" / "a.jpg", "a");
  write_file(exports / "LÉA BLANC" / "a.jpg", "a");
  write_file(exports / "Marc Gris" / "a.jpg", "a");
  write_file(exports / "Marc Noir" / "b.jpg", "b");
  write_file(exports / "Zoé Bleu" / "a.jpg", "a");
  struct Case {
    const char* pid;
    std::optional<std::string> prenom, nom;
    bool dry;
    std::optional<std::string> root;
    const char* status;
    bool dirs;
  };
  // The order matters: the real runs change the disk, so each dry run that needs an old folder
  // stands before the real run that takes it away. A blank root gives "nothing" although Anne
  // Martin's folder exists under exports, so it is not replaced by a default. For p6 the dry run
  // reports the name shared with p7, while the real run moves the folder all the same.
  const std::vector<Case> cases = {
      {"p1", "Anne", "Durand", true, "/does/not/exist", "nothing", false},
      {"p1", std::nullopt, std::nullopt, true, {}, "unsafe_name", false},
      {"p1", "A/B", "x", true, {}, "unsafe_name", false},
      {"p1", "Anne", "Mar:tin", false, {}, "unsafe_name", false},
      {"p1", "Anne", "Martin", true, "   ", "nothing", false},
      {"p1", "Anne", "Martin*", true, {}, "nothing", false},
      {"p1", "Anne", "Absent", true, {}, "nothing", false},
      {"p2", "Paul", "Petit", true, {}, "shared_old_name", false},
      {"p2", "Paul", "Petit", false, {}, "shared_old_name", false},
      {"p4", "LÉA", "BLANC", true, {}, "would_move", true},
      {"p5", "Marc", "Gris", true, {}, "would_merge", true},
      {"p6", "Zoé", "Bleu", true, {}, "shared_new_name", true},
      {"p1", "Anne", "Martin", true, {}, "would_move", true},
      {"p1", "Anne", "Martin", false, {}, "moved", true},
      {"p4", "LÉA", "BLANC", false, {}, "moved", true},
      {"p5", "Marc", "Gris", false, {}, "merged", true},
      {"p6", "Zoé", "Bleu", false, {}, "moved", true},
  };
  for (const auto& c : cases) {
    auto r = run(c.pid, c.prenom, c.nom, c.dry, c.root);
    EXPECT_EQ(r.status, c.status) << c.pid << " " << c.prenom.value_or("-") << " " << c.dry;
    // The old folder is reported for a move, a merge or a shared new name, and left out when the
    // name is refused, the folder is not found or the old name is shared.
    EXPECT_EQ(r.old_dir.has_value(), c.dirs) << c.pid;
  }
  EXPECT_TRUE(fs::exists(exports / "Anne Durand" / "a.jpg"));
  EXPECT_FALSE(fs::exists(exports / "Anne Martin"));
  EXPECT_TRUE(fs::exists(exports / "Léa Blanc" / "a.jpg"));
  EXPECT_TRUE(fs::exists(exports / "Marc Noir" / "a.jpg"));
  EXPECT_TRUE(fs::exists(exports / "Marc Noir" / "b.jpg"));
  EXPECT_FALSE(fs::exists(exports / "Marc Gris"));
  EXPECT_TRUE(fs::exists(exports / "Zoé Vert" / "a.jpg"));
}

TEST_F(Consolidate, MissingPatientAndClosedCatalogue) {
  // The patient is looked up even in a dry run, and an unknown id is an error rather than a
  // status.
  auto r = consolidate_export_dir(state, {"nobody", "A", "B", exports.string(), true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Patient introuvable: Query returned no rows");
  *state.inner.lock_ignoring_poison() = nullptr;
  EXPECT_EQ(consolidate_export_dir(state, {"nobody", "A", "B", exports.string(), true}).error(),
            "Catalogue non ouvert");
}

TEST_F(Consolidate, MergeClashesSubfoldersAndLinks) {
  const fs::path from = dir / "from", to = dir / "to", outside = dir / "outside";
  write_file(from / "a.jpg", "new a");
  write_file(from / "notes", "new notes");
  write_file(from / "sub" / "c.jpg", "c");
  write_file(to / "a.jpg", "old a");
  // Takes the first numbered name, so the incoming a.jpg has to become "a (2).jpg".
  write_file(to / "a (1).jpg", "older a");
  write_file(to / "notes", "old notes");
  write_file(outside / "keep.jpg", "k");
  // Following this link would move keep.jpg out of a folder that is not part of the merge.
  fs::create_directory_symlink(outside, from / "linked");
  // A merge that walked through this link would come back to its own start without end.
  fs::create_directory_symlink(from, from / "sub" / "loop");  // a cycle
  auto n = merge_export_dirs(from, to);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 5u);  // a.jpg, notes, sub/c.jpg, and the two links as entries
  EXPECT_EQ(read_file(to / "a.jpg"), "old a");
  EXPECT_EQ(read_file(to / "a (2).jpg"), "new a");
  EXPECT_EQ(read_file(to / "notes (1)"), "new notes");
  EXPECT_EQ(read_file(to / "sub" / "c.jpg"), "c");
  EXPECT_TRUE(fs::is_symlink(to / "linked"));
  // is_symlink looks at the entry itself, so this holds although the link's target, from, is gone
  // by now.
  EXPECT_TRUE(fs::is_symlink(to / "sub" / "loop"));
  EXPECT_TRUE(fs::exists(outside / "keep.jpg"));  // nothing taken out of the linked folder
  EXPECT_FALSE(fs::exists(from));
}

TEST(FolderNames, SafeAndCaseless) {
  // "inconnu" is the name given to a patient without any name, so it does not point to one
  // person's folder.
  for (const char* bad : {"", ".", "..", "inconnu", "a/b", "a\\b", "c:d"})
    EXPECT_FALSE(is_safe_folder_name(bad)) << bad;
  EXPECT_TRUE(is_safe_folder_name("Anne Martin*"));
  // Case is ignored for accented letters too, but the accent itself counts, as the next check
  // shows.
  EXPECT_TRUE(same_name_ignoring_case("ÉLODIE Ångström", "élodie ångström"));
  EXPECT_FALSE(same_name_ignoring_case("Elodie", "Élodie"));
}

}  // namespace
}  // namespace zv::export_queue::testing
