/*
 * Tests the package format from both ends: writing a zip of manifest, rows and originals, then
 * opening it, checking its rows and extracting originals. The fixture gives each test its own
 * folder and gathers the originals, rows and progress calls that its write method passes to or
 * receives from write_envoi_file. Unsound packages are made by hand with make_zip, or by spoiling
 * rows already read back. Refusals are checked by their text, on which the pickup code also relies
 * to tell errors apart.
 */
#include "zelvio/envoi/paquet.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <set>

#include "zelvio/core/hashing/hashing.h"
#include "zelvio/envoi/lecture.h"

namespace zv::envoi {
namespace {

using sync_proto::FichierEnvoi;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// An archive with exactly these members, stored unless `deflate` names one.
void make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& members,
              const std::string& deflate = "") {
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_TRUE(za);
  for (const auto& [name, bytes] : members) {
    // The last argument of zip_source_buffer hands the buffer to libzip, which frees it, so it has
    // to come from malloc. The extra byte keeps the allocation non-empty for an empty member.
    auto* buf = static_cast<char*>(std::malloc(bytes.size() + 1));
    std::memcpy(buf, bytes.data(), bytes.size());
    zip_source_t* s = zip_source_buffer(za, buf, bytes.size(), 1);
    const auto i = zip_file_add(za, name.c_str(), s, 0);
    ASSERT_GE(i, 0);
    // Set for each member, since libzip's default method may deflate and open_envoi_file refuses
    // deflated members.
    zip_set_file_compression(za, i, name == deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// State for one test. manifeste and content describe the same case and must agree, since the row
// checks compare the manifest's case id with the clinical case row.
class Paquet : public ::testing::Test {
 protected:
  fs::path dir;
  std::map<std::string, fs::path> originals;
  EnvoiContent content;
  Manifeste manifeste;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;

  // Process id and test name make the folder unique, so tests running in parallel don't delete
  // each other's files; a folder left by a crashed run is removed first.
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("zv-paquet-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    manifeste.casId = "case1";
    manifeste.titre = "Titre";
    manifeste.appli = "1.0.0";
    manifeste.creeLe = "2026-01-01T00:00:00+00:00";
    content.case_id = "case1";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Puts the bytes on disk and lists them in content.files under their digest. A test can later
  // overwrite the file behind that digest to imitate a changed original.
  std::string add_original(const std::string& bytes) {
    const std::string h = hashing::blake3_hex(bytes);
    originals[h] = dir / ("orig-" + std::to_string(originals.size()));
    spit(originals[h], bytes);
    content.files.push_back({h, static_cast<std::int64_t>(bytes.size())});
    return h;
  }
  // The row's id and updated_at are taken from its own content, before the content is moved away,
  // so the two agree until a test spoils them. A missing field gives an empty string.
  void add_row(const std::string& table, json contenu) {
    LigneEnvoi l;
    l.table = table;
    l.id = contenu.value("id", "");
    l.updated_at = contenu.value("updated_at", "");
    l.contenu = std::move(contenu);
    content.rows.push_back(std::move(l));
  }
  // Looks originals up in the fixture's map, where an unknown digest gives nullopt. With go_on
  // false the first progress call already asks to stop.
  Result<std::uint64_t> write(const fs::path& target, bool go_on = true) {
    return write_envoi_file(
        target, manifeste, content,
        [&](const std::string& e) -> std::optional<fs::path> {
          auto it = originals.find(e);
          if (it == originals.end()) return std::nullopt;
          return it->second;
        },
        [&, go_on](std::uint64_t f, std::uint64_t t) {
          calls.emplace_back(f, t);
          return go_on;
        });
  }
  // A sound one-photo package whose rows the test may then spoil.
  std::string sound_case() {
    // The rows form one chain: event ev belongs to photo ph, ph to session se, and se to patient
    // pa. The photo names its original by digest, and the case row bears the manifest's id.
    const std::string h = add_original("abc");
    add_row("patients", {{"id", "pa"}, {"updated_at", "u"}});
    add_row("sessions", {{"id", "se"}, {"patient_id", "pa"}});
    add_row("photos", {{"id", "ph"},
                       {"session_id", "se"},
                       {"raw_content_hash", h},
                       {"original_filename", " IMG.CR3 "},
                       {"orientation", 6}});
    add_row("photo_edit_events", {{"id", "ev"}, {"photo_id", "ph"}});
    add_row("clinical_cases", {{"id", "case1"}});
    return h;
  }
};

TEST_F(Paquet, WritesMembersInOrderAndReadsBack) {
  const std::string h1 = add_original("a");
  const std::string h3 = add_original("bcd");
  add_row("clinical_cases", {{"id", "case1"}, {"b", 1}, {"a", 2}});
  const fs::path target = dir / "cas.zelvio";
  auto size = write(target);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, fs::file_size(target));
  EXPECT_FALSE(fs::exists(dir / "cas.zelvio.partiel"));
  // The originals hold 1 and 3 bytes, so the total is 4: one call comes before any copying, then
  // one after each original.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 4}, {1, 4}, {4, 4}}));

  int err = 0;
  zip_t* za = zip_open(target.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  ASSERT_TRUE(za);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    names.push_back(st.name);
    EXPECT_EQ(st.comp_method, ZIP_CM_STORE) << st.name;
  }
  zip_close(za);
  EXPECT_EQ(names, (std::vector<std::string>{"envoi.json", "lignes.jsonl", "originaux/" + h1,
                                             "originaux/" + h3}));

  auto pkg = open_envoi_file(target);
  ASSERT_TRUE(pkg) << pkg.error();
  EXPECT_EQ(pkg->manifeste.to_json(), manifeste.to_json());
  auto rows = read_envoi_rows(*pkg);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // Keys inside contenu come out sorted, though the row was given as id, b, a; the missing
  // updated_at becomes an empty string.
  EXPECT_EQ(
      rows->at(0).to_line(),
      R"({"table":"clinical_cases","id":"case1","updated_at":"","contenu":{"a":2,"b":1,"id":"case1"}})");
  ASSERT_TRUE(extract_original(*pkg, h3, dir / "out"));
  EXPECT_EQ(slurp(dir / "out"), "bcd");
}

// Originals of several 1 MiB pieces: each piece hashed once and in order, on both sides, and
// a change deep inside one caught when the write reaches its end.
TEST_F(Paquet, OriginalsOfSeveralPiecesGoThroughWhole) {
  // 2.5 MiB plus 7 bytes is 2621447: two whole pieces and a shorter third. With the one-byte
  // original the total is 2621448, so the calls run 0, 1048576, 2097152, 2621447, 2621448.
  std::string big(std::size_t(2.5 * 1024 * 1024) + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 11));
  const std::string h = add_original(big);
  const std::string small = add_original("z");
  const fs::path target = dir / "cas.zelvio";
  ASSERT_TRUE(write(target));
  const std::uint64_t total = big.size() + 1, piece = 1024 * 1024;
  EXPECT_EQ(
      calls,
      (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
          {0, total}, {piece, total}, {2 * piece, total}, {big.size(), total}, {total, total}}));
  auto pkg = open_envoi_file(target);
  ASSERT_TRUE(pkg) << pkg.error();
  ASSERT_TRUE(extract_original(*pkg, h, dir / "out"));
  EXPECT_TRUE(slurp(dir / "out") == big);
  // Goes to the same path as the larger original, so this also shows that extraction leaves no
  // tail of the old content.
  ASSERT_TRUE(extract_original(*pkg, small, dir / "out"));
  EXPECT_EQ(slurp(dir / "out"), "z");

  // One bit in the second piece changes and the size doesn't, so only the digest can tell.
  big[piece + 12345] ^= 1;
  spit(originals[h], big);
  EXPECT_EQ(write(dir / "x.zelvio").error(),
            "Un fichier d'origine du cas a été modifié sur le disque depuis son import : il ne "
            "correspond plus à son empreinte.");
  EXPECT_FALSE(fs::exists(dir / "x.zelvio.partiel"));
  EXPECT_FALSE(fs::exists(dir / "x.zelvio"));
}

// What a killed build leaves goes with the next build in the folder, and with nothing else:
// not another file, not a pickup's resumable download, not while a build runs there.
TEST_F(Paquet, AKilledBuildsLeftoversGoWithTheNextBuildInTheFolder) {
  // Names that must go: the plain temporary name, and one with a suffix of six letters or digits,
  // whatever the package is called.
  const std::vector<std::string> left = {"cas.zelvio.partiel", "cas.zelvio.partiel.Ab12cZ",
                                         "autre.zelvio.partiel"};
  // Near misses that must stay: a finished package, a suffix of five characters, one with a dash,
  // one with more text after it, another file type, and a pickup's partial download, whose name
  // has no ".zelvio".
  const std::vector<std::string> kept = {
      "cas.zelvio", "cas.zelvio.partiel.Ab12c",        "cas.zelvio.partiel.Ab1-cZ",
      "photo.jpg",  std::string(64, 'a') + ".partiel", "cas.zelvio.partiel.Ab12cZ.x"};
  auto plant = [&] {
    for (const auto& n : left) spit(dir / n, "x");
    for (const auto& n : kept) spit(dir / n, "x");
    fs::create_directory(dir / "dossier.zelvio.partiel");
  };
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  plant();
  const auto before = names();
  {
    // Another build holds the folder: nothing is touched.
    const int other = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // flock ties the lock to the open file description, so this separate open counts as another
    // holder even inside the same process. A shared lock is enough to block the sweep; closing the
    // descriptor releases it.
    ASSERT_EQ(::flock(other, LOCK_SH), 0);
    EXPECT_EQ(remove_abandoned_package_builds(dir), 0u);
    EXPECT_EQ(names(), before);
    ::close(other);
  }
  EXPECT_EQ(remove_abandoned_package_builds(dir), left.size());
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("dossier.zelvio.partiel");
  EXPECT_EQ(names(), expected);

  // A build of another package into the folder sweeps the same way.
  for (const auto& n : left) spit(dir / n, "x");
  ASSERT_TRUE(write(dir / "neuf.zelvio"));
  expected.insert("neuf.zelvio");
  EXPECT_EQ(names(), expected);
}

TEST_F(Paquet, NoOriginalsGiveTwoMembersAndOneEvent) {
  add_row("clinical_cases", {{"id", "case1"}});
  ASSERT_TRUE(write(dir / "a.zelvio"));
  // With nothing to copy there is still one call, with a total of 0.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  // UINT64_MAX stands for no percentage reported yet. A total of 0 counts as complete and gives
  // 100 instead of dividing by zero; repeating a value gives nullopt, so callers hear of it once.
  // 1 of 4 gives 25.
  std::uint64_t last = UINT64_MAX;
  EXPECT_EQ(next_percentage(0, 0, last), 100u);
  EXPECT_EQ(next_percentage(0, 0, last), std::nullopt);
  last = UINT64_MAX;
  EXPECT_EQ(next_percentage(0, 4, last), 0u);
  EXPECT_EQ(next_percentage(1, 4, last), 25u);
  EXPECT_EQ(next_percentage(4, 4, last), 100u);
}

TEST_F(Paquet, RefusalsLeaveNothingBehind) {
  const std::string good = add_original("xyz");
  std::string upper = good;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::vector<FichierEnvoi> files;
    std::string message;
  };
  // A digest must be 64 lower-case hexadecimal characters. The first four cases break this with
  // upper case, 63 characters, 65 characters and a final "g"; the last has the right form but
  // isn't in the originals map.
  const std::vector<Case> cases = {
      {{{upper, 3}}, "Empreinte de fichier invalide : " + upper},
      {{{good.substr(1), 3}}, "Empreinte de fichier invalide : " + good.substr(1)},
      {{{good + "0", 3}}, "Empreinte de fichier invalide : " + good + "0"},
      {{{std::string(63, 'a') + "g", 3}},
       "Empreinte de fichier invalide : " + std::string(63, 'a') + "g"},
      {{{good, 3}, {std::string(64, 'c'), 1}},
       "Un fichier d'origine du cas est introuvable sur ce poste."},
  };
  // Each case writes to the same path and expects neither the package nor its temporary file to
  // remain, so the next one starts from the same state.
  for (const auto& c : cases) {
    content.files = c.files;
    auto r = write(dir / "x.zelvio");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_FALSE(fs::exists(dir / "x.zelvio.partiel"));
    EXPECT_FALSE(fs::exists(dir / "x.zelvio"));
  }
  // Cancelled after the rows, before any original is opened.
  content.files = {{good, 3}};
  calls.clear();
  EXPECT_EQ(write(dir / "x.zelvio", false).error(), "Envoi annulé.");
  // The single call is the first one, (0, 3): its answer stops the write before the original is
  // copied.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "x.zelvio.partiel"));
  // The original changed since it was hashed.
  spit(originals[good], "xyZ");
  EXPECT_EQ(write(dir / "x.zelvio").error(),
            "Un fichier d'origine du cas a été modifié sur le disque depuis son import : il ne "
            "correspond plus à son empreinte.");
  EXPECT_FALSE(fs::exists(dir / "x.zelvio.partiel"));
  // An empty original is fine when named by the digest of nothing.
  content.files = {};
  add_original("");
  ASSERT_TRUE(write(dir / "x.zelvio"));
  // A folder in the way keeps the finished temporary file.
  fs::create_directories(dir / "d.zelvio");
  auto r = write(dir / "d.zelvio");
  ASSERT_FALSE(r);
  // The system's own text follows the colon, so only the start is compared.
  EXPECT_EQ(r.error().rfind("Impossible de remplacer " + (dir / "d.zelvio").string() + " : ", 0),
            0u);
  EXPECT_TRUE(fs::exists(dir / "d.zelvio.partiel"));
}

TEST_F(Paquet, ChecksOfASoundPackage) {
  const std::string h = sound_case();
  ASSERT_TRUE(write(dir / "ok.zelvio"));
  auto pkg = open_envoi_file(dir / "ok.zelvio");
  ASSERT_TRUE(pkg);
  auto rows = read_envoi_rows(*pkg);
  ASSERT_TRUE(rows);
  auto originals_list = check_envoi_rows(pkg->manifeste, *rows, *pkg);
  ASSERT_TRUE(originals_list) << originals_list.error();
  ASSERT_EQ(originals_list->size(), 1u);
  EXPECT_EQ(originals_list->at(0).empreinte, h);
  // The spaces around " IMG.CR3 " in the row are trimmed.
  EXPECT_EQ(originals_list->at(0).original_filename, "IMG.CR3");
  EXPECT_EQ(originals_list->at(0).orientation, 6);
}

// Each case spoils a copy of the same sound rows, so a refusal can only come from that change.
TEST_F(Paquet, RowChecksRefuseUnsoundCases) {
  const std::string h = sound_case();
  ASSERT_TRUE(write(dir / "ok.zelvio"));
  auto pkg = open_envoi_file(dir / "ok.zelvio");
  ASSERT_TRUE(pkg);
  const auto sound = *read_envoi_rows(*pkg);
  struct Case {
    const char* what;
    std::function<void(std::vector<LigneEnvoi>&)> spoil;
    std::string message;
  };
  auto find = [](std::vector<LigneEnvoi>& rows, const char* table) -> LigneEnvoi& {
    for (auto& r : rows)
      if (r.table == table) return r;
    throw std::runtime_error("no row");
  };
  const std::string bad = kNotAnEnvoi;
  const std::vector<Case> cases = {
      {"foreign table", [&](auto& r) { find(r, "patients").table = "photo_adjustments_history"; },
       bad},
      {"contenu id differs", [&](auto& r) { find(r, "patients").contenu["id"] = "px"; }, bad},
      {"row id with a space", [&](auto& r) { find(r, "photos").id = "ph "; }, bad},
      {"contenu id a number", [&](auto& r) { find(r, "patients").contenu["id"] = 5; }, bad},
      {"session id ../../x",
       [&](auto& r) {
         // Row id and content id change together, so the case isn't refused for a mere mismatch
         // between the two.
         find(r, "sessions").id = "../../x";
         find(r, "sessions").contenu["id"] = "../../x";
       },
       bad},
      {"photo session ..", [&](auto& r) { find(r, "photos").contenu["session_id"] = ".."; }, bad},
      {"event on a foreign photo",
       [&](auto& r) { find(r, "photo_edit_events").contenu["photo_id"] = "other"; }, bad},
      {"updated_at of its own",
       [&](auto& r) { find(r, "patients").contenu["updated_at"] = "9999-12-31"; }, bad},
      {"case id differs",
       [&](auto& r) {
         // Consistent in itself, but no longer the case named by the manifest.
         find(r, "clinical_cases").id = "c2";
         find(r, "clinical_cases").contenu["id"] = "c2";
       },
       bad},
      {"two cases", [&](auto& r) { r.push_back(find(r, "clinical_cases")); }, bad},
      {"upper-case hash",
       [&](auto& r) {
         std::string u = h;
         for (auto& c : u) c = static_cast<char>(std::toupper(c));
         find(r, "photos").contenu["raw_content_hash"] = u;
       },
       bad},
      {"missing original",
       [&](auto& r) { find(r, "photos").contenu["raw_content_hash"] = std::string(64, 'e'); },
       kIncomplete},
  };
  for (const auto& c : cases) {
    auto rows = sound;
    c.spoil(rows);
    auto r = check_envoi_rows(pkg->manifeste, rows, *pkg);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.message) << c.what;
  }
  auto rows = sound;
  // Two oddities are tolerated: spaces around an id in the content are ignored, and an orientation
  // that isn't a whole number falls back to 1.
  find(rows, "patients").contenu["id"] = " pa ";
  find(rows, "photos").contenu["orientation"] = 6.5;
  auto ok = check_envoi_rows(pkg->manifeste, rows, *pkg);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->at(0).orientation, 1);
}

