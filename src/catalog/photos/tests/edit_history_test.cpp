/*
 * Runs the edit history commands on a real catalogue and checks the rows, cursor, journal, log
 * lines and events they leave. A photo's edits are rows numbered from 0; its cursor names the last
 * row in force, the rows above it are the redo tail, and -1 means that no edit is in force. The
 * first test drives tables of steps through run, which turns each Op into a command call. The
 * others look at one subject each: stray cursors, edit types, rollback, thumbnails, listings,
 * crops, clearing, resetting and a closed catalogue.
 */
#include "zelvio/catalog/photos/edit_history.h"

#include "edit_history_fixture.h"

namespace zv::catalog::testing {
namespace {

using Seqs = std::vector<std::int64_t>;
using Kinds = std::vector<std::string>;

// Add cuts the redo tail and moves the cursor to its new row. AddToHistory appends a row and
// leaves the cursor where it was.
enum class Op { Add, AddToHistory, Undo, Redo, Clear, Reset, DeleteAfter };

// When error is set the step must fail with exactly that text, and expect is not looked at.
struct Step {
  Op op;
  std::int64_t n = 0;       // the count, or the after-sequence
  std::int64_t expect = 0;  // the answer (sequence or cursor); ignored for Clear, DeleteAfter
  const char* error = nullptr;
};

// seq is the sequence the command should answer with, not something passed to it.
Step add(std::int64_t seq) { return {Op::Add, 0, seq}; }

class EditHistory : public EditHistoryTest {
 protected:
  // Brings the commands' different replies down to one number, so a table of steps can check them
  // all alike. The edit values are fixed, as only sequences and the cursor matter to the tables.
  Result<std::int64_t> run(const std::string& id, const Step& s) {
    switch (s.op) {
      case Op::Add:
        return photo_add_edit_body(state, app(), id, "adjustment", std::string("exposure"), "0.5");
      case Op::AddToHistory:
        return photo_add_adjustment_to_history_body(state, id, "contrast", "10");
      case Op::Undo:
        return photo_undo_adjustments_body(state, app(), id, s.n);
      case Op::Redo:
        return photo_redo_adjustments_body(state, app(), id, s.n);
      case Op::Clear: {
        ZV_TRY_VOID(photo_clear_adjustments_body(state, app(), id));
        // Clear has no number to report, so 0 stands in and the loop over the steps ignores it.
        return std::int64_t(0);
      }
      case Op::Reset: {
        ZV_TRY(auto r, photo_reset_adjustments(app(), state, id));
        return r["newSequence"].get<std::int64_t>();
      }
      case Op::DeleteAfter: {
        ZV_TRY_VOID(photo_delete_edits_after_body(state, id, s.n));
        return std::int64_t(0);
      }
    }
    // Each Op returns inside the switch; this line gives the function a result on the path after
    // it.
    return fail("op");
  }
};

// Each case lists its steps, then the rows, the cursor and the journal expected at the end. The
// journal keeps growing when rows are cut or cleared: the first case ends with four rows but seven
// journal entries.
TEST_F(EditHistory, CursorThroughSequencesOfOperations) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Seqs rows;
    std::int64_t cursor;
    Kinds journal;
  };
  const Kinds five = {"edit", "edit", "edit", "edit", "edit"};
  // Works on a copy, so the five leading entries can be reused by the next case.
  auto then = [&](Kinds more) {
    Kinds k = five;
    k.insert(k.end(), more.begin(), more.end());
    return k;
  };
  // Leaves rows 0 to 4 with the cursor on 4, the starting point of the cases built with after5.
  const std::vector<Step> add5 = {add(0), add(1), add(2), add(3), add(4)};
  auto after5 = [&](std::vector<Step> more) {
    std::vector<Step> s = add5;
    s.insert(s.end(), more.begin(), more.end());
    return s;
  };
  // In the first case undo takes the cursor from 4 to 2, and the next add cuts rows 3 and 4 and
  // takes number 3 itself. In the second, an undo of 5 from cursor 1 moves two steps to -1 and is
  // journalled as undo:2; the undo after it moves nothing and leaves no entry. Deleting after row
  // 1 with the cursor on 4 brings it to 1, which the journal holds as undo:3.
  const Case cases[] = {
      {"a new edit after undo drops the redo tail",
       after5({{Op::Undo, 2, 2}, add(3)}),
       {0, 1, 2, 3},
       3,
       then({"undo:2", "edit"})},
      {"undo stops at -1 and moves nothing more",
       {add(0), add(1), {Op::Undo, 5, -1}, {Op::Undo, 1, -1}, add(0)},
       {0},
       0,
       {"edit", "edit", "undo:2", "edit"}},
      {"redo stops at the last row",
       after5({{Op::Undo, 4, 0}, {Op::Redo, 10, 4}, {Op::Redo, 1, 4}}),
       {0, 1, 2, 3, 4},
       4,
       then({"undo:4", "redo:4"})},
      {"negative counts are refused and a count of 0 moves nothing",
       {add(0),
        add(1),
        add(2),
        {Op::Undo, -1, 0, "Nombre d'étapes invalide: -1"},
        {Op::Redo, -2, 0, "Nombre d'étapes invalide: -2"},
        {Op::Undo, 0, 2}},
       {0, 1, 2},
       2,
       {"edit", "edit", "edit"}},
      {"clearing puts the cursor at -1 at once",
       after5({{Op::Clear}, {Op::Undo, 1, -1}, {Op::Redo, 1, -1}, add(0)}),
       {0},
       0,
       then({"clear", "edit"})},
      {"a reset is appended after the last row, earlier rows stay reachable",
       after5({{Op::Undo, 2, 2}, {Op::Reset, 0, 5}, {Op::Undo, 1, 4}}),
       {0, 1, 2, 3, 4, 5},
       4,
       then({"undo:2", "edit", "undo:1"})},
      {"a row added to the history waits in the redo tail",
       {add(0), add(1), add(2), {Op::Undo, 1, 1}, {Op::AddToHistory, 0, 3}, {Op::Redo, 5, 3}},
       {0, 1, 2, 3},
       3,
       {"edit", "edit", "edit", "undo:1", "edit", "redo:2"}},
      {"deleting rows in force brings the cursor back onto the last row",
       after5({{Op::DeleteAfter, 1}, {Op::Redo, 1, 1}, add(2)}),
       {0, 1, 2},
       2,
       then({"undo:3", "edit"})},
      {"deleting the redo tail leaves the cursor",
       after5({{Op::Undo, 3, 1}, {Op::DeleteAfter, 3}, {Op::Redo, 5, 3}}),
       {0, 1, 2, 3},
       3,
       then({"undo:3", "redo:2"})},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A photo of its own for each case, so no history carries over.
    const std::string id = "ph" + std::to_string(k++);
    photo(id);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      auto r = run(id, s);
      if (s.error) {
        // An ASSERT ends the whole test, not just this case; the traces name the case and step
        // that failed.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), s.error);
      } else {
        ASSERT_TRUE(r) << r.error();
        // For these two, run gives a fixed 0 that says nothing about the cursor.
        if (s.op != Op::Clear && s.op != Op::DeleteAfter) {
          EXPECT_EQ(*r, s.expect);
        }
      }
      // Holds after each step, refused ones included: the cursor lies between -1 and the last row,
      // and is -1 when there are no rows.
      const Seqs rows = sequences(id);
      const std::int64_t last = rows.empty() ? -1 : rows.back();
      EXPECT_GE(cursor(id), -1);
      EXPECT_LE(cursor(id), last);
    }
    EXPECT_EQ(sequences(id), c.rows);
    EXPECT_EQ(cursor(id), c.cursor);
    EXPECT_EQ(journal(id), c.journal);
    // What is in force is what the listing of edits shows.
    auto edits = photo_get_edits_body(state, id);
    ASSERT_TRUE(edits) << edits.error();
    // The rows run without gaps, so the count follows from the two ends: in the first case 3 - 0 +
    // 1 = 4. This needs each case to end with at least one row, because front() on an empty list
    // is undefined.
    EXPECT_EQ(std::int64_t(edits->size()), c.cursor - c.rows.front() + 1);
  }
}

