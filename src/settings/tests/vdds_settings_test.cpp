/*
 * Pins down the reading and writing of the VDDS settings, with the file's exact text and the log
 * lines. The tests separate an absent file, which gives the plain defaults silently, from one that
 * exists but cannot be used, which also turns auto_send off and logs a warning. Updates are
 * checked through the returned record, the bytes on disk and a fresh read.
 */
#include "zelvio/settings/vdds_settings.h"

#include "settings_test_env.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

constexpr const char* kTarget = "[zelvio_lib::settings::vdds_settings]";

class VddsSettingsTest : public test_env::SettingsEnv {
 protected:
  fs::path file() const { return config / "vdds_settings.json"; }
  // Stops at the opening bracket, so a test can match any cause or append the one it expects.
  std::string warning() const {
    return std::string(kTarget) + "[WARN] [VddsSettings] " + file().string() + " illisible (";
  }
};

TEST_F(VddsSettingsTest, NoFileGivesTheDefaultsSilently) {
  EXPECT_EQ(get_vdds_settings(), VddsSettings{});
  VddsSettings d;
  EXPECT_TRUE(d.auto_send);
  EXPECT_EQ(d.auto_send_moment, AutoSendMoment::EachPhoto);
  EXPECT_TRUE(d.show_send_button);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(VddsSettingsTest, MissingKeysTakeTheirDefaults) {
  // null is accepted for this key and means no folder, the same as leaving it out.
  write_text(file(), R"({"autoSend": false, "scenarioMirrorDir": null})");
  VddsSettings expected;
  expected.auto_send = false;
  EXPECT_EQ(get_vdds_settings(), expected);

  auto s = VddsSettings::from_json(json::parse(R"({"autoSendMoment":"sessionExit"})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->auto_send_moment, AutoSendMoment::SessionExit);
  EXPECT_TRUE(s->show_send_button);
  EXPECT_TRUE(s->auto_send);
}

// A file that is there but cannot be used must not let photos leave automatically.
TEST_F(VddsSettingsTest, UnusableFileStopsAutomaticSending) {
  // "EachPhoto" is the spelling used in the log; the file's is "eachPhoto". The repeated autoSend
  // says true twice, yet the record must come back with false.
  const char* texts[] = {
      "not json at all",
      R"({"autoSendMoment": "EachPhoto"})",
      R"({"autoSend": true, "autoSend": true})",
      R"({"sendExcluded": "Dentix"})",
      "{\"scenarioMirrorDir\": \"\xc3\"}",  // not UTF-8
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    logs.clear();
    write_text(file(), text);
    VddsSettings expected;
    expected.auto_send = false;
    EXPECT_EQ(get_vdds_settings(), expected);
    EXPECT_EQ(logs.count(warning()), 1);
    EXPECT_EQ(read_text(file()), text);
  }
  fs::remove(file());
  fs::create_directories(file());
  logs.clear();
  EXPECT_FALSE(get_vdds_settings().auto_send);
  // The text and number are Linux's EISDIR, from reading a folder as if it were a file.
  EXPECT_EQ(logs.count(warning() + "Is a directory (os error 21)), défauts"), 1);
}

TEST_F(VddsSettingsTest, UpdateWritesTheFixedFormAndLogsTheSaveLine) {
  VddsSettings s;
  s.auto_send_moment = AutoSendMoment::CaptureEnd;
  s.resend_edited = true;
  // The blanks around the name must survive the round trip, as must those around the folder below;
  // only the log line shows the folder trimmed.
  s.send_excluded = {"Dentix", " orthoplan "};
  s.scenario_mirror_enabled = true;
  s.scenario_mirror_dir = "  /mnt/partage  ";
  auto r = update_vdds_settings(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, s);
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"autoSend\": true,\n"
            "  \"autoSendMoment\": \"captureEnd\",\n"
            "  \"resendEdited\": true,\n"
            "  \"showSendButton\": true,\n"
            "  \"sendExcluded\": [\n"
            "    \"Dentix\",\n"
            "    \" orthoplan \"\n"
            "  ],\n"
            "  \"scenarioMirrorEnabled\": true,\n"
            "  \"scenarioMirrorDir\": \"  /mnt/partage  \"\n"
            "}");
  EXPECT_EQ(get_vdds_settings(), s);
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "[INFO] [VddsSettings] envoi auto = true (CaptureEnd), renvoi des retouches "
                       "= true, bouton = true, exclus = 2, miroir du scénario = activé "
                       "(/mnt/partage)"),
            1);

  s = VddsSettings{};
  s.scenario_mirror_enabled = true;
  // A folder made of blanks is stored as it is but logged as "aucun dossier".
  s.scenario_mirror_dir = "   ";
  ASSERT_TRUE(update_vdds_settings(s));
  EXPECT_NE(read_text(file()).find("\"sendExcluded\": [],"), std::string::npos);
  EXPECT_EQ(get_vdds_settings().scenario_mirror_dir, "   ");
  EXPECT_EQ(logs.count("exclus = 0, miroir du scénario = activé (aucun dossier)"), 1);

  // The file has to go first: create_directories cannot put a folder where a file stands.
  fs::remove(file());
  fs::create_directories(file());
  auto w = update_vdds_settings(s);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("Erreur écriture " + file().string() + ": ", 0), 0u) << w.error();
}

}  // namespace
}  // namespace zv::settings
