/*
 * Drives the edit journal and the collection of local changes against a SQLite catalogue, reading
 * the results back with plain SQL. An edit travels from photo_adjustments_history to
 * photo_edit_events when local edits are journalled, and back again when a photo's history is
 * rebuilt from its events. The later tests take the next stage, where changed rows, journal events
 * included, are gathered with a digest each and then checked against what was stored as already
 * pushed. Order matters there: progress has to be stored before a second collection can stay
 * quiet. Triggers that raise an error stand in for a failing disk, to show that a half-done step
 * leaves nothing behind.
 */
#include "catalog_fixture.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/core/time.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {
namespace {

using testing::CatalogFixture;

// Seeds one patient, one session and the photo 'ph', to which the helpers below are tied.
// add_history fills the side that journalling reads, add_event the side that a replay reads, so a
// test picks its direction by the helper it calls.
class JournalTest : public CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    exec(
        "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"
        "INSERT INTO sessions (id, patient_id) VALUES ('s', 'p');"
        "INSERT INTO photos (id, session_id) VALUES ('ph', 's');");
  }
  // Leaves event_id NULL, the mark of a row not journalled yet. The value is derived from the
  // sequence, so sequence 4 holds 'v4' and can be recognised once it has become an event.
  void add_history(int seq, const std::string& ts, const std::string& type = "adjustment") {
    exec(
        "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_value, sequence, "
        "edit_type) VALUES ('ph', '" +
        ts + "', 'v" + std::to_string(seq) + "', " + std::to_string(seq) + ", '" + type + "')");
  }
  // An empty type or value is written as SQL NULL, which is how undo, redo and clear events are
  // given without an edit type. The strings are pasted between single quotes, so an argument must
  // not contain one; the JSON values used below hold double quotes only.
  void add_event(const std::string& id, const std::string& created, const std::string& kind,
                 const std::string& type = "adjustment", const std::string& value = "v") {
    exec(
        "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, "
        "parameter_value, updated_at) VALUES ('" +
        id + "', 'ph', '" + created + "', 'd', '" + kind + "', " +
        (type.empty() ? "NULL" : "'" + type + "'") + ", " +
        (value.empty() ? "NULL" : "'" + value + "'") + ", '" + created + "')");
  }
  // Yields true when the history was rewritten and false when it already matched the events. The
  // limit counts only for a photo without a proxy, as the crop test shows.
  Result<bool> replay(std::uint32_t limit = 0) {
    return rematerialize_history(conn(), "ph", root, limit);
  }
  // Renders rows in sequence order, then the cursor: "e0=A e1=B @0" is two rows with the second
  // undone. Joining with || makes a NULL value drop out of group_concat, so "e0=" in an expected
  // string means a row whose value is an empty string.
  std::string history() {
    return value(
               "SELECT group_concat(event_id || '=' || parameter_value, ' ') FROM (SELECT * "
               "FROM photo_adjustments_history WHERE photo_id = 'ph' ORDER BY sequence)") +
           " @" + value("SELECT current_sequence FROM photos WHERE id = 'ph'");
  }
};