// The cursor is written straight into the table to values the commands wouldn't leave, and each
// command then has to cope with it.
TEST_F(EditHistory, CursorLeftOutsideTheRowsCountsAsTheNearestEnd) {
  photo("old");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run("old", add(i)));
  // With rows 0 to 3, a cursor of 6 counts as 3. One undo therefore lands on 2, not 5, and is
  // journalled as a single step.
  exec("UPDATE photos SET current_sequence = 6 WHERE id = 'old'");
  auto undo = photo_undo_adjustments_body(state, app(), "old", 1);
  ASSERT_TRUE(undo) << undo.error();
  EXPECT_EQ(*undo, 2);
  // Counted as 3, the cursor is already on the last row, so redo answers 3 and adds nothing to the
  // journal.
  exec("UPDATE photos SET current_sequence = 6 WHERE id = 'old'");
  EXPECT_EQ(*photo_redo_adjustments_body(state, app(), "old", 1), 3);
  EXPECT_EQ(journal("old"), (Kinds{"edit", "edit", "edit", "edit", "undo:1"}));
  // -7 counts as -1, so rows 0 to 3 are all redo tail. The new edit cuts them and becomes row 0.
  exec("UPDATE photos SET current_sequence = -7 WHERE id = 'old'");
  EXPECT_EQ(*photo_add_edit_body(state, app(), "old", "zoom", std::nullopt, "2"), 0);
  EXPECT_EQ(sequences("old"), Seqs{0});
}

