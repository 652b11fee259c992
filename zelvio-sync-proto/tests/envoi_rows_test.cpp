/*
 * Checks how a case and its photos become the rows of an envoi: new ids derived from the case id,
 * columns dropped or rewritten for anonymity, warnings for photos that cannot leave, and the list
 * of files to send. build_envoi_rows pulls rows from an in-memory source filled by fixture(),
 * whose photos each carry a different defect or link. The selection passed in decides between a
 * stored case and a composition given as a photo list, and whether identity is kept. Each test
 * builds its own source, so read counts start from zero and an injected failure stays local.
 */
#include "zelvio/sync_proto/envoi_rows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>

namespace zv::sync_proto {
namespace {

// Rows held in memory, keyed by table and id; counts the reads to check "read once".
class FakeSource : public EnvoiRowSource {
 public:
  // Table name, then id, then row. Storing a row under an id already present replaces it.
  std::map<std::string, std::map<std::string, json>> tables;
  std::map<std::string, std::vector<json>> events;
  std::map<std::string, int> reads;
  // While set, every row_by_id call returns this error before anything is counted; edit events are
  // still served.
  std::optional<std::string> failure;

  void put(const std::string& table, std::initializer_list<json::object_t::value_type> fields) {
    // json's own brace initialiser has to guess between array and object; building an object_t
    // first settles it as an object.
    put_row(table, json(json::object_t(fields)));
  }
  void put_row(const std::string& table, json row) {
    // The id is copied out before the row is moved, and at() throws if a fixture row has none.
    const std::string id = row.at("id").get<std::string>();
    tables[table][id] = std::move(row);
  }
  Result<std::optional<json>> row_by_id(const std::string& t, const std::string& id) override {
    if (failure) return fail(*failure);
    ++reads[t + "/" + id];
    auto it = tables[t].find(id);
    // A missing row is a successful empty result, distinct from the error above; the builder
    // treats the two differently.
    if (it == tables[t].end()) return std::optional<json>();
    return std::optional<json>(it->second);
  }
  Result<std::vector<json>> edit_events_of_photo(const std::string& id) override {
    return events[id];
  }
};

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

json photo(const std::string& id, const std::string& session, json extra = json::object()) {
  json p = {{"id", id},
            {"session_id", session},
            {"raw_content_hash", kHashA},
            {"byte_size", 100},
            {"original_filename", "IMG_0042.JPG"},
            {"mime_type", "image/jpeg"},
            {"created_at", "2026-01-01 10:00:00"},
            {"updated_at", "2026-01-02 10:00:00"},
            {"raw_path", "media/x"},
            {"is_duplicate", 1},
            {"notes", "n"}};
  // Keys in extra replace the defaults, so a test row states just what sets it apart, such as a
  // null mime_type.
  p.update(extra);
  return p;
}

// Two patients, three sessions (one of a deleted patient), photos of each kind.
FakeSource fixture() {
  FakeSource s;
  s.put("patients", {{"id", "pa1"},
                     {"nom", "Dupont"},
                     {"prenom", "Jean"},
                     {"email", "j@x"},
                     {"date_naissance", "1970-01-01"},
                     {"created_at", "c"},
                     {"updated_at", "u"}});
  s.put("patients", {{"id", "pa2"}, {"nom", "Martin"}, {"prenom", "Léa"}, {"created_at", "c"}});
  s.put("patients", {{"id", "pa3"}, {"nom", "Gone"}, {"deleted_at", "2026-01-01"}});
  // class_ids is JSON text inside a string, as photo_ids is below. It names cl1 twice and cl2,
  // which has no row, so a single class row is expected.
  s.put("sessions", {{"id", "s1"},
                     {"patient_id", "pa1"},
                     {"specialty_id", "sp1"},
                     {"class_ids", R"(["cl1","cl1","cl2"])"},
                     {"title", "T"},
                     {"created_at", "c"}});
  s.put("sessions", {{"id", "s2"}, {"patient_id", "pa2"}, {"specialty_id", "sp2"}});
  s.put("sessions", {{"id", "s3"}, {"patient_id", "pa3"}});
  s.put("specialities", {{"id", "sp0"}, {"name", "Case"}});
  s.put("specialities", {{"id", "sp1"}, {"name", "Ortho"}});
  s.put("classes", {{"id", "cl1"}});
  s.put("custom_labels", {{"id", "lb1"}, {"reference_image_path", "/x.png"}, {"name", "L"}});
  // p1 is the healthy photo: its label has a row, and its EXIF holds a position, a person's name
  // and a harmless field, to tell the three treatments apart.
  s.put_row("photos", photo("p1", "s1",
                            {{"label_id", "lb1"},
                             {"exif_json", R"({"GPSLatitude":1,"Artist":"me","Make":"N"})"}}));
  // p2's parent p1 is in the case, while p9, which it is said to duplicate, has no row. It shares
  // p1's content hash and has an extension that does not fit its type.
  s.put_row("photos", photo("p2", "s1",
                            {{"parent_id", "p1"},
                             {"duplicate_of", "p9"},
                             {"geometry_model", "legacy"},
                             {"original_filename", "scan.jpeg2000"},
                             {"mime_type", "image/tiff"}}));
  // p3 has nothing to derive an extension from, unreadable EXIF and a fractional size, and it is
  // the one photo with the second hash.
  s.put_row("photos", photo("p3", "s2",
                            {{"raw_content_hash", kHashB},
                             {"original_filename", "noext"},
                             {"mime_type", nullptr},
                             {"exif_json", "not json"},
                             {"byte_size", 1.5}}));
  // The next three cannot be sent, each for its own reason: p4 has no content hash, p5 is deleted,
  // and p6 belongs to s3, whose patient is deleted.
  s.put_row("photos", photo("p4", "s1", {{"raw_content_hash", ""}}));
  s.put_row("photos", photo("p5", "s1", {{"deleted_at", "2026-01-01"}}));
  s.put_row("photos", photo("p6", "s3"));
  // p1 is listed twice and p7 has no row at all. The case itself carries deleted_at, which does
  // not prevent building its envoi.
  s.put("clinical_cases", {{"id", "case1"},
                           {"title", "Stored"},
                           {"specialty_id", "sp0"},
                           {"photo_ids", R"(["p1","p2","p1","p3","p4","p5","p6","p7"])"},
                           {"created_at", "c"},
                           {"updated_at", "u"},
                           {"deleted_at", "d"}});
  // e1 is a crop without refWidth and leads to the old-crop warning for p1; the crop e3 of p2 has
  // refWidth and gives none. e2 refers back to e1.
  s.events["p1"] = {{{"id", "e1"},
                     {"photo_id", "p1"},
                     {"edit_type", "crop"},
                     {"parameter_value", R"({"x":1})"},
                     {"created_at", "c"}},
                    {{"id", "e2"},
                     {"photo_id", "p1"},
                     {"edit_type", "straighten"},
                     {"parameter_value", "2"},
                     {"target_event_id", "e1"},
                     {"device_id", "d1"}}};
  s.events["p2"] = {
      {{"id", "e3"}, {"edit_type", "crop"}, {"parameter_value", R"({"refWidth":1})"}}};
  return s;
}

// The pointers lead into c.rows and keep the build order, so the content must outlive them and
// stay unmodified.
std::vector<const LigneEnvoi*> rows_of(const EnvoiContent& c, const std::string& table) {
  std::vector<const LigneEnvoi*> out;
  for (const auto& r : c.rows)
    if (r.table == table) out.push_back(&r);
  return out;
}

TEST(EnvoiRekey, DeterministicVersion8AndMatchesAnIndependentDigest) {
  const std::string id = derive_envoi_id("case", "photo", "p1");
  EXPECT_EQ(id, derive_envoi_id("case", "photo", "p1"));
  EXPECT_NE(id, derive_envoi_id("case2", "photo", "p1"));
  // The third group starts with 8 as the version; the fourth starts with 8, 9, a or b, because its
  // top two bits are fixed to 10.
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_TRUE(std::regex_match(derive_envoi_id("", "device", ""), std::regex("[0-9a-f-]{36}")));
  // The script hashes tag, case, kind and id joined by NUL bytes and keeps 16 bytes. Byte 6 gets
  // the version: 0x3c becomes 0x8c. Byte 8 gets the variant: 0xff becomes 0xbf. Python's \0 would
  // also swallow octal digits after it, which works here because case, photo and p1 start with
  // letters.
  const std::string cmd =
      std::string(ZELVIO_PYTHON) +
      " -c 'import hashlib; b=bytearray(hashlib.sha256(b\"" ZELVIO_TAG_ENVOI_ID
      "\\0case\\0photo\\0p1\").digest()[:16]); b[6]=0x80|(b[6]&15); b[8]=0x80|(b[8]&63); h=b.hex();"
      " print(h[:8]+\"-\"+h[8:12]+\"-\"+h[12:16]+\"-\"+h[16:20]+\"-\"+h[20:])'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  // The id has 36 characters; with the line feed and the final NUL that is 38 bytes, so one read
  // takes the whole line.
  char buf[64] = {};
  ASSERT_TRUE(std::fgets(buf, sizeof buf, p));
  ::pclose(p);
  EXPECT_EQ(std::string(buf), id + "\n");
}

TEST(EnvoiRows, StoredCaseAnonymised) {
  FakeSource s = fixture();
  // In order: case id, title override, photo list, time stamp, identity kept. Without a photo
  // list, the stored case supplies one.
  EnvoiSelection sel{"case1", std::nullopt, std::nullopt, "", false};
  auto r = build_envoi_rows(s, sel);
  ASSERT_TRUE(r) << r.error();
  using K = Avertissement::Kind;
  // Photo warnings follow the order of photo_ids, and the crop warning comes after them. p2 is
  // warned about yet still sent, unlike p4 to p7.
  EXPECT_EQ(r->warnings, (std::vector<Avertissement>{{K::GeometrieAncienne, "p2"},
                                                     {K::PhotoSansOriginal, "p4"},
                                                     {K::PhotoAbsente, "p5"},
                                                     {K::PhotoAbsente, "p6"},
                                                     {K::PhotoAbsente, "p7"},
                                                     {K::RecadrageAncien, "p1"}}));
  EXPECT_EQ(r->photos, 3u);
  EXPECT_EQ(r->title, "Stored");
  ASSERT_EQ(r->files.size(), 2u);  // p1 and p2 share a hash
  EXPECT_EQ(r->files[0].empreinte, kHashA);
  EXPECT_EQ(r->files[0].taille, 100);
  EXPECT_FALSE(r->files[1].taille);  // not an integer
  // Hash A is counted once although two photos use it, and hash B has no usable size, so the sum
  // is 100.
  EXPECT_EQ(r->total_bytes, 100);

  std::vector<std::string> order;
  for (const auto& row : r->rows) order.push_back(row.table);
  // Rows that others refer to come first: a session follows its patient, a photo its session, an
  // event its photo, and the case closes the list.
  EXPECT_EQ(order,
            (std::vector<std::string>{"specialities", "specialities", "classes", "custom_labels",
                                      "patients", "patients", "sessions", "sessions", "photos",
                                      "photos", "photos", "photo_edit_events", "photo_edit_events",
                                      "photo_edit_events", "clinical_cases"}));
  auto patients = rows_of(*r, "patients");
  // Patients are numbered in the order they are met, so two people stay distinguishable without
  // their names.
  EXPECT_EQ(patients[0]->contenu["nom"], "anonyme 1");
  EXPECT_EQ(patients[1]->contenu["nom"], "anonyme 2");
  EXPECT_EQ(patients[0]->contenu["prenom"], "Patient");
  EXPECT_FALSE(patients[0]->contenu.contains("email"));
  EXPECT_FALSE(patients[0]->contenu.contains("date_naissance"));
  EXPECT_EQ(patients[0]->id, derive_envoi_id("case1", "patient", "pa1"));
  EXPECT_EQ(patients[1]->updated_at, "c");  // created_at stands in
  auto sessions = rows_of(*r, "sessions");
  EXPECT_EQ(sessions[0]->contenu["patient_id"], derive_envoi_id("case1", "patient", "pa1"));
  EXPECT_FALSE(sessions[0]->contenu.contains("title"));
  EXPECT_EQ(sessions[0]->updated_at, "c");

  auto photos = rows_of(*r, "photos");
  const json& p1 = photos[0]->contenu;
  const json& p2 = photos[1]->contenu;
  const json& p3 = photos[2]->contenu;
  // The number is the photo's place among those sent, in two digits. The name "scan.jpeg2000" does
  // not decide p2's extension, its image/tiff type does; p3 has neither and falls back to bin.
  EXPECT_EQ(p1["original_filename"], "photo-01.jpg");
  EXPECT_EQ(p2["original_filename"], "photo-02.tif");
  EXPECT_EQ(p3["original_filename"], "photo-03.bin");
  EXPECT_EQ(p1["exif_json"], R"({"Make":"N"})");
  // EXIF that cannot be parsed cannot be filtered either, so it becomes null and is not passed
  // through.
  EXPECT_TRUE(p3["exif_json"].is_null());
  EXPECT_FALSE(p1.contains("raw_path"));
  EXPECT_FALSE(p1.contains("notes"));
  // Links are rewritten with the same derivation as the row ids, so p2 still points at its parent.
  // Its duplicate_of named the absent p9 and comes out null, with is_duplicate going from 1 to 0.
  EXPECT_EQ(p2["parent_id"], derive_envoi_id("case1", "photo", "p1"));
  EXPECT_TRUE(p2["duplicate_of"].is_null());
  EXPECT_EQ(p2["is_duplicate"], 0);
  EXPECT_TRUE(p1["parent_id"].is_null());
  EXPECT_EQ(p1["session_id"], derive_envoi_id("case1", "session", "s1"));

  auto events = rows_of(*r, "photo_edit_events");
  // e1 has no device_id, so the id derived from an empty string takes its place. Likewise e3 has
  // no photo_id of its own and receives that of the photo it was fetched for.
  EXPECT_EQ(events[0]->contenu["device_id"], derive_envoi_id("case1", "device", ""));
  EXPECT_EQ(events[1]->contenu["target_event_id"], derive_envoi_id("case1", "event", "e1"));
  EXPECT_EQ(events[2]->contenu["photo_id"], derive_envoi_id("case1", "photo", "p2"));

  EXPECT_FALSE(rows_of(*r, "custom_labels")[0]->contenu.contains("reference_image_path"));
  const auto* cc = rows_of(*r, "clinical_cases")[0];
  // The case keeps its own id, which is also the input from which the other ids are derived.
  EXPECT_EQ(cc->id, "case1");
  EXPECT_FALSE(cc->contenu.contains("deleted_at"));
  // The list holds the new ids of the sent photos, in the original order with the repeated p1
  // dropped: eight entries become three.
  EXPECT_EQ(cc->contenu["photo_ids"], json_list_text({derive_envoi_id("case1", "photo", "p1"),
                                                      derive_envoi_id("case1", "photo", "p2"),
                                                      derive_envoi_id("case1", "photo", "p3")}));
  // Several photos share s1, and s1 lists cl1 twice, yet each row is fetched once.
  EXPECT_EQ(s.reads["sessions/s1"], 1);
  EXPECT_EQ(s.reads["classes/cl1"], 1);
}

TEST(EnvoiRows, IdentityKeptStillDropsGps) {
  FakeSource s = fixture();
  auto r = build_envoi_rows(s, {"case1", "Mon titre", std::nullopt, "", true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "Mon titre");
  auto p1 = rows_of(*r, "photos")[0]->contenu;
  // Keeping identity leaves the artist, the file name and the notes, but the position is removed
  // all the same. The title given in the selection wins over the stored one.
  EXPECT_EQ(p1["exif_json"], R"({"Artist":"me","Make":"N"})");
  EXPECT_EQ(p1["original_filename"], "IMG_0042.JPG");
  EXPECT_EQ(p1["notes"], "n");
  EXPECT_EQ(rows_of(*r, "patients")[0]->contenu["nom"], "Dupont");
  EXPECT_EQ(rows_of(*r, "patients")[0]->contenu["email"], "j@x");
}

TEST(EnvoiRows, CompositionAndFailures) {
  FakeSource s = fixture();
  // No row exists for "comp": with a photo list given, the case row is made from the selection,
  // using its time stamp, a default title and no specialty.
  auto r = build_envoi_rows(s, {"comp", std::nullopt, std::vector<std::string>{"p1", "p3"},
                                "2026-05-01 08:00:00", false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->title, "Envoi d'un confrère");
  const auto* cc = rows_of(*r, "clinical_cases")[0];
  EXPECT_TRUE(cc->contenu["specialty_id"].is_null());
  EXPECT_EQ(cc->updated_at, "2026-05-01 08:00:00");
  EXPECT_EQ(rows_of(*r, "patients")[0]->contenu["nom"], "anonyme 1");
  EXPECT_EQ(rows_of(*r, "specialities").size(), 1u);  // s1 gives sp1; sp2 has no row

  struct Case {
    EnvoiSelection sel;
    std::string message;
  };
  // An absent photo list means a stored case must exist, whereas an empty list is a composition
  // without photos. In the last entry p4, p5 and zz are all unusable, which is an error instead of
  // an envoi with warnings alone.
  const std::vector<Case> cases = {
      {{"nope", {}, {}, "", false}, "Ce cas clinique n'existe plus."},
      {{"c", {}, std::vector<std::string>{}, "", false},
       "Aucune photo à envoyer : glissez des photos dans la composition."},
      {{"c", {}, std::vector<std::string>{"p4", "p5", "zz"}, "", false},
       "Aucune photo de ce cas ne peut partir : elles sont supprimées ou sans fichier d'origine."},
  };
  for (const auto& c : cases) {
    auto f = build_envoi_rows(s, c.sel);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.message);
  }
  // Set last, because from here on each row read fails. The source's message must reach the caller
  // unchanged.
  s.failure = "disk I/O error";
  EXPECT_EQ(build_envoi_rows(s, {"case1", {}, {}, "", false}).error(), "disk I/O error");
}

TEST(EnvoiRows, StringListHelpers) {
  // Entries that are not strings are skipped. A string is itself parsed as JSON text, the form
  // stored in columns; text that does not parse, or null, gives an empty list and no error.
  EXPECT_EQ(string_list_from_json(json::parse(R"(["a",1,"b"])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(string_list_from_json(json(R"(["a"])")), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(string_list_from_json(json("x")).empty());
  EXPECT_TRUE(string_list_from_json(json()).empty());
  EXPECT_EQ(json_list_text({"a", "é"}), R"(["a","é"])");
}

}  // namespace
}  // namespace zv::sync_proto
