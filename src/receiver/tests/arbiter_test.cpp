/*
 * Checks how arbitrate settles a row held here against a version of it that was pulled, and how
 * changed_since_base tells whether a row has moved since its base. Each test but the last runs a
 * table of cases and reads the verdict in one way: the returned row when a write is asked for,
 * else the row that was already here. Change times are passed beside the rows, so the updated_at
 * inside a row plays no part in who wins. The tests share the fixed times and base_of, but no
 * state.
 */
#include "arbiter.h"

#include <gtest/gtest.h>

#include "zelvio/catalog/store/containment.h"

namespace zv::receiver {
namespace {

// Times are text of one fixed width, so their text order is their time order. The digit in the
// name is the second, which lets a case be read off directly: t5 is three seconds after t2.
const char* t0 = "2024-05-01 10:00:00";
const char* t1 = "2024-05-01 10:00:01";
const char* t2 = "2024-05-01 10:00:02";
const char* t5 = "2024-05-01 10:00:05";

// A null original_width stands for a column not filled yet. The cases treat filling it as
// different from an edit such as a new rating.
json photo(int rating, const char* label, json original_width = nullptr) {
  return json{{"id", "ph"},
              {"rating", rating},
              {"color_label", label},
              {"original_width", original_width},
              {"updated_at", t0}};
}

// Builds the agreed state from a row. updated_at is erased before the digest is taken and from the
// kept content, so two rows that differ in that column alone have the same base; the time goes in
// as its own argument.
RowBase base_of(const json& content, const char* at) {
  json c = content;
  c.erase("updated_at");
  return RowBase{row_digest(c), at, c};
}

// The expected push times follow one rule: the time of the change here if it is later than the
// pulled one, otherwise one second after the pulled one. A change here at t5 against a pull at t2
// goes out at t5; one at t1 against t2 goes out at 10:00:03, so that the merged row is newer than
// what was pulled. No push time means nothing here has to go out, which also holds when a filled
// column is all that differs.
TEST(Arbiter, ColumnsMergeAgainstTheBaseAndTheLaterChangeWinsOneColumn) {
  const TableRule& rule = *table_rule("photos");
  struct Case {
    const char* name;
    std::optional<json> here;  // none: the row is new here
    std::optional<RowBase> base;
    const char* here_changed;
    json pulled;
    const char* pulled_at;
    bool own_echo;
    // Expected: whether the content here changes, what it holds, the push time if any.
    bool write;
    // Typed as json so that a case can expect null as well as a number or a text.
    json rating, label, original_width;
    std::optional<std::string> push_at;
  };
  const json agreed = photo(0, "none");
  const std::vector<Case> cases = {
      {"new row", std::nullopt, std::nullopt, "", photo(3, "red"), t1, false, true, 3, "red",
       nullptr, std::nullopt},
      {"different columns: both kept", photo(0, "green"), base_of(agreed, t0), t1, photo(5, "none"),
       t2, false, true, 5, "green", nullptr, std::string("2024-05-01 10:00:03")},
      {"one column, the pulled change later", photo(2, "none"), base_of(agreed, t0), t1,
       photo(5, "none"), t2, false, true, 5, "none", nullptr, std::nullopt},
      {"one column, the change here later", photo(2, "none"), base_of(agreed, t0), t5,
       photo(5, "none"), t2, false, false, 2, "none", nullptr, std::string(t5)},
      {"one column, the same second: the server's", photo(2, "none"), base_of(agreed, t0), t2,
       photo(5, "none"), t2, false, true, 5, "none", nullptr, std::nullopt},
      {"an older copy than the base", photo(0, "none"), base_of(agreed, t2), t2, photo(5, "none"),
       t1, false, false, 0, "none", nullptr, std::nullopt},
      {"own version back, changed since in the same second", photo(4, "none"), base_of(agreed, t0),
       t1, photo(3, "none"), t1, true, false, 4, "none", nullptr, std::string(t2)},
      {"filled here only: no change, the edit taken", photo(0, "none", 64), base_of(agreed, t0), t5,
       photo(5, "none"), t2, false, true, 5, "none", 64, std::nullopt},
      {"filled by the pull where missing here", photo(0, "none"), base_of(agreed, t0), t0,
       photo(0, "none", 64), t1, false, true, 0, "none", 64, std::nullopt},
      {"a filled value here is kept", photo(0, "none", 64), base_of(agreed, t0), t0,
       photo(1, "none", 48), t1, false, true, 1, "none", 64, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<HereVersion> here;
    // Without a row here the optional stays empty, which is how arbitrate is told that the row is
    // new.
    if (c.here) here = HereVersion{*c.here, c.base, c.here_changed, true};
    const Verdict v =
        arbitrate(rule, here, PulledVersion{c.pulled, c.pulled_at, c.own_echo}, false);
    EXPECT_EQ(v.write, c.write) << c.name;
    // v.row is read just when a write is asked for; otherwise the row here must already hold the
    // expected values.
    const json& held = v.write ? v.row : *c.here;
    EXPECT_EQ(held["rating"], c.rating) << c.name;
    EXPECT_EQ(held["color_label"], c.label) << c.name;
    EXPECT_EQ(held["original_width"], c.original_width) << c.name;
    EXPECT_EQ(v.push_at, c.push_at) << c.name;
  }
}

// A trash or a restore is one gesture: its columns take one side's values together, the side
// whose gesture changed them, or the later row when both did (ties to the pulled row).
TEST(Arbiter, TheTrashColumnsTakeOneSideTogether) {
  // Both trash columns are set together, as a gesture does. The id stays "ph", so a root of "ph"
  // is a row trashed alone and "s" one trashed with its session.
  auto row = [](json at, json root, int rating = 0) {
    return json{{"id", "ph"},
                {"rating", rating},
                {"deleted_at", at},
                {"deleted_root", root},
                {"updated_at", t0}};
  };
  const json live = row(nullptr, nullptr), alone = row(t0, "ph");
  struct Case {
    const char* name;
    json base, here;
    const char* here_changed;
    json pulled;
    const char* pulled_at;
    json deleted_at, deleted_root;
    int rating;
  };
  // The first case shows why the columns go together. The base root is "ph", the restore here set
  // it to null, and the pulled row still has "ph". Column by column, deleted_root would look
  // changed here alone and become null, while deleted_at took the later t5: a trashed row with no
  // root. Taken as one gesture, the later side gives t5 and "ph". The last two cases show that
  // rating still merges apart from the gesture.
  const std::vector<Case> cases = {
      {"restored here, trashed again there later", alone, live, t2, row(t5, "ph"), t5, t5, "ph", 0},
      {"trashed there, restored here later", alone, live, t5, row(t2, "ph"), t2, nullptr, nullptr,
       0},
      {"restored here, trashed there in the same second", alone, live, t2, row(t2, "ph"), t2, t2,
       "ph", 0},
      {"restored there, trashed with its session here later", alone, row(t5, "s"), t5, live, t2, t5,
       "s", 0},
      {"trashed here only, rated there", live, alone, t1, row(nullptr, nullptr, 3), t2, t0, "ph",
       3},
      {"trashed there only, rated here", live, row(nullptr, nullptr, 3), t5, row(t2, "s"), t2, t2,
       "s", 3},
  };
  // The same for every table of the trash.
  for (const catalog::ContainedTable& t : catalog::kContainedTables) {
    // The rule is dereferenced unchecked, so a table of kContainedTables must also have a table
    // rule.
    const TableRule& rule = *table_rule(t.table);
    for (const Case& c : cases) {
      const HereVersion here{c.here, base_of(c.base, t0), c.here_changed, true};
      const Verdict v = arbitrate(rule, here, PulledVersion{c.pulled, c.pulled_at, false}, false);
      const json& held = v.write ? v.row : c.here;
      EXPECT_EQ(held["deleted_at"], c.deleted_at) << t.table << ": " << c.name;
      EXPECT_EQ(held["deleted_root"], c.deleted_root) << t.table << ": " << c.name;
      EXPECT_EQ(held["rating"], c.rating) << t.table << ": " << c.name;
    }
  }
}

// What a pull's own repair wrote here (a photo taken into the trash with its session) is no
// edit: a pulled version that changed those columns wins over it, even earlier; one that did not
// leaves it. The same change made by a user here wins by its time.
TEST(Arbiter, ARepairHereYieldsToAPulledGesture) {
  const TableRule& rule = *table_rule("photos");
  auto row = [](json at, json root) {
    return json{{"id", "ph"}, {"deleted_at", at}, {"deleted_root", root}, {"updated_at", t0}};
  };
  // The row here differs from its base in both trash columns and carries the late time t5, so by
  // time alone it would beat each pulled version, which comes at t2.
  const json live = row(nullptr, nullptr), cascaded = row(t5, "s");
  // With these names in derived, the t5 change of the two columns no longer counts as an edit. The
  // second case leaves the set empty and the same row wins by its time.
  const std::set<std::string> repaired = {"deleted_at", "deleted_root"};
  struct Case {
    const char* name;
    std::set<std::string> derived;
    json pulled;
    json deleted_root;
  };
  const std::vector<Case> cases = {
      {"repaired here, trashed alone there earlier", repaired, row(t2, "ph"), "ph"},
      {"trashed with its session by a user here, later", {}, row(t2, "ph"), "s"},
      {"repaired here, unchanged there", repaired, live, "s"},
  };
  for (const Case& c : cases) {
    HereVersion here{cascaded, base_of(live, t0), t5, true};
    here.derived = c.derived;
    const Verdict v = arbitrate(rule, here, PulledVersion{c.pulled, t2, false}, false);
    EXPECT_EQ((v.write ? v.row : cascaded)["deleted_root"], c.deleted_root) << c.name;
  }
}

// When the base has no content there is nothing to compare column by column, so one side's row is
// taken whole. While joining, the time here counts only if the change was noted: the seeded row
// loses to the pulled t1 even with t5. A noted change in the same second t1 wins here, the reverse
// of the tie in the column merge.
TEST(Arbiter, WithoutTheBaseContentTheWholeRowGoesToTheLaterChange) {
  const TableRule& rule = *table_rule("specialities");
  auto row = [](const char* label) { return json{{"id", "ortho"}, {"label", label}}; };
  json seeded = row("Orthodontie");
  // A base of the older kind: a digest and a time, no content. The digest is taken straight from
  // the row because these rows have no updated_at to strip.
  const RowBase legacy{row_digest(seeded), t0, std::nullopt};
  struct Case {
    const char* name;
    std::optional<RowBase> base;
    json here;
    bool noted;
    const char* here_changed;
    bool joining;
    const char* expect;
    bool pushed;
  };
  const std::vector<Case> cases = {
      {"an older base, unchanged here", legacy, seeded, false, t0, false, "Cabinet", false},
      {"joining, seeded and never changed", std::nullopt, seeded, false, t5, true, "Cabinet",
       false},
      {"joining, renamed here later", std::nullopt, row("Mien"), true, t5, true, "Mien", true},
      {"joining, renamed here earlier", std::nullopt, row("Mien"), true, t0, true, "Cabinet",
       false},
      {"joining, renamed here in the second of the practice's row", std::nullopt, row("Mien"), true,
       t1, true, "Mien", true},
      {"never synced, not joining, changed later here", std::nullopt, seeded, false, t5, false,
       "Orthodontie", true},
  };
  for (const Case& c : cases) {
    const Verdict v = arbitrate(rule, HereVersion{c.here, c.base, c.here_changed, c.noted},
                                PulledVersion{row("Cabinet"), t1, false}, c.joining);
    EXPECT_EQ((v.write ? v.row : c.here)["label"], c.expect) << c.name;
    EXPECT_EQ(v.push_at.has_value(), c.pushed) << c.name;
    // Whichever side wins, the pulled version becomes the new base.
    EXPECT_TRUE(v.rebase) << c.name;
  }
}

TEST(Arbiter, ChangedSinceBaseLeavesFilledColumnsAside) {
  const TableRule& rule = *table_rule("photos");
  const RowBase base = base_of(photo(0, "none"), t0);
  EXPECT_FALSE(changed_since_base(rule, photo(0, "none", 64), base));
  EXPECT_TRUE(changed_since_base(rule, photo(1, "none", 64), base));
  // A row with no base at all counts as changed.
  EXPECT_TRUE(changed_since_base(rule, photo(0, "none"), std::nullopt));
  // An older base knows only the digest: any difference counts.
  const RowBase legacy{base.digest, t0, std::nullopt};
  // The row still has updated_at while the digest was taken without it, so this holds only if that
  // column is left out of the comparison.
  EXPECT_FALSE(changed_since_base(rule, photo(0, "none"), legacy));
  EXPECT_TRUE(changed_since_base(rule, photo(0, "none", 64), legacy));
}

}  // namespace
}  // namespace zv::receiver
