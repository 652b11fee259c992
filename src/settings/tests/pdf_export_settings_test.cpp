/*
 * Runs the PDF export settings against a real JSON file in a temporary configuration folder. The
 * tests go from a missing file, through an exact round trip and a table of accepted and rejected
 * texts, to reads and writes that the system refuses. They compare the returned record or error
 * text with the bytes on disk and with the number of captured "saved" log lines. The base fixture
 * builds a fresh folder for each test, so no test relies on what another one stored.
 */
#include "zelvio/settings/pdf_export_settings.h"

#include <signal.h>
#include <sys/resource.h>

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

// Target, level and message in the form the log capture keeps them. The tests count this line to
// tell a completed save (1) from a failed one (0).
constexpr const char* kSaved =
    "[zelvio_lib::settings::pdf_export_settings][INFO] "
    "[PdfExportSettings] Configuration sauvegardée";

class PdfExportSettingsTest : public test_env::SettingsEnv {
 protected:
  // Valid only after SetUp has run, because the base fixture fills in the folder there.
  fs::path file() const { return config / "pdf_export_settings.json"; }
};

// Makes every write to a regular file fail (even for root), as a full disk would.
class NoRoomForFiles {
 public:
  // The limit applies to the whole process, so keep the object in a narrow scope: other code that
  // writes to a regular file meanwhile fails too.
  NoRoomForFiles() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignoring it first
    // turns the event into an ordinary write error, EFBIG (27).
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 0. The hard limit stays, since an unprivileged process could
    // not raise it again in the destructor.
    rlimit none{0, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  // Undone in reverse order: the limit goes up before the old signal handler returns, so the
  // default action is never active while the limit is still 0.
  ~NoRoomForFiles() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

// Each value is one that a careless round trip would alter: a trailing space, accented letters, an
// empty name, a palette entry that is no colour, and inner quotes. logo_base64 stays unset so that
// the written file must show null for it.
PdfExportConfig sample() {
  PdfExportConfig c;
  c.cabinet_name = "Cabinet Dupré ";
  c.practitioner_name = "Dr Émile Martin";
  c.last_patient_name = "";
  c.logo_path = "logo.png";
  c.logo_cover_base64 = "iVBORw0K";
  c.color_palette = {"#112233", "not a colour"};
  c.title_template = "Bilan \"initial\"";
  return c;
}

TEST_F(PdfExportSettingsTest, NoFileGivesTheDefaultsAndCreatesNothing) {
  auto r = get_pdf_export_config();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, PdfExportConfig{});
  EXPECT_EQ(r->title_template, "Compte-rendu de traitement");
  // An absent logo is an unset optional, not an empty string.
  EXPECT_FALSE(r->logo_path || r->logo_base64 || r->logo_cover_base64);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(PdfExportSettingsTest, UpdateWritesTheRecordInFieldOrderAndReadsItBack) {
  auto r = update_pdf_export_config(sample());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, sample());
  // Comparing the whole text fixes the key order, the two-space indent, null for an unset logo,
  // unescaped accents and the lack of a final newline.
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"cabinetName\": \"Cabinet Dupré \",\n"
            "  \"practitionerName\": \"Dr Émile Martin\",\n"
            "  \"lastPatientName\": \"\",\n"
            "  \"logoPath\": \"logo.png\",\n"
            "  \"logoBase64\": null,\n"
            "  \"logoCoverBase64\": \"iVBORw0K\",\n"
            "  \"colorPalette\": [\n"
            "    \"#112233\",\n"
            "    \"not a colour\"\n"
            "  ],\n"
            "  \"titleTemplate\": \"Bilan \\\"initial\\\"\"\n"
            "}");
  EXPECT_EQ(logs.count(kSaved), 1);
  auto back = get_pdf_export_config();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());

  // An empty palette is written as [] on one line, while a filled one takes a line per entry.
  ASSERT_TRUE(update_pdf_export_config(PdfExportConfig{}));
  EXPECT_NE(read_text(file()).find("\"colorPalette\": [],\n"), std::string::npos);
}