TEST_F(EditHistory, AddEditWritesCategoriesAndRefusesOtherTypes) {
  photo("a");
  // The first of each pair is the edit type sent, the second the category stored with it. Several
  // types share a category, and preset is filed under adjustment.
  const std::pair<const char*, const char*> accepted[] = {{"adjustment", "adjustment"},
                                                          {"preset", "adjustment"},
                                                          {"rotation", "transform"},
                                                          {"flip", "transform"},
                                                          {"orientation", "transform"},
                                                          {"orientation90", "transform"},
                                                          {"zoom", "view"},
                                                          {"pan", "view"},
                                                          {"crop", "destructive"},
                                                          {"straighten", "destructive"}};
  std::int64_t seq = 0;
  for (const auto& [type, category] : accepted) {
    auto r = photo_add_edit_body(state, app(), "a", type, std::nullopt, "{\"v\":1}");
    ASSERT_TRUE(r) << type << ": " << r.error();
    // Nothing is undone in between, so the answers run from 0 to 9 in table order.
    EXPECT_EQ(*r, seq);
    EXPECT_EQ(value<std::string>("SELECT edit_category FROM photo_adjustments_history "
                                 "WHERE photo_id = 'a' AND sequence = ?",
                                 {seq}),
              category);
    ++seq;
  }
  // All ten rows were sent without a path, which is stored as NULL, and each carries the id of an
  // event.
  EXPECT_EQ(value("SELECT COUNT(*) FROM photo_adjustments_history WHERE photo_id = 'a' AND "
                  "parameter_path IS NULL AND event_id IS NOT NULL"),
            10);
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos WHERE id = 'a' AND last_edited_at IS NOT NULL"), 1);
  // The match is exact: a capital, a trailing space or an empty text is refused. So is reset, a
  // type that photo_reset_adjustments stores itself.
  for (const char* type : {"reset", "Crop", "", "rotate", "adjustment "}) {
    auto r = photo_add_edit_body(state, app(), "a", type, std::nullopt, "1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Type d'édition invalide: ") + type);
  }
  // The five refusals added no row and no journal entry, and the cursor is still on the tenth row.
  EXPECT_EQ(sequences("a").size(), 10u);
  EXPECT_EQ(journal("a").size(), 10u);
  EXPECT_EQ(cursor("a"), 9);
}

