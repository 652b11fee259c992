#include <fstream>
#include <map>
#include <set>

#include "catalog_fixture.h"
#include "sync_internal.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/store/bulk_write.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/receiver/sync.h"

namespace zv::receiver {
namespace {

using testing::CatalogFixture;

PulledRow pulled(std::int64_t seq, std::string table, std::string id, std::string at,
                 std::string payload, std::string device = "other-device") {
  PulledRow r;
  r.server_seq = seq;
  r.table_name = std::move(table);
  r.record_id = std::move(id);
  r.row_updated_at = std::move(at);
  r.payload_json = std::move(payload);
  r.origin_device_id = std::move(device);
  return r;
}

const char* kAt = "2024-05-01 10:00:00";

PulledRow patient(std::int64_t seq, const std::string& id, const std::string& at = kAt) {
  return pulled(
      seq, "patients", id, at,
      R"({"id":")" + id + R"(","nom":"Durand","prenom":"Elodie","updated_at":")" + at + "\"}");
}
PulledRow session(std::int64_t seq, const std::string& id, const std::string& patient_id) {
  return pulled(
      seq, "sessions", id, kAt,
      R"({"id":")" + id + R"(","patient_id":")" + patient_id + R"(","updated_at":")" + kAt + "\"}");
}
PulledRow photo(std::int64_t seq, const std::string& id, const std::string& session_id,
                const std::string& extra = "", const std::string& at = kAt) {
  return pulled(seq, "photos", id, at,
                R"({"id":")" + id + R"(","session_id":")" + session_id + "\"" + extra +
                    R"(,"updated_at":")" + at + "\"}");
}
PulledRow tombstone(std::int64_t seq, const std::string& target, const std::string& at = kAt) {
  return pulled(seq, "tombstones", target, at, "{}");
}
PulledRow event(std::int64_t seq, const std::string& id, const std::string& photo_id,
                const std::string& created, const std::string& kind, const std::string& extra = "",
                const std::string& device = "other-device") {
  return pulled(seq, "photo_edit_events", id, created,
                R"({"id":")" + id + R"(","photo_id":")" + photo_id + R"(","created_at":")" +
                    created + R"(","device_id":")" + device + R"(","kind":")" + kind + "\"" +
                    extra + "}",
                device);
}

class ApplyTest : public CatalogFixture {
 protected:
  PullApplyResult apply(const std::vector<PulledRow>& rows, std::uint32_t limit = 0) {
    auto r = apply_pulled_rows(state, rows, limit);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : PullApplyResult{};
  }
  // One row through apply_pulled_row inside a transaction, with a fresh context.
  RowOutcome one(const PulledRow& row) {
    PullApplyContext ctx;
    ctx.root = root;
    ctx.media_path = root / "media";
    auto o = apply_pulled_row(conn(), row, ctx);
    last_files = ctx.files_to_remove;
    return o;
  }
  std::vector<fs::path> last_files;
};

TEST_F(ApplyTest, ParentsFirstAndParkedRowsCaughtUpLater) {
  // Server order child first: the apply order still puts the patient first.
  auto r = apply({photo(1, "ph", "s"), session(2, "s", "p"), patient(3, "p")});
  EXPECT_EQ(r.applied, 3u);
  EXPECT_EQ(r.pending, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_pending_rows"), 0);

  log::LogCapture logs;
  r = apply({session(4, "s2", "late")});
  EXPECT_EQ(r.applied, 0u);
  EXPECT_EQ(r.pending, 1u);
  EXPECT_EQ(value("SELECT attempts FROM sync_pending_rows WHERE record_id = 's2'"), "2");
  EXPECT_TRUE(logs.has("[Sync] ligne sessions/s2 en attente (refusée : FOREIGN KEY"));
  EXPECT_TRUE(
      logs.has("[Sync] lignes différées : 1 mise(s) en attente, 0 rattrapée(s), 1 restante(s)"));
  EXPECT_TRUE(logs.has("[Sync]   sessions/s2 : parent patients/late absent ; 2 essai(s)"));

  // The same refused row, older: the parked copy keeps the newer version.
  auto older = session(1, "s2", "late");
  older.row_updated_at = "2020-01-01 00:00:00";
  older.payload_json = R"({"id":"s2","patient_id":"late","title":"old"})";
  apply({older});
  EXPECT_EQ(value("SELECT row_updated_at FROM sync_pending_rows WHERE record_id = 's2'"), kAt);

  // Nothing new arrives but the parent: the parked row is applied in the retry pass.
  r = apply({patient(5, "late")});
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(r.pending, 0u);
  EXPECT_EQ(value("SELECT patient_id FROM sessions WHERE id = 's2'"), "late");
  EXPECT_TRUE(logs.has("[Sync] ligne sessions/s2 rattrapée"));
  EXPECT_TRUE(logs.has("[Sync] plus aucune ligne en attente"));
}

// A page large enough to defer the gallery's kept tables leaves them as a count made directly,
// with their triggers back for the next pulls; a row refused in the page is parked as ever.
TEST_F(ApplyTest, ALargePageLeavesTheKeptTablesAsTheirRows) {
  const char* kCounted =
      "SELECT group_concat(j, ';') FROM (SELECT json_array(patient_id, SUM(n)) AS j FROM "
      "gallery_patient_counts GROUP BY patient_id HAVING SUM(n) <> 0 ORDER BY j)";
  const char* kDirect =
      "SELECT group_concat(j, ';') FROM (SELECT json_array(s.patient_id, COUNT(*)) AS j FROM "
      "photos p INNER JOIN sessions s ON s.id = p.session_id WHERE p.deleted_at IS NULL AND "
      "s.deleted_at IS NULL GROUP BY s.patient_id ORDER BY j)";
  auto page = [](int first, int photos, const std::string& rating) {
    std::vector<PulledRow> rows;
    std::int64_t seq = first;
    for (int i = 0; i < photos / 10; ++i) {
      rows.push_back(patient(++seq, "p" + std::to_string(i)));
      rows.push_back(session(++seq, "s" + std::to_string(i), "p" + std::to_string(i)));
    }
    for (int i = 0; i < photos; ++i)
      rows.push_back(photo(++seq, "f" + std::to_string(i), "s" + std::to_string(i % (photos / 20)),
                           R"(,"rating":)" + rating + R"(,"original_filename":"IMG_)" +
                               std::to_string(i) + R"(.CR3")",
                           "2024-06-0" + std::to_string(first / 1000 + 1) + " 10:00:00"));
    return rows;
  };
  const int photos = int(catalog::kBulkWriteLeast);
  auto rows = page(0, photos, "3");
  rows.push_back(photo(9999, "orphan", "nowhere"));
  auto r = apply_pulled_rows(state, rows, 0, PullOrigin{true, true});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->applied, rows.size() - 1);
  EXPECT_EQ(r->pending, 1u);
  EXPECT_EQ(value(kCounted), value(kDirect));
  EXPECT_EQ(count("SELECT SUM(n) FROM gallery_stat_counts WHERE rating = 3"), photos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM photo_filename_search WHERE original_filename MATCH "
                  "'IMG_1'"),
            count("SELECT COUNT(*) FROM photos WHERE original_filename LIKE '%IMG_1%'"));
  EXPECT_TRUE(catalog::gallery_counts_kept(conn()).value());
  EXPECT_TRUE(catalog::gallery_patient_counts_kept(conn()).value());
  // The same photos again, newer, in other sessions and rated otherwise: every share moves.
  auto moved = page(1000, photos, "5");
  for (auto& row : moved)
    if (row.table_name == "photos") {
      const std::string from = R"("session_id":"s)";
      const auto at = row.payload_json.find(from) + from.size();
      row.payload_json.insert(at, "1");
    }
  ASSERT_TRUE(apply_pulled_rows(state, moved, 0, PullOrigin{true, false}));
  EXPECT_EQ(value(kCounted), value(kDirect));
  EXPECT_EQ(count("SELECT COALESCE(SUM(n), 0) FROM gallery_stat_counts WHERE rating = 3"), 0);
  // A small pull keeps them row by row.
  apply({photo(20000, "late", "s0", R"(,"rating":3)")});
  EXPECT_EQ(value(kCounted), value(kDirect));
  EXPECT_EQ(count("SELECT SUM(n) FROM gallery_stat_counts WHERE rating = 3"), 1);
}