// The stamps have whole seconds only, so the sequence becomes the milliseconds: 4 gives .004. This
// keeps three edits of one second apart and in order. The undo takes the stamp of the last edit
// with a 'z' added, which sorts as text right after it.
TEST_F(JournalTest, HistoryBecomesEventsWithTheUndoneTail) {
  for (int seq : {4, 5, 6}) add_history(seq, "2024-05-01 10:00:00");
  // The cursor at 4 with a last sequence of 6 leaves 6 - 4 = 2 edits undone, hence the "undo 2"
  // expected below.
  exec("UPDATE photos SET current_sequence = 4");
  auto n = journal_local_edits(conn());
  ASSERT_TRUE(n) << n.error();
  // The result counts photos, not events: three edits and one undo were written for a single
  // photo.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(value("SELECT group_concat(created_at || ' ' || kind || ' ' || IFNULL(parameter_value, "
                  "''), '|') FROM (SELECT * FROM photo_edit_events ORDER BY created_at)"),
            "2024-05-01 10:00:00.004 edit v4|2024-05-01 10:00:00.005 edit v5|"
            "2024-05-01 10:00:00.006 edit v6|2024-05-01 10:00:00.006z undo 2");
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_adjustments_history WHERE event_id IS NULL"), 0);
  // The rows now carry an event_id, so a second run finds nothing to journal and cannot write the
  // edits twice.
  EXPECT_EQ(*journal_local_edits(conn()), 0u);

  // A timestamp with its fraction is kept; a NULL cursor undoes everything.
  add_history(7, "2024-05-01 11:00:00.250");
  // NULL is taken as -1, the cursor before the first edit. The undo is worked out from sequence
  // numbers, 7 - (-1) = 8, and not from the four rows present.
  exec("UPDATE photos SET current_sequence = NULL");
  ASSERT_TRUE(journal_local_edits(conn()));
  EXPECT_EQ(value("SELECT parameter_value FROM photo_edit_events WHERE created_at = "
                  "'2024-05-01 11:00:00.250z'"),
            "8");
}