TEST_F(EditHistory, AddEditLeavesNothingBehindWhenItFails) {
  photo("a");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run("a", add(i)));
  // Puts the cursor on 0 and leaves rows 1 and 2 as a redo tail, so the failing edit has something
  // to cut.
  ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 2));
  const Kinds before = journal("a");

  // Makes the cursor update fail and nothing else. In SQLite, ABORT takes back only the statement
  // that raised it, so the rows cut and added before it return only if the command rolls back its
  // own transaction.
  exec(
      "CREATE TRIGGER hold_cursor BEFORE UPDATE OF current_sequence ON photos "
      "BEGIN SELECT RAISE(ABORT, 'curseur bloqué'); END");
  auto r = photo_add_edit_body(state, app(), "a", "pan", std::nullopt, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur mise à jour current_sequence: curseur bloqué");
  // Neither the cut tail, nor the new row, nor its journal event stays.
  EXPECT_EQ(sequences("a"), (Seqs{0, 1, 2}));
  EXPECT_EQ(cursor("a"), 0);
  EXPECT_EQ(journal("a"), before);
  // Removed so that the next failure comes from the foreign key and not from the trigger.
  exec("DROP TRIGGER hold_cursor");

  // The photo doesn't exist, so the history row is refused, and no journal entry may remain for
  // it.
  auto missing = photo_add_edit_body(state, app(), "nowhere", "pan", std::nullopt, "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Erreur ajout édition: FOREIGN KEY constraint failed");
  EXPECT_TRUE(journal("nowhere").empty());
}

TEST_F(EditHistory, ThumbnailIsAskedForExceptForAnnotations) {
  photo("a");
  // The test app has no thumbnail queue registered, so each request ends in this line, and
  // counting the lines counts the requests.
  const std::string regen =
      "[enqueue_thumbnail_regen] ThumbnailQueue non enregistrée — "
      "régen ignorée pour a";
  // Skipping the thumbnail takes both the adjustment type and the annotations path; the preset
  // edit below has the same path and still asks.
  ASSERT_TRUE(
      photo_add_edit_body(state, app(), "a", "adjustment", std::string("annotations"), "[]"));
  EXPECT_EQ(logs.count(regen), 0);
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "preset", std::string("annotations"), "[]"));
  EXPECT_EQ(logs.count(regen), 1);
  // Goes from cursor 1 to -1, which leaves the next undo nothing to move.
  ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 5));
  ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 1));  // no move: still asked
  EXPECT_EQ(logs.count(regen), 3);
  // Neither of these two calls asks for a thumbnail, so the count stays at 3. The delete finds no
  // row above 5 and still succeeds.
  ASSERT_TRUE(photo_add_adjustment_to_history_body(state, "a", "x", "1"));
  ASSERT_TRUE(photo_delete_edits_after_body(state, "a", 5));
  EXPECT_EQ(logs.count(regen), 3);
  // A reset logs its request under another name, so it is counted apart. The photo has no
  // original, hence the second line about the proxy.
  ASSERT_TRUE(photo_reset_adjustments(app(), state, "a"));
  EXPECT_EQ(logs.count("[enqueue_thumbnail_regen_forced] ThumbnailQueue non enregistrée — "
                       "régen ignorée pour a"),
            1);
  EXPECT_EQ(logs.count("[photo_reset_adjustments] Pas de raw_path — proxy non régénéré pour a"), 1);
}