// Who wins between the local row and a pulled one: the later change of replicated content,
// ties to the server's row; a row not changed here since it was last pulled or pushed takes
// any version at least as recent, whatever moved its updated_at meanwhile.
TEST_F(ApplyTest, TheLaterChangeOfContentWinsTiesToTheServer) {
  const PullOrigin server{true, false};
  auto row = [](const std::string& id, const std::string& nom, const std::string& at) {
    return pulled(
        1, "patients", id, at,
        R"({"id":")" + id + R"(","nom":")" + nom + R"(","prenom":"E","updated_at":")" + at + "\"}");
  };
  const std::string t0 = "2024-05-01 10:00:00", t1 = "2024-05-01 10:00:01",
                    t2 = "2024-05-01 10:00:02";
  struct Case {
    const char* name;
    const char* local_edit;  // run on the row pulled at t1 ("Durand"), or nothing
    std::string pulled_at;
    std::string expect_nom;
  };
  const std::vector<Case> cases = {
      {"not changed here, newer", "", t2, "Autre"},
      {"not changed here, same time (the server's row)", "", t1, "Autre"},
      {"not changed here, older (an old copy)", "", t0, "Durand"},
      {"only opened here, later than the pulled change", "open", t2, "Autre"},
      {"changed here later", "edit", t1, "Local"},
      {"changed here, same second", "edit-same", t2, "Autre"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "p" + std::to_string(n++);
    ASSERT_EQ(apply_pulled_rows(state, {row(id, "Durand", t1)}, 0, server)->applied, 1u) << c.name;
    if (std::string(c.local_edit) == "open")
      exec(
          "UPDATE patients SET open_count = open_count + 1, updated_at = '2024-05-01 10:00:09' "
          "WHERE id = '" +
          id + "'");
    else if (std::string(c.local_edit) == "edit")
      exec("UPDATE patients SET nom = 'Local', updated_at = '2024-05-01 10:00:05' WHERE id = '" +
           id + "'");
    else if (std::string(c.local_edit) == "edit-same")
      exec("UPDATE patients SET nom = 'Local', updated_at = '" + c.pulled_at + "' WHERE id = '" +
           id + "'");
    (void)apply_pulled_rows(state, {row(id, "Autre", c.pulled_at)}, 0, server);
    EXPECT_EQ(value("SELECT nom FROM patients WHERE id = ?1", {id}), c.expect_nom) << c.name;
  }

  // The same page twice changes nothing the second time; the row is then not pushed, though
  // opening it moved updated_at.
  auto again = apply_pulled_rows(state, {row("p0", "Autre", t2)}, 0, server);
  EXPECT_EQ(again->kept, 1u);
  exec("UPDATE patients SET open_count = 3, updated_at = '2030-01-01 00:00:00' WHERE id = 'p0'");
  // The one changed here and kept goes with the time of that change, not of a later opening.
  exec("UPDATE patients SET open_count = 4, updated_at = '2030-01-01 00:00:00' WHERE id = 'p4'");
  auto pushed = collect_local_changes(state, "");
  ASSERT_TRUE(pushed) << pushed.error();
  std::vector<std::string> rows;
  for (const auto& r : pushed->rows)
    if (r.table_name == "patients")
      rows.push_back(r.record_id + " " + r.row_updated_at + " " +
                     json::parse(r.payload_json)["updated_at"].get<std::string>());
  EXPECT_EQ(rows, (std::vector<std::string>{"p4 2024-05-01 10:00:05 2024-05-01 10:00:05"}));

  // Rows of a case package are this workstation's to push: they set no base.
  apply({row("pk", "Paquet", t1)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_row_base WHERE record_id = 'pk'"), 0);

  // Joining: a row never synced from here and never changed takes the server's version, even
  // an older one; one changed here later keeps its change.
  exec(
      "INSERT INTO specialities (id, label, color, updated_at) VALUES ('mine', 'Défaut', "
      "'#000000', '2030-01-01 00:00:00'), ('renamed', 'Défaut', '#000000', '2030-01-01 "
      "00:00:00')");
  exec(
      "UPDATE specialities SET label = 'Renommée', updated_at = '2030-01-02 00:00:00' "
      "WHERE id = 'renamed'");
  auto practice = [&](const char* id) {
    return pulled(2, "specialities", id, t0,
                  std::string(R"({"id":")") + id +
                      R"(","label":"Du cabinet","color":"#000000","updated_at":")" + t0 + "\"}");
  };
  (void)apply_pulled_rows(state, {practice("mine"), practice("renamed")}, 0,
                          PullOrigin{true, true});
  EXPECT_EQ(value("SELECT label FROM specialities WHERE id = 'mine'"), "Du cabinet");
  EXPECT_EQ(value("SELECT label FROM specialities WHERE id = 'renamed'"), "Renommée");
  // Not joining, a row never synced and stamped later here keeps its content.
  exec(
      "INSERT INTO specialities (id, label, color, updated_at) VALUES ('late', 'Défaut', "
      "'#000000', '2030-01-01 00:00:00')");
  (void)apply_pulled_rows(state, {practice("late")}, 0, server);
  EXPECT_EQ(value("SELECT label FROM specialities WHERE id = 'late'"), "Défaut");
}

// A patient live again (a later edit elsewhere won over its trashing) brings back what was
// trashed with it; a trashed root keeps its rows.
TEST_F(ApplyTest, WhatWasTrashedWithALiveRootComesBack) {
  apply({patient(1, "p"), session(2, "s", "p"), photo(3, "ph", "s"), patient(4, "gone"),
         session(5, "sg", "gone")});
  exec("UPDATE photos SET deleted_at = '2024-06-01 00:00:00', deleted_root = 'p'");
  exec("UPDATE sessions SET deleted_at = '2024-06-01 00:00:00', deleted_root = patient_id");
  exec(
      "UPDATE patients SET deleted_at = '2024-06-01 00:00:00', deleted_root = id "
      "WHERE id = 'gone'");
  log::LogCapture logs;
  apply({});
  EXPECT_EQ(value("SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND deleted_root IS NULL"),
            "1");
  EXPECT_EQ(value("SELECT group_concat(id) FROM sessions WHERE deleted_at IS NULL"), "s");
  EXPECT_EQ(value("SELECT deleted_root FROM sessions WHERE id = 'sg'"), "gone");
  EXPECT_TRUE(logs.has("[Sync] 2 ligne(s) sortie(s) de la corbeille avec leur fiche revenue"));
}

// Edits of different columns are both kept; what a workstation sent comes back as its own; what
// the program fills in from files is no change; a live row under a trashed parent joins it.
TEST_F(ApplyTest, MergesColumnsKnowsItsOwnRowsAndKeepsTheTrashWhole) {
  const PullOrigin server{true, false};
  const std::string t1 = "2024-05-01 10:00:01", t2 = "2024-05-01 10:00:02",
                    t3 = "2024-05-01 10:00:03";
  ASSERT_TRUE(apply_pulled_rows(state,
                                {patient(1, "p", t1), session(2, "s", "p"),
                                 photo(3, "ph", "s", R"(,"rating":0,"color_label":"none")", t1)},
                                0, server));
  auto pushed_rows = [&] {
    std::map<std::string, std::pair<std::string, json>> out;
    auto c = collect_local_changes(state, "");
    EXPECT_TRUE(c) << c.error();
    if (c)
      for (const auto& r : c->rows)
        if (r.table_name != "photo_edit_events")
          out[r.table_name + "/" + r.record_id] = {r.row_updated_at, json::parse(r.payload_json)};
    return out;
  };
  // Sizes filled in here (a list, files received): nothing to send.
  exec("UPDATE photos SET original_width = 64, original_height = 48 WHERE id = 'ph'");
  EXPECT_EQ(pushed_rows().count("photos/ph"), 0u);

  // A label here, a rating pulled: both kept, the merged row sent after the pulled one.
  exec("UPDATE photos SET color_label = 'green', updated_at = '" + t2 + "' WHERE id = 'ph'");
  ASSERT_TRUE(apply_pulled_rows(
      state, {photo(4, "ph", "s", R"(,"rating":5,"color_label":"none")", t2)}, 0, server));
  EXPECT_EQ(value("SELECT rating || ' ' || color_label || ' ' || original_width FROM photos"),
            "5 green 64");
  auto out = pushed_rows();
  ASSERT_EQ(out.count("photos/ph"), 1u);
  EXPECT_EQ(out["photos/ph"].first, t3);
  EXPECT_EQ(out["photos/ph"].second["rating"], 5);

  // The server took the push but its answer was lost; the user edits again in that second. The
  // row coming back is this workstation's own: the later edit goes out as the next second.
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c);
  std::vector<RowDigestEntry> sent;
  for (const auto& d : c->digests)
    if (d.table_name == "photos") sent.push_back(d);
  ASSERT_TRUE(store_sent_rows(state, sent));
  exec("UPDATE photos SET color_label = 'red', updated_at = '" + t3 + "' WHERE id = 'ph'");
  auto echo = photo(5, "ph", "s", "", t3);
  echo.payload_json = dump_compact(sent.front().content);
  ASSERT_TRUE(apply_pulled_rows(state, {echo}, 0, server));
  EXPECT_EQ(value("SELECT color_label FROM photos"), "red");
  EXPECT_EQ(pushed_rows()["photos/ph"].first, "2024-05-01 10:00:04");

  // Trashed elsewhere while retitled here: the session stays in the trash with its patient,
  // retitled, and the photo with it.
  exec("UPDATE sessions SET title = 'Bilan', updated_at = '" + t3 + "' WHERE id = 's'");
  auto trashed = patient(6, "p", t3);
  trashed.payload_json = R"({"id":"p","nom":"Durand","prenom":"Elodie","deleted_at":")" + t3 +
                         R"(","deleted_root":"p","updated_at":")" + t3 + "\"}";
  ASSERT_TRUE(apply_pulled_rows(state, {trashed}, 0, server));
  EXPECT_EQ(value("SELECT title || ' ' || deleted_root || ' ' || deleted_at FROM sessions"),
            "Bilan p " + t3);
  EXPECT_EQ(value("SELECT deleted_root FROM photos"), "p");
  out = pushed_rows();
  EXPECT_EQ(out["sessions/s"].second["deleted_root"], "p");
  EXPECT_EQ(out["photos/ph"].second["deleted_root"], "p");
}

