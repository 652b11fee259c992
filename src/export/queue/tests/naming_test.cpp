/*
 * Tests how folder and file names of an export are made from templates, patient data and counters.
 * Most tests are tables of inputs with the exact name expected, including names with separators,
 * dots and control characters that must not lead out of the export folder. The fixture gives one
 * ordinary photo and one whose patient and session are awkward, and fixes the time zone so that
 * the expected dates hold on every machine. The last test looks for free names on a real disk.
 */
#include "zelvio/export/queue/naming.h"

#include <stdlib.h>
#include <time.h>

#include "export_fixture.h"
#include "zelvio/catalog/store/recovery.h"

namespace zv::export_queue::testing {
namespace {

class Naming : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    setenv("TZ", "UTC", 1);
    // Makes the C library take over the new TZ for local times.
    tzset();
    patient("pa", "Anne", "Martin");
    session("s1", "pa");
    photo("ph", "s1");
    // Both separators in the first name, ".." as the last name and a NULL session title: each
    // needs its own replacement below.
    patient("pb", "a/b\\c", "..");
    session("s2", "pb", sql::Value());
    photo("hostile", "s2");
  }
  // tm counts years from 1900 and months from 0. timegm reads the fields as UTC, which matches the
  // TZ set above. The default time of day is 14:05:09.
  static SysTime at(int y, int mo, int d, int h = 14, int mi = 5, int s = 9) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
};

TEST_F(Naming, FolderVariables) {
  const SysTime march5 = at(2026, 3, 5);
  struct Case {
    const char* photo;
    const char* tmpl;
    const char* recipe;
    const char* expect;
  };
  // Single braces and unknown variables stay as written. Separators inside a value become "_", so
  // a value cannot add a folder level. A ".." within a longer name is kept, but a recipe that is
  // just ".." becomes "_", since it would otherwise name the parent folder. The missing photo
  // gives "inconnu" and "session", the latter also standing in for a NULL title.
  const std::vector<Case> cases = {
      {"ph", "/out/{date}", "R", "/out/{date}"},
      {"ph", "/out/{{date}}/{{month}}/{{year}}", "R", "/out/05-03-2026/03/2026"},
      {"ph", "/out/{{patient_name}}/{{session}}", "R", "/out/Anne Martin/Séance"},
      {"hostile", "/out/{{patient_name}}/{{session}}", "R", "/out/a_b_c ../session"},
      {"missing", "/out/{{patient_name}}-{{session}}", "R", "/out/inconnu-session"},
      {"ph", "/out/{{recipe}}/{{tag}}{{counter}}", "../x", "/out/.._x/{{tag}}{{counter}}"},
      {"ph", "/out/{{recipe}}", "a/b", "/out/a_b"},
      {"ph", "/out/{{recipe}}", "..", "/out/_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_export_folder_variables(c.photo, c.tmpl, c.recipe, db_path(), march5),
              c.expect)
        << c.tmpl;
  // Date variables alone never open the database (here: a file that does not exist).
  const fs::path nowhere = dir / "nowhere" / "catalog.db";
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resolve_export_folder_variables("ph", "{{date}}", "R", nowhere, march5), "05-03-2026");
  // A failed opening prints a message, as the next check shows, so empty output means that no
  // opening was tried.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(resolve_export_folder_variables("ph", "{{session}}", "R", nowhere, march5), "session");
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      "[ExportQueue] Erreur résolution variables pour photo ph: unable to open database file\n");
  // The failed opening must not have created the file either.
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST(PatientName, FromItsTwoParts) {
  EXPECT_EQ(catalog::format_patient_name("Anne", "Martin"), "Anne Martin");
  // An empty first name counts as present and keeps the space; a missing one drops it.
  EXPECT_EQ(catalog::format_patient_name("", "Martin"), " Martin");
  EXPECT_EQ(catalog::format_patient_name(std::nullopt, "Martin"), "Martin");
  EXPECT_EQ(catalog::format_patient_name(std::nullopt, std::nullopt), "inconnu");
}