TEST_F(EditHistory, ListingsSendRowsAsStoredInSequenceOrder) {
  photo("a");
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "rotation", std::nullopt, "{\"deg\":90}"));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "adjustment", std::string("exposure"), "0.5"));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "adjustment", std::string("contrast"), "3"));
  // Puts the cursor on row 1, so the listing of edits shows two rows and the full history still
  // shows three.
  ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 1));

  auto edits = photo_get_edits_body(state, "a");
  auto all = photo_get_all_history_body(state, "a");
  ASSERT_TRUE(edits && all);
  ASSERT_EQ(edits->size(), 2u);
  ASSERT_EQ(all->size(), 3u);
  const json first = (*all)[0].to_json();
  EXPECT_EQ(first["parameterPath"], nullptr);
  EXPECT_EQ(first["parameterValue"], "{\"deg\":90}");  // a string, not an object
  EXPECT_EQ(first["editType"], "rotation");
  EXPECT_EQ(first["editCategory"], "transform");
  const std::string text = dump_compact(first);
  // Everything up to the first colon is the first key. The keys come out in alphabetical order, so
  // editCategory leads.
  EXPECT_EQ(text.substr(0, text.find(':')), "{\"editCategory\"");
  EXPECT_EQ((*all)[2].to_json()["sequence"], 2);

  // One row without a path makes the short listing fail as a whole.
  auto short_form = photo_get_adjustments_history_body(state, "a");
  ASSERT_FALSE(short_form);
  // rfind with position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(short_form.error().rfind("Erreur collecte résultats: Invalid column type Null", 0), 0u)
      << short_form.error();
  // Removes the rotation, the only row without a path; the two adjustments that remain can be
  // listed.
  exec("DELETE FROM photo_adjustments_history WHERE parameter_path IS NULL");
  short_form = photo_get_adjustments_history_body(state, "a");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(dump_compact((*short_form)[0].to_json()).find("editType"), std::string::npos);

  // An unknown photo and one with all its edits undone both give an empty list, not an error.
  for (const char* id : {"nowhere", "a"}) {
    if (std::string(id) == "a") {
      ASSERT_TRUE(photo_undo_adjustments_body(state, app(), "a", 9));
    }
    auto none = photo_get_edits_body(state, id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty()) << id;
  }
}

// The crop columns of the photo must follow the last crop at or below the cursor. Rows 1 and 3 are
// crops, rows 0 and 2 exposure edits.
TEST_F(EditHistory, NavigationFollowsTheCropInForce) {
  photo("a");
  // The two crops hold keys beyond the four that are checked, and neither extra is a reason for
  // refusal.
  const char* crop_a = R"({"x":0.1,"y":0.2,"width":0.5,"height":0.4,"extra":true})";
  const char* crop_b = R"({"x":0.3,"y":0.3,"width":0.25,"height":0.25,"rotationAngle":2})";
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "adjustment", std::string("exposure"), "1"));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "crop", std::string("crop"), crop_a));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "adjustment", std::string("exposure"), "2"));
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "crop", std::string("crop"), crop_b));
  // Reads the four columns as optionals, so a NULL shows up as nullopt and can be compared with
  // none.
  auto crop = [&] {
    return db()
        .query_row(
            "SELECT cumulative_crop_x, cumulative_crop_y, cumulative_crop_width, "
            "cumulative_crop_height FROM photos WHERE id = 'a'",
            {},
            [](const sql::Row& r) {
              std::vector<std::optional<double>> v;
              for (int i = 0; i < 4; ++i) v.push_back(*r.get<std::optional<double>>(i));
              return v;
            })
        .value();
  };
  using Crop = std::vector<std::optional<double>>;
  const Crop none(4, std::nullopt);

  struct Move {
    const char* direction;
    std::int64_t count, to;
    Crop crop;
  };
  // From cursor 3, one undo reaches row 2, where crop_a in row 1 is the last crop. Three more
  // reach -1, without a crop, and one redo reaches row 0, still before the first crop. "Undo" with
  // a capital is taken as redo: 10 steps from row 0 stop at 3, where crop_b applies. The last redo
  // stays there.
  const Move moves[] = {{"undo", 1, 2, {0.1, 0.2, 0.5, 0.4}},
                        {"undo", 3, -1, none},
                        {"redo", 1, 0, none},
                        {"Undo", 10, 3, {0.3, 0.3, 0.25, 0.25}},  // only "undo" goes back
                        {"redo", 1, 3, {0.3, 0.3, 0.25, 0.25}}};
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.direction) + " " + std::to_string(m.count));
    auto r = photo_navigate_history_with_regeneration(app(), state, "a", m.direction, m.count);
    ASSERT_TRUE(r) << r.error();
    // newSequence is where the cursor ended, and none of these moves rebuilds the proxy, crops
    // included.
    EXPECT_EQ(*r, (json{{"newSequence", m.to}, {"regenerated", false}}));
    EXPECT_EQ(crop(), m.crop);
  }
  // The step asked for as 10 is journalled as redo:3, and the final redo, which moved nothing, is
  // absent.
  EXPECT_EQ(journal("a"),
            (Kinds{"edit", "edit", "edit", "edit", "undo:1", "undo:3", "redo:1", "redo:3"}));
  auto refused = photo_navigate_history_with_regeneration(app(), state, "a", "undo", -1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Nombre d'étapes invalide: -1");
  EXPECT_EQ(cursor("a"), 3);

  // A straighten row whose value is no crop fails after the cursor moved.
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "straighten", std::string("straighten"),
                                  R"({"x":1})"));
  // Row 5 gives undo a step to take, which leaves the straighten in row 4 as the last crop in
  // force. Adding that row succeeded, so its value is first read as a crop during navigation.
  ASSERT_TRUE(photo_add_edit_body(state, app(), "a", "zoom", std::nullopt, "2"));
  auto bad = photo_navigate_history_with_regeneration(app(), state, "a", "undo", 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Erreur parsing crop JSON: missing field `y`");
  // The move from 5 to 4 stays although the call reported an error.
  EXPECT_EQ(cursor("a"), 4);
}