// The trigger lets the row of sequence 0 be marked and fails on sequence 1, so the failure comes
// in the middle of a photo.
TEST_F(JournalTest, APhotoIsJournalledWholeOrNotAtAll) {
  for (int seq : {0, 1}) add_history(seq, "2024-05-01 10:00:00");
  exec(
      "CREATE TEMP TRIGGER fail_mark BEFORE UPDATE OF event_id ON photo_adjustments_history "
      "WHEN NEW.sequence = 1 BEGIN SELECT RAISE(ABORT, 'disque plein'); END");
  auto n = journal_local_edits(conn());
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("disque plein"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_edit_events"), 0);
  // Both rows are unmarked again, including the one that had been marked before the failure. If
  // its mark had stayed while its event was rolled back, the retry would pass over that edit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_adjustments_history WHERE event_id IS NULL"), 2);
  exec("DROP TRIGGER fail_mark");
  ASSERT_TRUE(journal_local_edits(conn()));
  // Counting edits alone leaves out an undo event that the photo's cursor may call for.
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_edit_events WHERE kind = 'edit'"), 2);
}

TEST_F(JournalTest, ReplayCases) {
  struct Case {
    std::vector<std::array<std::string, 3>> events;  // kind, value ("" for NULL), type
    std::string expected;
  };
  // An undo without a value moves the cursor by one, 1 to 0, and keeps the row for a redo. An edit
  // made after an undo drops the undone tail, so C takes the place of B at sequence 1. The cursor
  // is bounded at both ends: undoing 2 with one edit stops at -1, and redoing 5 with two edits
  // stops at 1. After a clear, numbering restarts at 0. A snapshot gives one row per array
  // element, all under its own event id; the element 7, no object, becomes a row with an empty
  // value.
  const std::vector<Case> cases = {
      {{{"edit", "A", "adjustment"}, {"edit", "B", "adjustment"}, {"undo", "", ""}},
       "e0=A e1=B @0"},
      {{{"edit", "A", "adjustment"},
        {"edit", "B", "adjustment"},
        {"undo", "", ""},
        {"edit", "C", "adjustment"}},
       "e0=A e3=C @1"},
      {{{"edit", "A", "adjustment"}, {"undo", "2", ""}}, "e0=A @-1"},
      {{{"edit", "A", "adjustment"},
        {"edit", "B", "adjustment"},
        {"undo", "+3", ""},
        {"redo", "abc", ""}},
       "e0=A e1=B @0"},
      {{{"edit", "A", "adjustment"},
        {"edit", "B", "adjustment"},
        {"undo", "2", ""},
        {"redo", "5", ""}},
       "e0=A e1=B @1"},
      {{{"edit", "A", "adjustment"}, {"clear", "", ""}, {"edit", "D", "adjustment"}}, "e2=D @0"},
      {{{"snapshot",
         R"([{"editType":"zoom","parameterValue":"1"},{"editType":"pan","parameterValue":"2"},7])",
         ""},
        {"undo", "", ""}},
       "e0=1 e0=2 e0= @1"},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // The cases share one photo, so events, history and cursor are put back to nothing before each
    // of them; a cursor left by the case before would hide a replay that fails to set it.
    exec(
        "DELETE FROM photo_edit_events; DELETE FROM photo_adjustments_history; "
        "UPDATE photos SET current_sequence = -1");
    for (std::size_t i = 0; i < cases[c].events.size(); ++i) {
      const auto& [kind, v, type] = cases[c].events[i];
      // Starting at 100 keeps the fraction at three digits, so that the text order of the stamps
      // is the order of the list.
      add_event("e" + std::to_string(i), "2024-05-01 10:00:00." + std::to_string(100 + i), kind,
                type, v);
    }
    auto r = replay();
    ASSERT_TRUE(r) << c << ": " << r.error();
    EXPECT_TRUE(*r) << c;
    EXPECT_EQ(history(), cases[c].expected) << c;
    // The same events give the same history, and the second replay reports that it changed
    // nothing.
    auto again = replay();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << c;
  }
}

// The crop was drawn on a 1920x1280 reference and the local proxy is 960x640, so lengths are
// halved: x 192 becomes 96, y 100 becomes 50, width 960 becomes 480, and the reference itself
// becomes 960x640.
TEST_F(JournalTest, CropsFollowTheLocalProxySize) {
  const std::string crop =
      R"({"height":640,"refHeight":1280,"refWidth":1920,"width":960,"x":192,"y":100})";
  std::vector<std::uint8_t> rgb(960 * 640 * 3, 100);
  auto jpeg = imaging::encode_jpeg(rgb, 960, 640, 70);
  ASSERT_TRUE(jpeg);
  fs::create_directories(root / "media");
  ASSERT_TRUE(imaging::write_file_bytes(root / "media/ph.jpg", *jpeg));
  exec("UPDATE photos SET proxy_path = 'media/ph.jpg'");
  add_event("e1", "2024-05-01 10:00:00.001", "edit", "crop", crop);
  // Here the crop is a JSON string that itself holds JSON. It has to come back wrapped in the same
  // way, with the inner numbers scaled.
  add_event("e2", "2024-05-01 10:00:00.002", "edit", "crop", dump_compact(json(crop)));
  add_event("e3", "2024-05-01 10:00:00.003", "edit", "annotations", "[]");
  ASSERT_TRUE(*replay());
  const std::string scaled =
      R"({"height":320.0,"refHeight":640.0,"refWidth":960.0,"width":480.0,"x":96.0,"y":50.0})";
  EXPECT_EQ(value("SELECT parameter_value FROM photo_adjustments_history WHERE event_id = 'e1'"),
            scaled);
  EXPECT_EQ(value("SELECT parameter_value FROM photo_adjustments_history WHERE event_id = 'e2'"),
            dump_compact(json(scaled)));
  // An event of type annotations is stored as an adjustment, and its own type moves to
  // parameter_path.
  EXPECT_EQ(value("SELECT edit_type || ' ' || parameter_path || ' ' || edit_category FROM "
                  "photo_adjustments_history WHERE event_id = 'e3'"),
            "adjustment annotations adjustment");

  // Without a proxy the reference is the size the import would give the proxy.
  exec(
      "UPDATE photos SET proxy_path = NULL, original_width = 6000, original_height = 4000, "
      "orientation = 6");
  // With one event left, the query below needs no WHERE clause to read the crop's row.
  exec("DELETE FROM photo_edit_events WHERE id <> 'e1'");
  // Orientation 6 is a quarter turn, so the 6000x4000 original counts as 4000x6000. Fitting its
  // long side to 2048 gives a width of 4000 * 2048 / 6000 = 1365.3, kept as 1365.
  ASSERT_TRUE(*replay(2048));
  EXPECT_NE(value("SELECT parameter_value FROM photo_adjustments_history")
                .find(R"("refHeight":2048.0,"refWidth":1365.0)"),
            std::string::npos);
}

// The history table's CHECK constraint refuses the edit type 'sparkle'. The error comes after a
// first good replay, so the row of e1 and the cursor at 0 must still be there once the rebuild is
// rolled back.
TEST_F(JournalTest, AFailedRebuildKeepsTheOldHistory) {
  add_event("e1", "2024-05-01 10:00:00.001", "edit", "zoom", "1");
  ASSERT_TRUE(*replay());
  add_event("e2", "2024-05-01 10:00:00.002", "edit", "sparkle", "2");
  auto r = replay();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("CHECK constraint failed"), std::string::npos);
  EXPECT_EQ(history(), "e1=1 @0");
}

