/*
 * Runs the profile picture operations against a seeded catalog and media folder, then reads both
 * back, because a picture lives as a file and as columns that must agree. The fixture gives two
 * patients a session and a photo each, so a test can tell a patient's own photo from someone
 * else's. Saving comes first in most flows: it writes the file, its hash and its source photo,
 * which removal, backfill and the resend check then work on. Refused input must leave neither
 * files nor column values behind.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "patient_fixture.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/core/hashing/hashing.h"

namespace zv::catalog::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The explicit lengths matter: built from a bare char pointer, this view would stop at the first
// NUL, after 4 of its 11 bytes. Saving accepts these short headers, so its content check cannot
// depend on a fully decodable image.
const Bytes kJpeg = bytes(std::string_view("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
const Bytes kPng = bytes(std::string_view("\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\1", 20));
const Bytes kWebp = bytes(std::string_view("RIFF\x1A\0\0\0WEBPVP8L\x0D\0\0\0", 20));

class ProfilePicture : public PatientsTest {
 protected:
  // The base setup runs first, then rows go in parent before child: patients, their sessions, then
  // the photos of those sessions.
  void SetUp() override {
    PatientsTest::SetUp();
    patient("p1", "Nom", "Prenom");
    patient("p2", "Autre", "Patient");
    session("s1", "p1");
    session("s2", "p2");
    photo("own", "s1", std::string("media/patients/p1/sessions/s1/proxy/IMG_1.jpg"),
          std::string("media/patients/p1/sessions/s1/raw/IMG_1.CR3"));
    photo("foreign", "s2");
  }
  fs::path profil(const std::string& pid = "p1") { return media() / "patients" / pid / "profil"; }
  // With the error code overload, a missing folder gives an empty list instead of an exception.
  // Directory order is unspecified, hence the sort before comparing.
  std::vector<std::string> files(const std::string& pid = "p1") {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(profil(pid), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string source() {
    return text("SELECT profil_source_photo_id FROM patients WHERE id = 'p1'").value_or("NULL");
  }
};

TEST_F(ProfilePicture, SavingKeepsOnePictureAndRecordsItsHashAndSource) {
  // The listing after the second save expects this file and the old profile.jpg to be gone but
  // notes.txt to remain, so clearing goes by the name's start and not by a picture extension.
  write_file(profil() / "profile.jpeg.bak", "unrelated");  // begins with "profile." too
  write_file(profil() / "notes.txt", "kept");
  // The source id is padded on purpose: " own " must be stored as "own".
  ASSERT_EQ(
      patient_save_profile_picture(state, "p1", kJpeg, "jpg", std::string(" own ")).value_or(""),
      "profile.jpg");
  EXPECT_EQ(source(), "own");
  ASSERT_EQ(patient_save_profile_picture(state, "p1", kPng, "png", std::nullopt).value_or(""),
            "profile.png");
  EXPECT_EQ(files(), (std::vector<std::string>{"notes.txt", "profile.png"}));
  EXPECT_EQ(read_file(profil() / "profile.png"), std::string(kPng.begin(), kPng.end()));
  const std::string digest = hashing::blake3_hex(std::span<const std::uint8_t>(kPng));
  EXPECT_EQ(
      text("SELECT profil_picture || '|' || profil_picture_hash FROM patients WHERE id = 'p1'"),
      "profile.png|" + digest);
  EXPECT_EQ(text("SELECT file_hash FROM avatar_local_state WHERE patient_id = 'p1'"), digest);
  EXPECT_EQ(source(), "own");  // no source given keeps the recorded one

  // A blank source counts as none given, so the recorded one stays.
  ASSERT_TRUE(patient_save_profile_picture(state, "p1", kWebp, "webp", std::string("  ")));
  EXPECT_EQ(source(), "own");
  // The save itself still succeeds; only the link to the source photo is dropped.
  ASSERT_TRUE(patient_save_profile_picture(state, "p1", kWebp, "webp", std::string("foreign")));
  EXPECT_EQ(source(), "NULL");  // another patient's photo clears it
}

TEST_F(ProfilePicture, RefusesHostileIdsExtensionsAndContentBeforeWriting) {
  struct Case {
    std::string id;
    Bytes data;
    std::string ext;
    std::string error_start;
  };
  // Rows mostly spoil one part of a valid request. PNG bytes sent as "jpg" fail too, so the
  // content must match the extension, and "nobody" is a well-formed id that has no patient row.
  const Case cases[] = {
      {"../p1", kPng, "png", "Identifiant de patient invalide"},
      {"p1/../../..", kPng, "png", "Identifiant de patient invalide"},
      {"..", kPng, "png", "Identifiant de patient invalide"},
      {"p1", kPng, "html", "Format d'image de profil non pris en charge"},
      {"p1", kPng, "png/../../x", "Format d'image de profil non pris en charge"},
      {"p1", bytes("<html><script>alert(1)</script></html>"), "png", "Image de profil invalide"},
      {"p1", kPng, "jpg", "Image de profil invalide"},
      {"p1", Bytes{}, "jpg", "Image de profil invalide"},
      {"nobody", kPng, "png", "Patient introuvable"},
  };
  for (const auto& c : cases) {
    auto r = patient_save_profile_picture(state, c.id, c.data, c.ext, std::nullopt);
    ASSERT_FALSE(r) << c.id << " " << c.ext;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
  EXPECT_FALSE(fs::exists(media() / "patients" / "p1"));
  EXPECT_FALSE(fs::exists(media() / "patients" / "nobody"));
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(text("SELECT profil_picture FROM patients WHERE id = 'p1'"));
}

TEST_F(ProfilePicture, RemovingClearsTheColumnsAndKeepsTheFile) {
  // The extension is accepted in capitals and kept as given, which is why the file below is
  // profile.JPG.
  ASSERT_TRUE(patient_save_profile_picture(state, "p1", kJpeg, "JPG", std::string("own")));
  ASSERT_TRUE(patient_remove_profile_picture(state, "p1"));
  // The hash is emptied, not set to NULL: it has no COALESCE here, and one NULL operand would turn
  // the whole concatenation into NULL.
  EXPECT_EQ(text("SELECT COALESCE(profil_picture, 'NULL') || '|' || profil_picture_hash || '|' || "
                 "COALESCE(profil_source_photo_id, 'NULL') FROM patients WHERE id = 'p1'"),
            "NULL||NULL");
  EXPECT_EQ(files(), (std::vector<std::string>{"profile.JPG"}));
  EXPECT_TRUE(patient_remove_profile_picture(state, "nobody"));
}

TEST_F(ProfilePicture, BackfillMatchesPathsWhateverTheirCaseSlashesAndBlanks) {
  exec("UPDATE patients SET profil_picture = 'profile.jpg' WHERE id IN ('p1', 'p2')");
  photo("ref", "s1", std::string("media/patients/p1/sessions/s1/proxy/REF.jpg"));
  exec("UPDATE photos SET is_reference = 1 WHERE id = 'ref'");
  // This differs from the stored proxy path in letter case and separators, and it is absolute
  // where the stored one is relative.
  std::string hint = (root / "MEDIA/patients/P1/sessions/s1/proxy/img_1.JPG").string();
  for (char& c : hint)
    if (c == '/') c = '\\';
  const std::vector<ProfileSourceHint> hints = {
      {"p1", (root / "media/patients/p1/sessions/s1/proxy/REF.jpg").string()},  // a reference
      {"p1", "  " + hint + " "},
      {"p1", hint},  // no longer eligible
      {"p2", (root / "media/patients/p1/sessions/s1/proxy/IMG_1.jpg").string()},  // not p2's
  };
  auto n = patient_profile_source_backfill(state, hints);
  ASSERT_TRUE(n) << n.error();
  // Only the second hint counts. Once it has set p1's source, the third finds nothing left to
  // fill.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(source(), "own");
  EXPECT_FALSE(text("SELECT profil_source_photo_id FROM patients WHERE id = 'p2'"));

  // An original path matches too, once the picture's source is unknown again.
  exec("UPDATE patients SET profil_source_photo_id = NULL WHERE id = 'p1'");
  auto raw = patient_profile_source_backfill(
      state, {{"p1", (root / "media/patients/p1/sessions/s1/raw/img_1.cr3").string()}});
  EXPECT_EQ(raw.value_or(-1), 1);
}

TEST_F(ProfilePicture, AvatarCheckSelectsMissingOrChangedFilesOnly) {
  ASSERT_TRUE(patient_save_profile_picture(state, "p1", kPng, "png", std::nullopt));
  const std::string digest = hashing::blake3_hex(std::span<const std::uint8_t>(kPng));
  const fs::path file = profil() / "profile.png";
  EXPECT_EQ(avatar_to_resend(root, "p1", digest, std::string("profile.png")), std::nullopt);
  EXPECT_EQ(avatar_to_resend(root, "p1", std::string(64, '0'), std::string("profile.png")), file);
  // Without a name the check falls back to profile.jpg. That file does not exist, so its path is
  // returned even though the digest matches the PNG.
  EXPECT_EQ(avatar_to_resend(root, "p1", digest, std::nullopt), profil() / "profile.jpg");
  write_file(dir / "secret.txt", "not a picture");
  // Four steps up from profil lead out of the media folder, so no path is returned although the
  // hash differs.
  EXPECT_EQ(avatar_to_resend(root, "p1", "x", std::string("../../../../secret.txt")), std::nullopt);
  EXPECT_EQ(avatar_to_resend(root, "..", "x", std::string("profile.png")), std::nullopt);
}

}  // namespace
}  // namespace zv::catalog::testing