// With no crop set, clearing empties the history without rebuilding the proxy, even though an
// original is there to rebuild from.
TEST_F(EditHistory, ClearHistoryWithoutCropKeepsTheProxy) {
  photo("a", 64, 48, true);
  // A fine rotation alone doesn't call for a rebuild; it is only set back to 0.
  exec("UPDATE photos SET baked_fine_rotation = 1.5 WHERE id = 'a'");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run("a", add(i)));
  // Compared after the call to show that the proxy file was not written again.
  const auto proxy_time = fs::last_write_time(session_dir() / "proxy/a.jpg");
  ASSERT_TRUE(photo_clear_adjustments_history(app(), state, "a"));
  EXPECT_TRUE(sequences("a").empty());
  EXPECT_EQ(cursor("a"), -1);
  EXPECT_EQ(value<double>("SELECT baked_fine_rotation FROM photos WHERE id = 'a'"), 0.0);
  EXPECT_EQ(fs::last_write_time(session_dir() / "proxy/a.jpg"), proxy_time);
  EXPECT_TRUE(events_seen().empty());

  // Clearing looks the photo up first, so an unknown id is an error here, while listing its edits
  // gives an empty list.
  auto missing = photo_clear_adjustments_history(app(), state, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Erreur récupération métadonnées: Query returned no rows");
}