// ---- collection and bookkeeping ----

using CollectTest = JournalTest;

TEST_F(CollectTest, CollectsChangedRowsOnceAndStopsShortOfNow) {
  exec(
      "UPDATE patients SET updated_at = '2024-01-01 00:00:00';"
      "UPDATE sessions SET updated_at = '2024-01-02 00:00:00';"
      "UPDATE photos SET updated_at = '2024-01-03 00:00:00', raw_content_hash = 'abc';"
      "INSERT INTO export_recipes (id, name, is_builtin, updated_at) VALUES "
      "('builtin', 'b', 1, '2024-01-04 00:00:00'), ('mine', 'm', 0, '2024-01-04 00:00:00');"
      "INSERT INTO smtp_configs (id, name, password, updated_at) VALUES ('m', 'n', 'secret', "
      "'2024-01-05 00:00:00');");
  // A history row without an event shows that collecting also journals local edits: it can reach
  // the result only as a photo_edit_events row.
  add_history(0, "2024-01-03 00:00:00");
  auto c = collect_local_changes(state, "2023-12-31 00:00:00");
  ASSERT_TRUE(c) << c.error();
  std::vector<std::string> ids;
  // The tables left out may hold rows that this test did not write. The six it counts on are the
  // patient, the session, the photo, the recipe 'mine', the mail configuration and the journalled
  // edit.
  for (const auto& r : c->rows)
    if (r.table_name != "specialities" && r.table_name != "classes" &&
        r.table_name != "custom_labels" && r.table_name != "export_templates" &&
        r.table_name != "shooting_scenarios" && r.table_name != "shooting_scenario_steps")
      ids.push_back(r.table_name + "/" + r.record_id);
  ASSERT_GE(ids.size(), 6u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "export_recipes/builtin"), 0);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "export_recipes/mine"), 1);
  // Events come last, after the photo row they refer to.
  EXPECT_EQ(ids.back().substr(0, 18), "photo_edit_events/");
  // The photo's content hash travels beside the payload. The local open counter and the mail
  // password must not appear in what is sent.
  for (const auto& r : c->rows) {
    if (r.table_name == "photos") {
      EXPECT_EQ(r.media_hash.value_or(""), "abc");
    }
    if (r.table_name == "patients") {
      EXPECT_EQ(r.payload_json.find("open_count"), std::string::npos);
    }
    if (r.table_name == "smtp_configs") {
      EXPECT_EQ(r.payload_json.find("secret"), std::string::npos);
    }
  }
  ASSERT_EQ(c->rows.size(), c->digests.size());
  // The journal's events are stamped now: the watermark stops one second before.
  const auto now = std::chrono::system_clock::now();
  // Stamps in this format compare as text in time order. A watermark equal to the current second
  // would pass over a row written later within that same second. The five seconds below allow for
  // a slow run.
  EXPECT_LT(c->watermark, format_sqlite_datetime(now));
  EXPECT_GE(c->watermark, format_sqlite_datetime(now - std::chrono::seconds(5)));

  // Stores the digests that the next collection compares with; the date alone would not keep the
  // patient out, since its new stamp lies past the one asked for.
  ASSERT_TRUE(store_push_progress(state, "fp", "2023-12-31 00:00:00", c->digests));
  // An opened patient (local-only counter, new updated_at) is read but not pushed again.
  exec("UPDATE patients SET open_count = open_count + 1, updated_at = '2024-02-01 00:00:00'");
  auto again = collect_local_changes(state, "2024-01-31 00:00:00");
  ASSERT_TRUE(again);
  for (const auto& r : again->rows) EXPECT_NE(r.table_name, "patients");

  // A deleted session travels as a tombstone, keys in the order deleted_at, record_id, table_name.
  exec("DELETE FROM sessions");
  // The deletion is stamped with the time of the run, well past the date given here. The row's
  // record_id joins table and key as "sessions/s", while the payload keeps the two apart.
  auto del = collect_local_changes(state, "2024-01-31 00:00:00");
  ASSERT_TRUE(del);
  bool found = false;
  for (const auto& r : del->rows)
    if (r.record_id == "sessions/s") {
      found = true;
      EXPECT_EQ(r.table_name, "tombstones");
      EXPECT_EQ(r.payload_json.substr(0, 14), "{\"deleted_at\":");
      EXPECT_NE(r.payload_json.find(R"(","record_id":"s","table_name":"sessions"})"),
                std::string::npos);
    }
  EXPECT_TRUE(found);
}