TEST_F(Naming, FileNameVariables) {
  const SysTime t = at(2025, 3, 7);
  struct Case {
    const char* photo;
    const char* tmpl;
    const char* recipe;
    std::uint32_t counter;
    const char* expect;
  };
  // The date runs year first here, unlike in folder names. The counter is padded to three digits
  // and not cut, so 1234 stays whole. A photo named "{{counter}}" gives 007, so the counter is
  // filled in after the original name. The control character in "a/b\c" becomes "_" as well, which
  // with the template's own "_" makes the double one in the result.
  const std::vector<Case> cases = {
      {"IMG_0001.CR3", "{{original_name}}", "R", 1, "IMG_0001.CR3"},
      {"a.jpg", "{{date}}_{{counter}}", "R", 3, "2025-03-07_003"},
      {"a.jpg", "{{time}}-{{counter}}", "R", 1234, "14-05-09-1234"},
      {"../x", "{{original_name}}", "R", 1, ".._x"},
      {"a/b\\c\x01", "{{original_name}}_{{recipe}}", "Web/HD", 1, "a_b_c__Web_HD"},
      {"{{counter}}", "{{original_name}}", "R", 7, "007"},
      {"a.jpg", "{{tag}} {{unknown}}", "R", 1, "{{tag}} {{unknown}}"},
      // The template's own text never leaves the folder either.
      {"a.jpg", "../../zvA", "R", 1, ".._.._zvA"},
      {"a.jpg", "/tmp/zvB", "R", 1, "_tmp_zvB"},
      {"a.jpg", "{{original_name}}/../../zvC", "R", 1, "a.jpg_.._.._zvC"},
      {"a.jpg", "x\\y\n", "R", 1, "x_y_"},
      {"a.jpg", "", "R", 1, "_"},
      {"a.jpg", ".", "R", 1, "_"},
      {"a.jpg", "..", "R", 1, "_"},
      {"..", "{{original_name}}", "R", 1, "_"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(render_export_file_name(c.photo, c.tmpl, c.recipe, c.counter, t), c.expect) << c.tmpl;
}

TEST(ExportFilePath, OnlyAPlainNameInsideTheFolder) {
  EXPECT_EQ(export_file_path("/out", "a.jpg").value(), fs::path("/out/a.jpg"));
  // More than two dots are an ordinary name; just "." and ".." are special.
  EXPECT_EQ(export_file_path("/out", "...jpg").value(), fs::path("/out/...jpg"));
  for (const char* bad : {"", ".", "..", "../a.jpg", "/etc/a.jpg", "b/a.jpg", "a/"})
    EXPECT_EQ(export_file_path("/out", bad).error(),
              std::string("Nom de fichier hors du dossier d'export : ") + bad)
        << bad;
}

TEST(SanitizePathComponent, OneComponentNeverEmpty) {
  // Runs of replaced characters shrink to one "_" and the ends are trimmed, so " : " between two
  // words gives a single "_". When nothing is left, as with "***" or a lone no-break space, the
  // result is "inconnu". A ".." passes unchanged.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  Dupont : Jean  ", "Dupont_Jean"},
      {"a__b", "a_b"},
      {"***", "inconnu"},
      {"Élodie.ok", "Élodie.ok"},
      {"a/b\\c|d?e", "a_b_c_d_e"},
      {"_x_", "x"},
      {"\u00a0", "inconnu"},
      {"..", ".."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_path_component(in), out) << in;
}

TEST_F(Naming, PatientFolderNameForPhoto) {
  // Last name first and joined with "_", the reverse of the {{patient_name}} variable, which gives
  // "Anne Martin".
  EXPECT_EQ(patient_folder_name_for_photo("ph", db_path()), "Martin_Anne");
  EXPECT_EQ(patient_folder_name_for_photo("hostile", db_path()), ".._a_b_c");
  EXPECT_EQ(patient_folder_name_for_photo("missing", db_path()), "inconnu");
  // A database that cannot be opened gives the same name as an unknown photo.
  EXPECT_EQ(patient_folder_name_for_photo("ph", dir / "none.db"), "inconnu");
}

TEST_F(Naming, FreeNames) {
  const fs::path out = dir / "out";
  // The folder itself does not exist yet, which counts as free.
  EXPECT_EQ(find_free_export_path(out / "photo.jpg"), out / "photo.jpg");
  write_file(out / "photo.jpg", "a");
  write_file(out / "photo (1).jpg", "b");
  EXPECT_EQ(find_free_export_path(out / "photo.jpg"), out / "photo (2).jpg");
  write_file(out / "archive.tar.gz", "c");
  // The number goes before the last extension alone, so ".tar" stays with the stem.
  EXPECT_EQ(find_free_export_path(out / "archive.tar.gz"), out / "archive.tar (1).gz");
  fs::create_directories(out / "notes");
  // A folder takes a name just as a file does.
  EXPECT_EQ(find_free_export_path(out / "notes"), out / "notes (1)");
}

}  // namespace
}  // namespace zv::export_queue::testing