TEST_F(PdfExportSettingsTest, ReadsTheFileByTheStrictRules) {
  // Holds the required keys but no closing brace, so that each case can append more keys or end
  // the object itself.
  const std::string full =
      "{\"cabinetName\":\"C\",\"practitionerName\":\"P\",\"lastPatientName\":\"L\","
      "\"colorPalette\":[\"#fff\"],\"titleTemplate\":\"T\"";
  struct Case {
    std::string text;
    const char* error;  // nullptr: read succeeds
  };
  // Expected errors that stop after the colon check only which stage failed. In the last case 0xC3
  // opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the text is refused as a
  // read error before any parsing.
  const Case cases[] = {
      {full + "}", nullptr},  // the three logo keys missing
      {full + ",\"logoPath\":null,\"extra\":{\"x\":1}}\n ", nullptr},
      {"{\"cabinetName\":\"C\",\"practitionerName\":\"P\",\"lastPatientName\":\"L\","
       "\"colorPalette\":[]}",
       "Erreur parsing config: missing field `titleTemplate`"},
      {"{\"cabinetName\":\"C\",\"practitionerName\":\"P\",\"lastPatientName\":\"L\","
       "\"colorPalette\":[5],\"titleTemplate\":\"T\"}",
       "Erreur parsing config: invalid type: integer `5`, expected a string"},
      {full + ",\"cabinetName\":\"D\"}", "Erreur parsing config: duplicate field `cabinetName`"},
      {full + ",\"logoPath\":7}",
       "Erreur parsing config: invalid type: integer `7`, expected a string"},
      {"[]", "Erreur parsing config: invalid type: sequence, expected struct PdfExportConfig"},
      {full + "} {}", "Erreur parsing config: "},
      {"", "Erreur parsing config: "},
      {full + ",\"x\":\"\xc3\x28\"}", "Erreur lecture config: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(), c.text);
    auto r = get_pdf_export_config();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->cabinet_name, "C");
      EXPECT_EQ(r->color_palette, std::vector<std::string>{"#fff"});
      EXPECT_FALSE(r->logo_path);
    } else {
      ASSERT_FALSE(r);
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
    EXPECT_EQ(read_text(file()), c.text) << "a damaged file is never replaced by reading";
  }
}

// An unknown key does not stop the read, but the record has no field to carry it, so writing the
// record back drops it.
TEST_F(PdfExportSettingsTest, UnknownKeysAreGoneAfterTheNextUpdate) {
  write_text(file(),
             "{\"cabinetName\":\"C\",\"practitionerName\":\"P\",\"lastPatientName\":\"L\","
             "\"colorPalette\":[],\"titleTemplate\":\"T\",\"legacy\":true}");
  auto r = get_pdf_export_config();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(update_pdf_export_config(*r));
  EXPECT_EQ(read_text(file()).find("legacy"), std::string::npos);
}

TEST_F(PdfExportSettingsTest, FailuresCarryTheCauseAndLogNothing) {
  fs::create_directories(file());  // a folder where the file should be
  auto r = get_pdf_export_config();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur lecture config: Is a directory (os error 21)");
  // The folder has to go, or the check below that no file exists would fail whatever the write
  // did.
  fs::remove(file());

  {
    NoRoomForFiles full_disk;
    auto w = update_pdf_export_config(sample());
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Erreur écriture config: File too large (os error 27)");
  }
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(logs.count(kSaved), 0);
  // The folder itself exists here, created above as the parent of file(); iterating over a missing
  // one would throw.
  EXPECT_EQ(std::distance(fs::directory_iterator(config), fs::directory_iterator()), 0)
      << "no temporary file is left behind";

  // No usable configuration folder: its message comes through unchanged.
  write_text(root / "not-a-folder", "x");
  // A regular file cannot hold subfolders, so creating the configuration folder below it fails
  // even for root. SetUp points the variable back for the next test.
  setenv("ProgramData", (root / "not-a-folder").c_str(), 1);
  auto g = get_pdf_export_config();
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().rfind("Erreur création dossier config: ", 0), 0u) << g.error();
  EXPECT_FALSE(update_pdf_export_config(sample()));
}

}  // namespace
}  // namespace zv::settings