TEST_F(ApplyTest, OrdinaryRowRules) {
  apply({patient(1, "p"), session(2, "s", "p")});
  struct Case {
    PulledRow row;
    RowOutcome::Kind kind;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {pulled(1, "patients", "q", kAt, R"({"nom":"N","prenom":"P"})"), RowOutcome::Kind::Refused,
       "ligne sans identifiant"},
      {pulled(1, "patients", "q", kAt, "[1]"), RowOutcome::Kind::Refused,
       "charge utile illisible : "},
      {pulled(1, "patients", "q", kAt, "not json"), RowOutcome::Kind::Refused,
       "charge utile illisible : "},
      {pulled(1, "export_templates", "t1", kAt,
              R"({"id":"t1","name":"n","category":"c","is_builtin":1})"),
       RowOutcome::Kind::Skipped, ""},
      {pulled(1, "export_templates", "t2", kAt,
              R"({"id":"t2","name":"n","category":"c","is_builtin":0})"),
       RowOutcome::Kind::Applied, ""},
      {pulled(1, "export_templates", "t3", kAt,
              R"({"id":"t3","name":"n","category":"c","is_builtin":true})"),
       RowOutcome::Kind::Applied, ""},
      {pulled(1, "sync_queue", "x", kAt, R"({"id":"x"})"), RowOutcome::Kind::Skipped, ""},
      {pulled(1, "sessions", "orphan", kAt, R"({"id":"orphan","patient_id":"nobody"})"),
       RowOutcome::Kind::Refused, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto o = one(c.row);
    EXPECT_EQ(int(o.kind), int(c.kind)) << c.row.payload_json;
    EXPECT_EQ(o.message.substr(0, c.message_start.size()), c.message_start) << o.message;
  }

  // Unknown columns are dropped with one line per call; local-only columns are never written.
  exec("UPDATE patients SET open_count = 7, profil_picture = 'mine.jpg' WHERE id = 'p'");
  log::LogCapture logs;
  auto a = patient(3, "p", "2099-01-01 00:00:00");
  a.payload_json = R"({"id":"p","nom":"N","prenom":"P","future_col":1,"open_count":99,)"
                   R"("profil_picture":"../../x.jpg","updated_at":"2099-01-01 00:00:00"})";
  auto b = pulled(4, "patients", "p2", kAt, R"({"id":"p2","nom":"N","prenom":"P","future_col":2})");
  auto r = apply({a, b});
  EXPECT_EQ(r.applied, 2u);
  EXPECT_EQ(logs.count("patients.future_col : colonne inconnue"), 1);
  EXPECT_EQ(value("SELECT open_count || ' ' || profil_picture FROM patients WHERE id = 'p'"),
            "7 mine.jpg");
}

TEST_F(ApplyTest, PulledPhotosNeverWriteLocalPaths) {
  apply({patient(1, "p"), session(2, "s", "p")});
  auto r = apply({photo(3, "ph", "s",
                        R"(,"raw_path":"/etc/passwd","proxy_path":"../../../x","thumb_path":"t",)"
                        R"("current_sequence":5,"width":4000)")});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(value("SELECT IFNULL(raw_path, 'NULL') || IFNULL(proxy_path, 'NULL') || "
                  "IFNULL(thumb_path, 'NULL') || current_sequence || ' ' || width FROM photos"),
            "NULLNULLNULL-1 4000");

  // With a local proxy the local size stays; without one the pulled size is taken.
  exec(
      "UPDATE photos SET proxy_path = 'media/p.jpg', width = 960, updated_at = '2024-01-01 "
      "00:00:00'");
  apply({photo(4, "ph", "s", R"(,"width":4000)", "2024-06-01 00:00:00")});
  EXPECT_EQ(value("SELECT width FROM photos"), "960");
}

TEST_F(ApplyTest, TombstonesDeleteAndListOnlyFilesInsideTheRoot) {
  apply({patient(1, "abc"), session(2, "s", "abc"), photo(3, "ph", "s")});
  const fs::path folder = root / "media/patients/abc/sessions/s/raw";
  fs::create_directories(folder);
  std::ofstream(folder / "a.jpg") << "x";
  std::ofstream(dir / "outside.txt") << "keep";
  exec(
      "UPDATE photos SET raw_path = '../outside.txt', proxy_path = '/etc/hostname', "
      "thumb_path = 'media/patients/abc/sessions/s/raw/a.jpg'");

  auto o = one(tombstone(1, "photos/ph", "2024-04-01 08:00:00"));
  EXPECT_EQ(int(o.kind), int(RowOutcome::Kind::Applied));
  ASSERT_EQ(last_files.size(), 1u);
  EXPECT_EQ(last_files[0], root / "media/patients/abc/sessions/s/raw/a.jpg");
  // The pulled time stays on the tombstone, so it is not pushed back as a new deletion.
  EXPECT_EQ(value("SELECT deleted_at FROM sync_tombstones WHERE record_id = 'ph'"),
            "2024-04-01 08:00:00");

  auto r = apply({tombstone(5, "patients/abc")});
  EXPECT_EQ(r.applied, 1u);
  EXPECT_FALSE(fs::exists(root / "media/patients/abc"));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
  // Again: nothing deleted, and a row of a deleted record stays out.
  EXPECT_EQ(int(one(tombstone(6, "patients/abc")).kind), int(RowOutcome::Kind::Skipped));
  EXPECT_EQ(int(one(patient(7, "abc", "2030-01-01 00:00:00")).kind),
            int(RowOutcome::Kind::Skipped));

  for (const char* target : {"tombstones/x", "unknown/x", "photos", "patients/../../x"}) {
    EXPECT_EQ(int(one(tombstone(8, target)).kind), int(RowOutcome::Kind::Skipped)) << target;
    EXPECT_TRUE(last_files.empty()) << target;
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM sync_tombstones WHERE table_name IN ('tombstones', 'unknown')"),
      0);
  // The id after the first "/" may itself hold "/".
  one(tombstone(9, "photos/x/y"));
  EXPECT_EQ(
      count(
          "SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'photos' AND record_id = 'x/y'"),
      1);
}

TEST_F(ApplyTest, SharedRawIsKeptAndRefusedDeletionListsNothing) {
  apply({patient(1, "p"), session(2, "s", "p")});
  exec(
      "INSERT INTO photos (id, session_id, raw_path, proxy_path) VALUES "
      "('a', 's', 'media/r.cr3', 'media/a.jpg'), ('b', 's', 'media/r.cr3', NULL), "
      "('c', 's', 'media/r.cr3', NULL), ('d', 's', NULL, 'media/d.jpg')");
  log::LogCapture logs;
  one(tombstone(1, "photos/a"));
  EXPECT_EQ(last_files, std::vector<fs::path>{root / "media/a.jpg"});
  EXPECT_TRUE(logs.has("[Sync] RAW conservé (partagé par 2 autre(s) photo(s)) : media/r.cr3"));

  exec("UPDATE photos SET duplicate_of = 'd' WHERE id = 'b'");
  auto o = one(tombstone(2, "photos/d"));
  EXPECT_EQ(int(o.kind), int(RowOutcome::Kind::Skipped));
  EXPECT_TRUE(last_files.empty());
  EXPECT_TRUE(logs.has("[Sync] suppression photos/d non appliquée : FOREIGN KEY"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE record_id = 'd'"), 1);
}

TEST_F(ApplyTest, EditEventsAreAddedOnceAndReplayed) {
  apply({patient(1, "p"), session(2, "s", "p"), photo(3, "ph", "s")});
  const std::string own = catalog::edit_journal_device_id();
  // This workstation's own event is skipped by being here already; one it no longer holds (a
  // catalogue put back from a backup) is taken like another's.
  exec(
      "INSERT INTO photo_edit_events (id, photo_id, created_at, device_id, kind, edit_type, "
      "parameter_path, parameter_value, updated_at) VALUES ('mine', 'ph', "
      "'2024-05-01 10:00:00.000', '" +
      own + "', 'edit', 'adjustment', 'contrast', '1', '2024-05-01 10:00:00.000')");
  auto r = apply(
      {event(4, "e1", "ph", "2024-05-01 10:00:00.001", "edit",
             R"(,"edit_type":"adjustment","parameter_path":"exposure","parameter_value":"0.5")"),
       event(5, "e2", "ph", "2024-05-01 10:00:00.002", "edit",
             R"(,"edit_type":"crop","parameter_value":"{}")"),
       event(6, "mine", "ph", "2024-05-01 10:00:00.000", "edit",
             R"(,"edit_type":"adjustment","parameter_path":"contrast","parameter_value":"1")", own),
       event(7, "mine-later", "ph", "2024-05-01 10:00:00.003", "edit",
             R"(,"edit_type":"rotation","parameter_value":"90")", own),
       event(8, "e3", "ph", "2024-05-01 10:00:00.004", "undo")});
  EXPECT_EQ(r.applied, 4u);
  EXPECT_EQ(r.kept, 1u);
  EXPECT_EQ(r.edited_photo_ids, std::vector<std::string>{"ph"});
  EXPECT_EQ(
      value("SELECT group_concat(sequence || ':' || edit_type || ':' || edit_category || ':' "
            "|| event_id, ' ') FROM (SELECT * FROM photo_adjustments_history ORDER BY sequence)"),
      "0:adjustment:adjustment:mine 1:adjustment:adjustment:e1 2:crop:destructive:e2 "
      "3:rotation:transform:mine-later");
  EXPECT_EQ(value("SELECT current_sequence FROM photos"), "2");
  EXPECT_EQ(value("SELECT updated_at FROM photo_edit_events WHERE id = 'e3'"),
            "2024-05-01 10:00:00.004");

  r = apply({event(7, "e3", "ph", "2024-05-01 10:00:00.004", "undo"),
             pulled(8, "photo_edit_events", "nokind", kAt,
                    R"({"photo_id":"ph","created_at":"x","device_id":"d"})"),
             event(9, "badkind", "ph", "2024-05-01 10:00:00.005", "explode")});
  // An event of an unknown kind is dropped by the journal's CHECK (INSERT OR IGNORE), not parked.
  EXPECT_EQ(r.kept, 3u);
  EXPECT_EQ(r.pending, 0u);
  EXPECT_TRUE(r.edited_photo_ids.empty());
}

TEST_F(ApplyTest, PhotoArrivingAfterItsEventsGetsItsHistory) {
  apply({patient(1, "p"), session(2, "s", "p")});
  log::LogCapture logs;
  auto r = apply({event(3, "e1", "late", "2024-05-01 10:00:00.001", "edit",
                        R"(,"edit_type":"zoom","parameter_value":"2")")});
  EXPECT_TRUE(r.edited_photo_ids.empty());  // no photo yet: its history cannot be written
  EXPECT_TRUE(logs.has("[Sync] rematérialisation late : FOREIGN KEY"));
  r = apply({photo(4, "late", "s")});
  EXPECT_EQ(r.edited_photo_ids, std::vector<std::string>{"late"});
  EXPECT_EQ(value("SELECT edit_category FROM photo_adjustments_history WHERE photo_id = 'late'"),
            "view");
}

TEST_F(ApplyTest, KeptPhotoMergesDeliveryMarks) {
  apply({patient(1, "p"), session(2, "s", "p")});
  auto entry = [](const char* section, const char* at) {
    return fmt::format(R"({{"section":"{}","patid":"1","at":"{}","mode":"image","stamp":""}})",
                       section, at);
  };
  exec(
      "INSERT INTO photos (id, session_id, updated_at, pvs_sent) VALUES ('ph', 's', '2030-01-01 "
      "00:00:00', '{\"a\":" +
      entry("A", "2024-01-01T00:00:00Z") + "}')");
  struct Case {
    std::string pulled_a;
    std::string expect_a_at;
  };
  for (const Case& c : {Case{"2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"},
                        Case{"2023-01-01T00:00:00Z", "2024-02-01T00:00:00Z"}}) {
    const std::string marks = "{\"a\":" + entry("A", c.pulled_a.c_str()) +
                              ",\"b\":" + entry("B", "2024-03-01T00:00:00Z") + "}";
    auto row = photo(3, "ph", "s", ",\"pvs_sent\":" + dump_compact(json(marks)));
    auto r = apply({row});
    EXPECT_EQ(r.kept, 1u);
    auto stored = json::parse(value("SELECT pvs_sent FROM photos"));
    EXPECT_EQ(stored["a"]["at"], c.expect_a_at);
    EXPECT_EQ(stored["b"]["section"], "B");
  }
}

TEST_F(ApplyTest, DuplicateLabelsAndSpecialitiesAreMerged) {
  exec(
      "INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P');"
      "INSERT INTO custom_labels (id, label_text) VALUES ('a', 'Sourire'), ('b', 'Sourire');"
      "INSERT INTO specialities (id, label, color, is_archived) VALUES "
      "('o1', 'Zygoma Étude', 'red', 1), ('o2', 'zygoma-etude', 'red', 0);"
      "INSERT INTO sessions (id, patient_id, specialty_id) VALUES ('s', 'p', 'o2');"
      "INSERT INTO photos (id, session_id, label_id) VALUES ('x', 's', 'a'), ('y', 's', 'b');"
      "INSERT INTO shooting_scenarios (id, name, specialty_id) VALUES ('sc', 'Bilan', 'o2');"
      "INSERT INTO clinical_cases (id, title, specialty_id) VALUES ('cc', 'Cas', 'o2');");
  log::LogCapture logs;
  apply({});
  EXPECT_EQ(value("SELECT group_concat(label_id) FROM photos"), "a,a");
  EXPECT_NE(value("SELECT deleted_at FROM custom_labels WHERE id = 'b'"), "NULL");
  EXPECT_EQ(value("SELECT specialty_id FROM sessions"), "o1");
  // Every column naming a retired row names the kept one.
  EXPECT_EQ(value("SELECT specialty_id FROM shooting_scenarios WHERE id = 'sc'"), "o1");
  EXPECT_EQ(value("SELECT specialty_id FROM clinical_cases"), "o1");
  EXPECT_EQ(value("SELECT is_archived FROM specialities WHERE id = 'o1'"), "0");
  EXPECT_NE(value("SELECT deleted_at FROM specialities WHERE id = 'o2'"), "NULL");
  EXPECT_TRUE(logs.has("[Sync] 1 libellé(s) en double rattaché(s) au libellé conservé"));
  EXPECT_TRUE(logs.has("[Sync] 1 spécialité(s) en double rattachée(s)")) << logs.all();
}

// Files of a photo in its session's folders, the row naming them.
class MovedPhotoTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    pull({patient(1, "p"), patient(2, "q"), session(3, "s", "p"), session(4, "t", "q"),
          photo(5, "ph", "s", R"(,"rating":0)")});
    give_files("ph", "p", "s");
  }
  // Rows from the server, which become their bases.
  void pull(const std::vector<PulledRow>& rows, bool last_page = true) {
    PullOrigin server{true, false};
    server.last_page = last_page;
    auto r = apply_pulled_rows(state, rows, 0, server);
    ASSERT_TRUE(r) << r.error();
  }
  void give_files(const std::string& id, const std::string& patient_id,
                  const std::string& session_id) {
    const std::string base = "media/patients/" + patient_id + "/sessions/" + session_id + "/";
    for (const char* kind : {"raw", "proxy", "thumbs"}) {
      fs::create_directories(root / base / kind);
      std::ofstream(root / base / kind / (id + ".jpg")) << id;
    }
    exec("UPDATE photos SET raw_path = '" + base + "raw/" + id + ".jpg', proxy_path = '" + base +
         "proxy/" + id + ".jpg', thumb_path = '" + base + "thumbs/" + id + ".jpg' WHERE id = '" +
         id + "'");
  }
  // The photo's stored paths, each followed by whether its file is there.
  std::string files(const std::string& id) {
    std::string out;
    for (const char* column : {"raw_path", "proxy_path", "thumb_path"}) {
      const std::string stored =
          value(std::string("SELECT ") + column + " FROM photos WHERE id = ?1", {id});
      out += stored + (fs::is_regular_file(root / stored) ? " " : " (absent) ");
    }
    return out;
  }
  std::string files_in(const std::string& folder, const std::string& id) {
    return folder + "raw/" + id + ".jpg " + folder + "proxy/" + id + ".jpg " + folder + "thumbs/" +
           id + ".jpg ";
  }
  const std::string kLater = "2024-05-01 10:00:05";
};

// A session emptied by a move elsewhere is deleted only once the moved photo's new row took it
// out, in the same page or a later one: the photo keeps an edit made here, its files follow it,
// and no deletion of it is recorded to go out.
TEST_F(MovedPhotoTest, ASessionDeletedByAMoveWaitsForThePhotoMovedOutOfIt) {
  pull({session(6, "s2", "p"), photo(7, "ph2", "s2", R"(,"rating":0)")});
  give_files("ph2", "p", "s2");
  for (const bool same_page : {true, false}) {
    SCOPED_TRACE(same_page ? "same page" : "later page");
    const std::string ph = same_page ? "ph" : "ph2", s = same_page ? "s" : "s2";
    exec("UPDATE photos SET rating = 3 WHERE id = '" + ph + "'");
    const auto gone = tombstone(20, "sessions/" + s, kLater);
    const auto moved = photo(21, ph, "t", R"(,"rating":0)", kLater);
    if (same_page) {
      pull({moved, gone});
    } else {
      pull({gone}, false);
      EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = ?1", {s}), 1);
      EXPECT_EQ(value("SELECT session_id FROM photos WHERE id = ?1", {ph}), s);
      EXPECT_EQ(count_waiting_deletions(state), 1u);
      pull({moved});
    }
    EXPECT_EQ(count_waiting_deletions(state), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = ?1", {s}), 0);
    EXPECT_EQ(value("SELECT session_id || ' ' || rating FROM photos WHERE id = ?1", {ph}), "t 3");
    EXPECT_EQ(files(ph), files_in("media/patients/q/sessions/t/", ph));
    EXPECT_FALSE(fs::exists(root / "media/patients/p/sessions" / s));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_tombstones WHERE table_name = 'photos'"), 0);
    EXPECT_EQ(value("SELECT deleted_at FROM sync_tombstones WHERE record_id = ?1", {s}), kLater);
  }
}

// A move whose files cannot be placed (the new patient's folder cannot be made) still moves the
// row, naming the files where they lie: the emptied old session goes, its folder keeps what the
// row names and loses the rest, and a later try that can make the folder places the files, then
// takes the old names and the old session's folder away.
TEST_F(MovedPhotoTest, AMoveWhoseFilesCannotBePlacedKeepsThemUntilTheyCanBe) {
  const std::string old_folder = "media/patients/p/sessions/s/";
  std::ofstream(root / old_folder / "raw" / "stray.jpg") << "nobody's";
  fs::create_directories(root / "media/patients");
  std::ofstream(root / "media/patients/q") << "a file where the folder goes";
  pull({photo(21, "ph", "t", R"(,"rating":0)", kLater), tombstone(20, "sessions/s", kLater)});
  auto still_waiting = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(value("SELECT session_id FROM photos WHERE id = 'ph'"), "t");
    EXPECT_EQ(files("ph"), files_in(old_folder, "ph"));
    auto w = moved_files_waiting(state);
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(w->has_value());
    EXPECT_EQ((*w)->photos, 1u);
    EXPECT_FALSE((*w)->error.empty());
  };
  still_waiting("after the pull");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's'"), 0);
  EXPECT_FALSE(fs::exists(root / old_folder / "raw" / "stray.jpg"));
  auto again = place_waiting_moved_files(state);
  ASSERT_TRUE(again) << again.error();
  still_waiting("after a try that cannot do better");

  fs::remove(root / "media/patients/q");
  auto placed = place_waiting_moved_files(state);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_FALSE(placed->has_value());
  EXPECT_EQ(files("ph"), files_in("media/patients/q/sessions/t/", "ph"));
  EXPECT_FALSE(fs::exists(root / old_folder));
  auto w = moved_files_waiting(state);
  ASSERT_TRUE(w) << w.error();
  EXPECT_FALSE(w->has_value());
  for (const auto& e : fs::directory_iterator(root))
    EXPECT_FALSE(e.path().filename().string().starts_with("pending-")) << e.path();
}

// A photo only this workstation holds in a session deleted elsewhere (imported before the
// deletion was seen) is kept in a copy of that session, which goes out as a new row; the
// photos the deletion names go with it.
TEST_F(MovedPhotoTest, APhotoNewHereOutlivesItsSessionDeletedElsewhere) {
  exec("INSERT INTO photos (id, session_id) VALUES ('new', 's')");
  give_files("new", "p", "s");
  exec("UPDATE sessions SET title = 'Bilan' WHERE id = 's'");
  log::LogCapture logs;
  apply({tombstone(20, "sessions/s", kLater), tombstone(21, "photos/ph", kLater)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM photos WHERE id = 'ph'"), 0);
  const std::string copy = value("SELECT session_id FROM photos WHERE id = 'new'");
  EXPECT_NE(copy, "s");
  EXPECT_EQ(value("SELECT patient_id || ' ' || title FROM sessions WHERE id = ?1", {copy}),
            "p Bilan");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's'"), 0);
  EXPECT_EQ(files("new"), files_in("media/patients/p/sessions/" + copy + "/", "new"));
  EXPECT_FALSE(fs::exists(root / "media/patients/p/sessions/s"));
  EXPECT_TRUE(
      logs.has("[Sync] sessions/s supprimé ailleurs : 1 ligne(s) gardée(s) ici dans "
               "sessions/" +
               copy));
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c) << c.error();
  std::set<std::string> out;
  for (const auto& r : c->rows) out.insert(r.table_name + "/" + r.record_id);
  EXPECT_TRUE(out.count("sessions/" + copy) && out.count("photos/new"));
  EXPECT_FALSE(out.count("tombstones/photos/new"));
}

// A patient deleted elsewhere takes the session made here under it, its deletion sent; the
// session and photo received from the server wait for their own deletions (or a move) from the
// workstation that made them, and no deletion of them goes out from here.
TEST_F(MovedPhotoTest, APatientDeletedElsewhereLeavesWhatWasReceivedToItsMaker) {
  exec("INSERT INTO sessions (id, patient_id) VALUES ('mine', 'p')");
  // The deletions going out of what lies inside the patient.
  auto tombstones_out = [&] {
    auto c = collect_local_changes(state, "");
    EXPECT_TRUE(c) << c.error();
    std::set<std::string> out;
    for (const auto& r : c ? c->rows : std::vector<PushRow>{})
      if (r.table_name == "tombstones" && !r.record_id.starts_with("patients/"))
        out.insert(r.record_id);
    return out;
  };
  pull({tombstone(20, "patients/p", kLater)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 'mine'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = 'p'"), 1);
  EXPECT_EQ(value("SELECT session_id FROM photos WHERE id = 'ph'"), "s");
  EXPECT_EQ(count_waiting_deletions(state), 1u);
  EXPECT_EQ(tombstones_out(), (std::set<std::string>{"sessions/mine"}));
  pull({tombstone(21, "sessions/s", kLater), tombstone(22, "photos/ph", kLater)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE id = 'p'"), 0);
  EXPECT_EQ(count_waiting_deletions(state), 0u);
  EXPECT_EQ(tombstones_out(), (std::set<std::string>{"sessions/mine"}));
}

// The original's hash, read here from the file, is no edit but reaches a server whose version
// has none: alone, as the second after the base, whether that base holds its content or, from
// an earlier version, a digest only; and again after a pulled edit that lacks it.
TEST_F(MovedPhotoTest, AHashFilledHereGoesOutAloneAfterTheBase) {
  auto sent = [&](const std::string& watermark) {
    auto c = collect_local_changes(state, watermark);
    EXPECT_TRUE(c) << c.error();
    std::string out;
    for (const auto& r : c ? c->rows : std::vector<PushRow>{})
      if (r.table_name == "photos")
        out += r.record_id + " " + r.row_updated_at + " " + r.media_hash.value_or("-");
    return out;
  };
  EXPECT_EQ(sent(""), "");
  exec("UPDATE photos SET raw_content_hash = 'h' WHERE id = 'ph'");
  EXPECT_EQ(sent(""), "ph 2024-05-01 10:00:01 h");
  // An earlier version's base: the digest of the row as it was pushed, before the hash.
  auto columns = replicated_columns(conn(), "photos");
  ASSERT_TRUE(columns) << columns.error();
  auto before = read_row_object(conn(), "photos", "ph", *columns);
  ASSERT_TRUE(before && *before);
  (**before)["raw_content_hash"] = nullptr;
  ASSERT_TRUE(
      conn().execute("UPDATE sync_row_base SET content = NULL, digest = ?1 WHERE record_id = 'ph'",
                     {row_digest(**before)}));
  EXPECT_EQ(sent(""), "ph 2024-05-01 10:00:01 h");
  // An edit made here goes out with its own time, not as the hash alone.
  exec("UPDATE photos SET rating = 2 WHERE id = 'ph'");
  const std::string edited = sent("");
  EXPECT_EQ(edited.substr(0, 3), "ph ");
  EXPECT_NE(edited, "ph 2024-05-01 10:00:01 h");

  exec("UPDATE photos SET rating = 0, updated_at = '2024-05-01 10:00:00' WHERE id = 'ph'");
  pull({photo(30, "ph", "s", R"(,"rating":4,"raw_content_hash":null)", kLater)});
  EXPECT_EQ(value("SELECT rating || ' ' || raw_content_hash FROM photos WHERE id = 'ph'"), "4 h");
  EXPECT_EQ(sent("2025-01-01 00:00:00"), "ph 2024-05-01 10:00:06 h");
}

// What the server sent is noted only while its row is here: a pulled deletion, a deletion made
// here and its cascade each take the entries of the rows they remove, and a catalogue that kept
// entries of rows gone before loses them at its next pull.
TEST_F(MovedPhotoTest, ReceivedRowsAreNotedOnlyWhileTheyAreHere) {
  auto received = [&] {
    return value(
        "SELECT COALESCE(group_concat(record_id, ' '), '') FROM (SELECT record_id FROM "
        "sync_received_rows ORDER BY record_id)");
  };
  pull({session(6, "u", "q"), photo(7, "in_u", "u")});
  EXPECT_EQ(received(), "in_u ph s t u");
  pull({tombstone(20, "photos/ph", kLater)});
  EXPECT_EQ(received(), "in_u s t u");
  exec("DELETE FROM sessions WHERE id = 'u'");
  EXPECT_EQ(received(), "s t");

  exec("DROP TRIGGER trg_sync_received_rows_gone_with_sessions");
  exec("DELETE FROM sessions WHERE id = 't'");
  EXPECT_EQ(received(), "s t");
  pull({});
  EXPECT_EQ(received(), "s");
  exec("DELETE FROM sessions WHERE id = 's'");
  EXPECT_EQ(received(), "");
}

// A photo trashed with its old session but moved elsewhere meanwhile leaves that session's
// trash: live in a live session, or trashed with the session it now lies in.
TEST_F(MovedPhotoTest, APhotoMovedOutOfATrashedSessionLeavesItsTrash) {
  apply({session(6, "u", "q"), photo(7, "in_s", "s"), photo(8, "in_u", "u")});
  const std::string at = "2024-06-01 00:00:00";
  exec("UPDATE sessions SET deleted_at = '" + at + "', deleted_root = id WHERE id IN ('s', 'u')");
  struct Case {
    std::string id, session, left;
  } cases[] = {{"ph", "t", "NULL"}, {"in_s", "s", "s"}, {"in_u", "u", "u"}};
  for (const auto& c : cases)
    exec("UPDATE photos SET session_id = '" + c.session + "', deleted_at = '" + at +
         "', deleted_root = 's' WHERE id = '" + c.id + "'");
  apply({});
  for (const auto& c : cases)
    EXPECT_EQ(value("SELECT COALESCE(deleted_root, 'NULL') FROM photos WHERE id = ?1", {c.id}),
              c.left)
        << c.id;
}

// At a pull a trash cascade takes the photos of a session trashed elsewhere along; a photo whose
// newer version waits here (moved elsewhere into a session purged here, or not arrived yet) is
// not sent with that cascade over it, and that version wins once it lands.
TEST_F(MovedPhotoTest, ATrashCascadeNeverGoesOutOverAVersionThatWaits) {
  pull({photo(6, "ph2", "s", R"(,"rating":0)")});
  exec(
      "INSERT INTO sync_tombstones (table_name, record_id, deleted_at, held_at) VALUES "
      "('sessions', 'purged', '2024-05-01 10:00:02', '2024-05-01 10:00:02')");
  const std::string moved_at = "2024-05-01 10:00:03";
  pull({photo(10, "ph", "purged", R"(,"rating":0)", moved_at),
        photo(11, "ph2", "later",
              R"(,"rating":0,"deleted_at":")" + moved_at + R"(","deleted_root":"ph2")", moved_at),
        pulled(12, "sessions", "s", kLater,
               R"({"id":"s","patient_id":"p","deleted_at":")" + kLater +
                   R"(","deleted_root":"s","updated_at":")" + kLater + "\"}")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_pending_rows"), 2);
  EXPECT_EQ(value("SELECT group_concat(deleted_root) FROM photos WHERE id IN ('ph', 'ph2')"),
            "s,s");
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c) << c.error();
  std::set<std::string> out;
  for (const auto& r : c->rows) out.insert(r.table_name + "/" + r.record_id);
  EXPECT_FALSE(out.count("photos/ph"));
  EXPECT_FALSE(out.count("photos/ph2"));

  const std::string later = "2024-05-01 10:00:09";
  pull({pulled(20, "sessions", "later", moved_at,
               R"({"id":"later","patient_id":"q","updated_at":")" + moved_at + "\"}"),
        pulled(21, "sessions", "copy", later,
               R"({"id":"copy","patient_id":"q","updated_at":")" + later + "\"}"),
        photo(22, "ph", "copy", R"(,"rating":0,"deleted_at":null,"deleted_root":null)", later)});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_pending_rows"), 0);
  EXPECT_EQ(value("SELECT session_id || ' ' || COALESCE(deleted_root, 'live') FROM photos WHERE "
                  "id = 'ph'"),
            "copy live");
  EXPECT_EQ(value("SELECT session_id || ' ' || deleted_root || ' ' || deleted_at FROM photos "
                  "WHERE id = 'ph2'"),
            "later ph2 " + moved_at);
}

// A trash gesture merged column by column by an older version arrives trashed under no root, or
// live under a root: it is made whole (its own root, or its trashed parent's gesture; no root
// when live), and that goes out.
TEST_F(ApplyTest, ATrashGestureArrivingMixedIsMadeWhole) {
  const PullOrigin server{true, false};
  const std::string at = "2024-06-01 00:00:00";
  const std::string rootless = R"(,"deleted_at":")" + at + R"(","deleted_root":null)";
  ASSERT_TRUE(apply_pulled_rows(
      state,
      {patient(1, "p"), session(2, "s", "p"),
       pulled(3, "sessions", "gone", at,
              R"({"id":"gone","patient_id":"p","deleted_at":")" + at +
                  R"(","deleted_root":"gone","updated_at":")" + at + "\"}"),
       photo(4, "alone", "s", rootless, at), photo(5, "within", "gone", rootless, at),
       photo(6, "stale", "s", R"(,"deleted_at":null,"deleted_root":"s")", at),
       pulled(7, "sessions", "mixed", at,
              R"({"id":"mixed","patient_id":"p","deleted_at":")" + at +
                  R"(","deleted_root":null,"updated_at":")" + at + "\"}"),
       photo(8, "inside", "mixed", rootless, at)},
      0, server));
  // The session made whole first: its photo joins it, one entry of the trash.
  EXPECT_EQ(value("SELECT deleted_root FROM sessions WHERE id = 'mixed'"), "mixed");
  const char* kState =
      "SELECT COALESCE(deleted_at, 'live') || ' ' || COALESCE(deleted_root, 'NULL') FROM photos "
      "WHERE id = ?1";
  EXPECT_EQ(value(kState, {"alone"}), at + " alone");
  EXPECT_EQ(value(kState, {"within"}), at + " gone");
  EXPECT_EQ(value(kState, {"stale"}), "live NULL");
  EXPECT_EQ(value(kState, {"inside"}), at + " mixed");
  auto c = collect_local_changes(state, "");
  ASSERT_TRUE(c) << c.error();
  std::map<std::string, json> out;
  for (const auto& r : c->rows)
    if (r.table_name == "photos") out[r.record_id] = json::parse(r.payload_json)["deleted_root"];
  EXPECT_EQ(out,
            (std::map<std::string, json>{
                {"alone", "alone"}, {"within", "gone"}, {"stale", nullptr}, {"inside", "mixed"}}));
}

TEST_F(ApplyTest, NoCatalogue) {
  ASSERT_TRUE(catalog::install_catalog(state, nullptr));
  auto r = apply_pulled_rows(state, {}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Aucun catalogue ouvert.");
}

}  // namespace
}  // namespace zv::receiver