TEST_F(Paquet, OpeningAndRowReading) {
  const std::string m = manifeste.to_text();
  const std::string line = R"({"table":"t","id":"x","updated_at":"","contenu":{}})";
  // Rows separated by CRLF, with a line of blanks between them, must read as two rows.
  make_zip(dir / "crlf.zelvio",
           {{"envoi.json", m}, {"lignes.jsonl", line + "\r\n  \t\r\n" + line}});
  auto pkg = open_envoi_file(dir / "crlf.zelvio");
  ASSERT_TRUE(pkg) << pkg.error();
  EXPECT_EQ(read_envoi_rows(*pkg)->size(), 2u);

  spit(dir / "text.zelvio", "hello");
  make_zip(dir / "rows-only.zelvio", {{"lignes.jsonl", line}});
  make_zip(dir / "deflated.zelvio", {{"envoi.json", m}, {"lignes.jsonl", line}}, "lignes.jsonl");
  // The added spaces keep the manifest valid JSON; it is refused for its size, now above 1 MiB.
  make_zip(dir / "big.zelvio", {{"envoi.json", m + std::string(1024 * 1024, ' ')}});
  Manifeste two = manifeste;
  two.format = 2;
  make_zip(dir / "new.zelvio", {{"envoi.json", two.to_text()}});
  Manifeste far = manifeste;
  // Still fits in 32 bits. Opening accepts any such catalogue version, unlike a format above 1,
  // and the absence of lignes.jsonl only shows when the rows are read.
  far.catalogue = 4000000000u;
  make_zip(dir / "far.zelvio", {{"envoi.json", far.to_text()}});
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"text.zelvio", kNotAnEnvoi},     {"rows-only.zelvio", kNotAnEnvoi},
      {"deflated.zelvio", kNotAnEnvoi}, {"big.zelvio", kNotAnEnvoi},
      {"new.zelvio", kTooNew},
  };
  for (const auto& [name, message] : cases)
    EXPECT_EQ(open_envoi_file(dir / name).error(), message) << name;
  auto missing = open_envoi_file(dir / "none.zelvio");
  EXPECT_EQ(missing.error().rfind("Impossible d'ouvrir le fichier : No such file", 0), 0u)
      << missing.error();
  auto far_pkg = open_envoi_file(dir / "far.zelvio");
  ASSERT_TRUE(far_pkg);
  EXPECT_EQ(read_envoi_rows(*far_pkg).error(), kNotAnEnvoi);
}

TEST_F(Paquet, ExtractRefusesADamagedMember) {
  // The member bears the digest of "good" but holds "gooD", equal in length, so only hashing finds
  // the difference.
  const std::string h = hashing::blake3_hex(std::string("good"));
  make_zip(dir / "p.zelvio", {{"envoi.json", manifeste.to_text()}, {"originaux/" + h, "gooD"}});
  auto pkg = open_envoi_file(dir / "p.zelvio");
  ASSERT_TRUE(pkg);
  EXPECT_EQ(extract_original(*pkg, h, dir / "out").error(),
            "Un fichier de l'envoi est abîmé : son contenu ne correspond pas à son empreinte.");
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_EQ(extract_original(*pkg, std::string(64, 'f'), dir / "out").error(), kIncomplete);
  // The form of the digest is checked before the lookup: "../x" gives kNotAnEnvoi, while a
  // well-formed but absent digest gives kIncomplete.
  EXPECT_EQ(extract_original(*pkg, "../x", dir / "out").error(), kNotAnEnvoi);
  EXPECT_FALSE(fs::exists(dir / "out"));
}

}  // namespace
}  // namespace zv::envoi