TEST_F(CollectTest, FutureStampIsCappedWithAWarning) {
  exec("UPDATE lab_contacts SET name = name");  // nothing: table empty
  exec(
      "INSERT INTO lab_contacts (id, name, email, updated_at) VALUES ('l', 'n', 'e', "
      "'2999-01-01 00:00:00')");
  // Must exist before the collection, whose warning it records.
  log::LogCapture logs;
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c);
  // A watermark of 2999 would hide later local changes, as their stamps would be lower than it.
  EXPECT_LT(c->watermark, format_sqlite_datetime(std::chrono::system_clock::now()));
  EXPECT_TRUE(logs.has("un horodatage futur (2999-01-01 00:00:00)"));
}

TEST_F(CollectTest, AServerThatWentBackIsOfferedAgainWhatItWasKnownToHold) {
  exec(
      "UPDATE patients SET updated_at = '2024-01-01 00:00:00';"
      "UPDATE photos SET raw_content_hash = 'abc', raw_path = 'media/a.jpg', updated_at = "
      "'2024-01-03 00:00:00';"
      "INSERT INTO lab_contacts (id, name, email, updated_at) VALUES ('gone', 'n', 'e', "
      "'2024-01-04 00:00:00');");
  // These calls bring the state to that of a finished exchange: rows sent, progress and digests
  // stored, pull cursor at 42.
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(store_sent_rows(state, c->digests));
  ASSERT_TRUE(store_push_progress(state, "fp", c->watermark, c->digests));
  ASSERT_TRUE(store_pull_cursor(state, "fp", 42, "patients/p@2024-01-01 00:00:00"));
  // Deleting the contact leaves a tombstone. The two updates then mark the tombstone and the media
  // as held by the server, which no real server does here.
  exec(
      "DELETE FROM lab_contacts;"
      "UPDATE sync_tombstones SET held_at = deleted_at;"
      "UPDATE held_media SET on_server = 1;");
  // Returns the stamp a record would be sent with, or "<absent>". It looks at record_id alone,
  // which suffices because the ids asked for are distinct.
  auto pushed = [&](const LocalChanges& ch, const std::string& id) {
    for (const auto& r : ch.rows)
      if (r.record_id == id) return r.row_updated_at;
    return std::string("<absent>");
  };
  // Agreed with the server and unchanged since: nothing goes out.
  auto quiet = collect_local_changes(state, "");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(pushed(*quiet, "p"), "<absent>");
  EXPECT_EQ(pushed(*quiet, "lab_contacts/gone"), "<absent>");

  // Drops what the server was believed to hold: the cursor goes back to 0, and the sent rows, the
  // tombstone's held_at and the media's on_server mark are cleared. The base rows, one for each
  // digest, are kept, as they record the versions that were agreed.
  ASSERT_TRUE(forget_server_holdings(state, "fp"));
  auto s = read_sync_state(state, "fp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pull_cursor, 0);
  EXPECT_TRUE(s->resending);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_row_sent"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE held_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM held_media WHERE on_server = 0 AND hash = 'abc'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_row_base"), std::int64_t(c->digests.size()));
  // Resent: each row as the version agreed, at its time, and the tombstone.
  auto again = collect_local_changes(state, "", true);
  ASSERT_TRUE(again);
  // The agreed stamp goes out rather than the time of resending, which would make an old version
  // look like a fresh edit.
  EXPECT_EQ(pushed(*again, "p"), "2024-01-01 00:00:00");
  EXPECT_EQ(pushed(*again, "ph"), "2024-01-03 00:00:00");
  // The tombstone's stamp is the time of the run, so only its presence can be checked.
  EXPECT_NE(pushed(*again, "lab_contacts/gone"), "<absent>");

  ASSERT_TRUE(end_resending(state, "fp"));
  s = read_sync_state(state, "fp");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->resending);
}