// A crop calls for a new proxy from the original. When that can't be made, the call must fail with
// the history untouched.
TEST_F(EditHistory, ClearHistoryOfACroppedPhotoRebuildsItsProxy) {
  proxy_settings(100, 80);
  photo("a", 60, 40, true);  // its original is 120 × 80
  // Sets a crop and a transform for the call to clear. The generation is made NULL to show that it
  // counts as 1: the rebuilt proxy is number 2.
  exec(
      "UPDATE photos SET cumulative_crop_x = 0.1, cumulative_crop_y = 0.1, "
      "cumulative_crop_width = 0.5, cumulative_crop_height = 0.5, baked_transforms = '{\"r\":1}', "
      "proxy_generation = NULL WHERE id = 'a'");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run("a", add(i)));
  auto r = photo_clear_adjustments_history(app(), state, "a");
  ASSERT_TRUE(r) << r.error();
  auto size = imaging::read_image_dimensions(session_dir() / "proxy/a.jpg");
  ASSERT_TRUE(size) << size.error();
  // The longer side of the 120 × 80 original is brought down to 100, and the shorter to 80 × 100 /
  // 120 = 66.7, rounded to 67.
  EXPECT_EQ(*size, (std::pair<std::uint32_t, std::uint32_t>{100, 67}));
  // Joins the columns into one text for one comparison. COALESCE reaches 'none' only if all four
  // crop columns are NULL, and a NULL in any other part would make the whole text NULL.
  EXPECT_EQ(
      value<std::string>(
          "SELECT proxy_generation || ' ' || width || 'x' || height || ' ' || "
          "baked_transforms || ' ' || COALESCE(cumulative_crop_x, cumulative_crop_y, "
          "cumulative_crop_width, cumulative_crop_height, 'none') FROM photos WHERE id = 'a'"),
      "2 100x67 {} none");
  EXPECT_TRUE(sequences("a").empty());
  EXPECT_EQ(cursor("a"), -1);
  const auto seen = events_seen();
  // One event only: unlike a reset, clearing sends no proxy-regenerating beforehand.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "proxy-regenerated");
  EXPECT_EQ(seen[0].second,
            (json{{"photoId", "a"}, {"generation", 2}, {"reason", "history_cleared"}}));

  // Without its original the cropped photo keeps its history.
  photo("b", 60, 40);
  // One crop column with a value is enough for the photo to count as cropped.
  exec("UPDATE photos SET cumulative_crop_width = 0.5 WHERE id = 'b'");
  ASSERT_TRUE(run("b", add(0)));
  auto no_raw = photo_clear_adjustments_history(app(), state, "b");
  ASSERT_FALSE(no_raw);
  EXPECT_EQ(no_raw.error(), "RAW path manquant pour cette photo");
  EXPECT_EQ(sequences("b"), Seqs{0});

  // An original that is gone: the rebuild's message, the history still there.
  photo("c", 60, 40, true);
  exec("UPDATE photos SET cumulative_crop_width = 0.5 WHERE id = 'c'");
  ASSERT_TRUE(run("c", add(0)));
  // The row still holds the path, so this gets past the check for a missing path and fails in the
  // rebuild itself.
  fs::remove(session_dir() / "raw/c.jpg");
  auto gone = photo_clear_adjustments_history(app(), state, "c");
  ASSERT_FALSE(gone);
  // Only the prefix is compared; what follows comes from the step that failed.
  EXPECT_EQ(gone.error().rfind("Erreur régénération proxy: ", 0), 0u) << gone.error();
  EXPECT_EQ(sequences("c"), Seqs{0});
}