TEST_F(CollectTest, Bookkeeping) {
  auto s = read_sync_state(state, "fp");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->push_watermark, "");
  EXPECT_EQ(s->pull_cursor, 0);
  log::LogCapture logs;
  // With no state stored yet there is nothing to compare with, so both checks give back the values
  // passed in and log nothing.
  EXPECT_EQ(*ensure_known_tables(state, "fp", 0), 0);
  EXPECT_EQ(*ensure_digest_version(state, "fp", ""), "");
  EXPECT_TRUE(logs.lines().empty());
  // These two calls create the stored state with the current table list and digest version, so the
  // same checks then leave 42 and the date as they are.
  ASSERT_TRUE(store_pull_cursor(state, "fp", 42));
  ASSERT_TRUE(store_push_progress(state, "fp", "2024-01-01 00:00:00", {}));
  EXPECT_EQ(*ensure_known_tables(state, "fp", 42), 42);
  EXPECT_EQ(*ensure_digest_version(state, "fp", "2024-01-01 00:00:00"), "2024-01-01 00:00:00");

  exec(
      "UPDATE receiver_sync_state SET known_tables = 'patients|pull-v1', digest_version = "
      "'digest-v6'");
  // Rows of a newly replicated table may lie below the cursor and would never be pulled, so a
  // changed table list sends it from 42 back to 0. A changed digest version likewise empties the
  // push watermark, so that rows are read again.
  EXPECT_EQ(*ensure_known_tables(state, "fp", 42), 0);
  EXPECT_EQ(*ensure_digest_version(state, "fp", "2024-01-01 00:00:00"), "");
  EXPECT_TRUE(logs.has("[Sync] tables répliquées étendues (patients|pull-v1 -> specialities,"));
  EXPECT_TRUE(logs.has("[Sync] version d'empreinte changée (digest-v6 -> digest-v7)"));

  // A failing state upsert keeps none of the digests.
  exec(
      "CREATE TEMP TRIGGER no_state BEFORE UPDATE ON receiver_sync_state BEGIN SELECT "
      "RAISE(ABORT, 'lecture seule'); END");
  // State and digests are written together: when the update of the state is refused, neither the
  // digest nor the base row of the patient remains.
  EXPECT_FALSE(store_push_progress(state, "fp", "2025-01-01 00:00:00",
                                   {{"patients", "p", "d", "2025-01-01 00:00:00", {}}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_row_digest"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_row_base"), 0);

  EXPECT_EQ(count_pending_rows(state), 0u);
  exec(
      "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES "
      "('a', 'Durand', 'Élodie', '1980-01-01'), ('b', 'DURAND', 'elodie', '1980-01-01'), "
      "('c', 'Durand', 'Elodie', '1980-01-01'), ('d', 'Durand', 'Elodie', NULL)");
  // Names are compared without case or accents, so a, b and c form one group. The patient d has no
  // birth date and is not counted with them.
  EXPECT_EQ(*count_duplicate_patient_groups(state), 1u);
  EXPECT_EQ(*count_photos_without_media(state), 1u);
  // True only the first time a pair of version and table is seen. No catalogue state is passed in,
  // so the memory lives outside it, and another test in the same process should not use these
  // pairs beforehand.
  EXPECT_TRUE(first_table_refusal("0.6.4", "lab_contacts"));
  EXPECT_FALSE(first_table_refusal("0.6.4", "lab_contacts"));
  EXPECT_TRUE(first_table_refusal("0.6.5", "lab_contacts"));
}

// The groups of patients alike follow each write of a name, a birth date or an id, and a count
// with nothing written leaves none to read; a catalogue counted by an earlier version's table of
// changes is counted again from its patients, that table left to that version.
TEST_F(CollectTest, DuplicateGroupsFollowEachWrite) {
  // The old table claims 7 groups with no change since its count. A first answer of 1 shows that
  // this figure is not used.
  exec(
      "CREATE TABLE sync_duplicate_groups (id INTEGER PRIMARY KEY CHECK (id = 1), changes INTEGER "
      "NOT NULL DEFAULT 0, counted_at INTEGER, group_count INTEGER);"
      "INSERT INTO sync_duplicate_groups (id, changes, counted_at, group_count) VALUES (1, 0, 0, "
      "7);"
      "CREATE TRIGGER trg_patients_duplicates_added AFTER INSERT ON patients BEGIN UPDATE "
      "sync_duplicate_groups SET changes = changes + 1; END;"
      "INSERT INTO patients (id, nom, prenom, date_naissance) VALUES "
      "('a', 'Durand', 'Élodie', '1980-01-01'), ('b', 'DURAND', 'elodie', '1980-01-01'), "
      "('c', 'Durand', 'Elodie', '1980-01-01'), ('d', 'Durand', 'Elodie', NULL)");
  // Steps build on each other: groups is the count after the step's write on top of the earlier
  // ones, so inserting or moving a step changes the figures that follow.
  struct Step {
    const char* write;
    std::uint64_t groups;
  };
  // Giving d a birth date adds it to the group of a, b and c, so the count stays 1; deleting those
  // three leaves it alone, and the count is 0. Later g, h, d and f share one group, which survives
  // when g loses its date. The upsert turns i from Jean into Jeanne, so j pairs with it only if
  // the last write is the one that was counted.
  const Step steps[] = {
      {"", 1},
      {"INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('e', 'Martin', 'Léa', "
       "'1990-01-01'), ('f', 'MARTIN', 'lea', '1990-01-01')",
       2},
      {"UPDATE patients SET prenom = 'Paul' WHERE id = 'f'", 1},
      {"UPDATE patients SET date_naissance = '1980-01-01' WHERE id = 'd'", 1},
      {"DELETE FROM patients WHERE id IN ('a', 'b', 'c')", 0},
      {"UPDATE patients SET id = 'g' WHERE id = 'e'; INSERT INTO patients (id, nom, prenom, "
       "date_naissance) VALUES ('h', 'Martin', 'Lea', '1990-01-01')",
       1},
      {"UPDATE patients SET nom = 'Martin', prenom = 'Léa', date_naissance = '1990-01-01' WHERE "
       "id IN ('d', 'f')",
       1},
      {"UPDATE patients SET date_naissance = '' WHERE id = 'g'", 1},
      // Written twice before a count, the second time by a pulled row's upsert.
      {"INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('i', 'Petit', 'Jean', "
       "'1970-01-01'); INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('i', "
       "'Petit', 'Jeanne', '1970-01-01') ON CONFLICT(id) DO UPDATE SET prenom = excluded.prenom",
       1},
      {"INSERT INTO patients (id, nom, prenom, date_naissance) VALUES ('j', 'PETIT', 'jeanne', "
       "'1970-01-01')",
       2},
  };
  for (const Step& step : steps) {
    // The first step writes nothing, so that the catalogue is counted as it was found.
    if (*step.write) exec(step.write);
    auto n = count_duplicate_patient_groups(state);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(*n, step.groups) << step.write;
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_duplicate_stale"), 0) << step.write;
  }
  // The old trigger counts inserted patients: 4 at the start, then e and f, h, i and j, which
  // makes 9. The upsert of i ends as an update and does not fire it. The total also shows that the
  // old table was neither reset nor removed.
  EXPECT_EQ(count("SELECT changes FROM sync_duplicate_groups"), 9);
}

}  // namespace
}  // namespace zv::receiver