// A reset rebuilds the proxy when its longer side exceeds the configured size or its
// geometry_model is legacy_baked. Otherwise only rows and columns change.
TEST_F(EditHistory, ResetRebuildsOnlyBakedOrOversizedProxies) {
  proxy_settings(64, 80);
  struct Case {
    const char* id;
    std::uint32_t w, h;
    const char* model;
    bool rebuilt;
  };
  // The limit is 64: "exact" sits on it and is left alone, "large" is over it, and "baked" is
  // small enough but rebuilt for its model.
  const Case cases[] = {{"fits", 60, 40, "parametric", false},
                        {"exact", 64, 40, "parametric", false},
                        {"large", 96, 64, "parametric", true},
                        {"baked", 60, 40, "legacy_baked", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    photo(c.id, c.w, c.h, true);
    // Gives the crop, the crop rotation and the fine rotation values, so the check further down
    // can see them cleared.
    exec(
        "UPDATE photos SET geometry_model = ?, cumulative_crop_width = 0.5, "
        "cumulative_crop_rotation = 3, baked_fine_rotation = 1 WHERE id = ?",
        {c.model, c.id});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(c.id, add(i)));
    // Leaves the cursor on 2 with rows 3 and 4 undone. The reset must keep those two and take
    // number 5, hence a deletedCount of 0.
    ASSERT_TRUE(photo_undo_adjustments_body(state, app(), c.id, 2));
    {
      // Drops the events of the edits and the undo, so what is compared below comes from the reset
      // alone.
      std::lock_guard g(events_m);
      events.clear();
    }
    auto r = photo_reset_adjustments(app(), state, c.id);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"deletedCount", 0}, {"newSequence", 5}}));
    EXPECT_EQ(sequences(c.id), (Seqs{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(cursor(c.id), 5);
    // Compared as text, so the order of the keys and the lack of spaces count as well as the
    // values. The reset row spells out each neutral value.
    EXPECT_EQ(
        value<std::string>("SELECT parameter_value FROM photo_adjustments_history "
                           "WHERE photo_id = ? AND sequence = 5 AND edit_type = 'reset' "
                           "AND parameter_path = 'reset_all'",
                           {c.id}),
        R"({"adjustments":{"blacks":0,"brightness":0,"clarity":0,"contrast":0,)"
        R"("exposure":0,"grain":0,"highlights":0,"noiseReduction":0,"saturation":0,)"
        R"("shadows":0,"sharpness":0,"temperature":0,"tint":0,"vibrance":0,"vignette":0,)"
        R"("whites":0},"transforms":{"crop":null,"flipH":false,"flipV":false,"rotation":0}})");
    EXPECT_EQ(value("SELECT COUNT(*) FROM photos WHERE id = ? AND cumulative_crop_width IS NULL "
                    "AND cumulative_crop_rotation = 0 AND baked_fine_rotation = 0 AND "
                    "baked_transforms = '{}'",
                    {c.id}),
              1);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_seen()) names.push_back(name);
    const json changed{{"photoId", c.id}, {"action", "reset_all"}, {"newSequence", 5}};
    if (c.rebuilt) {
      // The order matters: the rebuild is announced, then finished, and the history change comes
      // last.
      EXPECT_EQ(names, (Kinds{"proxy-regenerating", "proxy-regenerated", "photo-history-changed"}));
      EXPECT_EQ(events_seen()[1].second,
                (json{{"photoId", c.id}, {"generation", 2}, {"reason", "reset"}}));
      // The rebuild moves the generation from 1 to 2 and turns a legacy_baked photo into a
      // parametric one.
      EXPECT_EQ(value<std::string>("SELECT proxy_generation || ' ' || geometry_model FROM photos "
                                   "WHERE id = ?",
                                   {c.id}),
                "2 parametric");
      auto size =
          imaging::read_image_dimensions(session_dir() / "proxy" / (std::string(c.id) + ".jpg"));
      ASSERT_TRUE(size) << size.error();
      // "large" shrinks from 96 to 64, while "baked" grows from 60 to 64 because its new proxy is
      // made from the 120 × 80 original. The stored width and height must agree with the file.
      EXPECT_EQ(std::max(size->first, size->second), 64u);
      EXPECT_EQ(value("SELECT width FROM photos WHERE id = ?", {c.id}), size->first);
      EXPECT_EQ(value("SELECT height FROM photos WHERE id = ?", {c.id}), size->second);
    } else {
      EXPECT_EQ(names, Kinds{"photo-history-changed"});
      // No rebuild, so the generation keeps the value the row was created with.
      EXPECT_EQ(value("SELECT proxy_generation FROM photos WHERE id = ?", {c.id}), 1);
    }
    // The same closing event whether the proxy was rebuilt or not.
    EXPECT_EQ(events_seen().back().second, changed);
  }
  // Counts once because of "fits" alone: "exact" has another size in its line, and "baked", also
  // 60 × 40, takes the rebuild path.
  EXPECT_EQ(logs.count("[photo_reset_adjustments] Proxy 60x40 <= cible 64px → reset paramétrique "
                       "sans régén (instantané)"),
            1);
}

TEST_F(EditHistory, EveryOperationNeedsAnOpenCatalogue) {
  // Installing null closes the catalogue. Photo "a" was not created either, so the expected
  // message also shows that the catalogue is checked before the photo is looked up.
  ASSERT_TRUE(install_catalog(state, nullptr));
  EXPECT_EQ(photo_add_edit_body(state, app(), "a", "zoom", std::nullopt, "1").error(),
            "Catalogue non ouvert");
  EXPECT_EQ(photo_undo_adjustments_body(state, app(), "a", 1).error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_get_edits_body(state, "a").error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_clear_adjustments_body(state, app(), "a").error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_reset_adjustments(app(), state, "a").error(), "Catalogue non ouvert");
  EXPECT_EQ(photo_clear_adjustments_history(app(), state, "a").error(), "Catalogue non ouvert");
}

}  // namespace
}  // namespace zv::catalog::testing
