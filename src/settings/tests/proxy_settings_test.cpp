/*
 * Covers the proxy settings from screen detection to the stored JSON record. Detection takes a
 * size from an environment variable or from xrandr, the longer side picks a target size, and the
 * result becomes a recommended record. The first read and the start-up alignment store such a
 * record, while later reads return what is on disk. Error cases check that a damaged file is
 * reported and left as it was, and that refused values never reach the disk.
 */
#include "zelvio/settings/proxy_settings.h"

#include <sys/stat.h>

#include "settings_test_env.h"
#include "zelvio/host/builder.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

constexpr const char* kTarget = "[zelvio_lib::settings::proxy_settings]";

// Builds a record with a detected resolution of 1920x1080. Tests on the 2560x1440 screen rely on
// that difference to see whether the resolution was refreshed.
ProxyConfig record(ProxyPreset p, std::uint32_t size, std::uint8_t q, bool auto_detect = true,
                   ExportSourceMode src = ExportSourceMode::Auto) {
  ProxyConfig c;
  c.preset = p;
  c.proxy_max_size = size;
  c.proxy_quality = q;
  c.auto_detect = auto_detect;
  c.detected_screen_resolution = {1920, 1080};
  c.export_source = src;
  return c;
}

class ProxySettingsTest : public test_env::SettingsEnv {
 protected:
  // The base SetUp must come first, since it clears ZELVIO_SCREEN_SIZE and would undo the value
  // set here. Detection also needs the window labelled "main"; without it the size in the variable
  // is not used.
  void SetUp() override {
    SettingsEnv::SetUp();
    host::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(builder.app().windows().create(main));
    setenv("ZELVIO_SCREEN_SIZE", "2560x1440", 1);
  }
  fs::path file() const { return config / "proxy_settings.json"; }
  host::App app() const { return builder.app(); }
  host::Builder builder;
};

TEST(ProxyTargetSize, FollowsTheLongerSide) {
  struct Case {
    std::uint32_t w, h, target;
  };
  // Orientation does not matter: 1080x1920 gives the same 1920 as 1920x1080. A longer side of
  // exactly 2560 stays at 2560, one pixel more moves to 3840, and an unknown 0x0 gets the smallest
  // target.
  const Case cases[] = {{1920, 1080, 1920}, {1920, 1200, 1920}, {1080, 1920, 1920},
                        {2048, 1152, 2560}, {2560, 1600, 2560}, {1440, 2560, 2560},
                        {2561, 1080, 3840}, {3840, 2160, 3840}, {0, 0, 1920}};
  for (const auto& c : cases) EXPECT_EQ(proxy_target_size(c.w, c.h), c.target) << c.w << "x" << c.h;
}

TEST_F(ProxySettingsTest, NoFileReadsTheDefaultsAndWritesNothing) {
  auto r = read_proxy_settings();
  ASSERT_TRUE(r) << r.error();
  // The default record has automatic detection off, unlike the one built from a detected screen.
  EXPECT_EQ(*r, record(ProxyPreset::Performance, 1920, 75, false));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ProxySettingsTest, WritesTheFixedFormAndReadsItBack) {
  ProxyConfig c = recommended_proxy_config(2560, 1440);
  // Moves the export source off its default so that the round trip shows it is really stored.
  c.export_source = ExportSourceMode::Proxy;
  ASSERT_TRUE(write_proxy_settings(c));
  // Presets and export sources are written as lower-case words and the resolution as a two-element
  // array, width first.
  EXPECT_EQ(read_text(file()),
            "{\n"
            "  \"preset\": \"balanced\",\n"
            "  \"proxyMaxSize\": 2560,\n"
            "  \"proxyQuality\": 85,\n"
            "  \"autoDetect\": true,\n"
            "  \"detectedScreenResolution\": [\n"
            "    2560,\n"
            "    1440\n"
            "  ],\n"
            "  \"exportSource\": \"proxy\"\n"
            "}");
  auto back = read_proxy_settings();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
}

TEST_F(ProxySettingsTest, ReadingRules) {
  // The members come without braces, so a case can add keys after them and close the object
  // itself.
  const std::string base =
      R"("preset":"quality","proxyMaxSize":3000,"proxyQuality":90,"autoDetect":false,)"
      R"("detectedScreenResolution":[1,2])";
  struct Case {
    std::string text;
    const char* error;  // null: reads
  };
  // Each rejected row breaks one rule: 300 does not fit in 8 bits, the resolution must have
  // exactly two entries, and variant names are case-sensitive, so "Balanced" is unknown. Text
  // after the closing brace is refused as well, but there only the start of the message is
  // checked.
  const Case cases[] = {
      {"{" + base + "}", nullptr},  // no exportSource: "auto"
      {"{" + base + R"(,"exportSource":"proxy","x":[1]} )", nullptr},
      {R"({"preset":"quality","proxyMaxSize":3000,"autoDetect":false,"detectedScreenResolution":[1,2]})",
       "Erreur parsing config: missing field `proxyQuality`"},
      {R"({"preset":"quality","proxyMaxSize":3000,"proxyQuality":300,"autoDetect":false,"detectedScreenResolution":[1,2]})",
       "Erreur parsing config: invalid value: integer `300`, expected u8"},
      {R"({"preset":"quality","proxyMaxSize":3000,"proxyQuality":90,"autoDetect":false,"detectedScreenResolution":[1,2,3]})",
       "Erreur parsing config: invalid length 3, expected a tuple of size 2"},
      {"{" + base + R"(,"exportSource":"raw"})",
       "Erreur parsing config: unknown variant `raw`, expected `proxy` or `auto`"},
      {R"({"preset":"Balanced","proxyMaxSize":3000,"proxyQuality":90,"autoDetect":false,"detectedScreenResolution":[1,2]})",
       "Erreur parsing config: unknown variant `Balanced`, expected one of `performance`, "
       "`balanced`, `quality`, `custom`"},
      {"{" + base + R"(,"proxyMaxSize":1})",
       "Erreur parsing config: duplicate field `proxyMaxSize`"},
      {"{" + base + "}{}", "Erreur parsing config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(), c.text);
    auto r = read_proxy_settings();
    if (!c.error) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->preset, ProxyPreset::Quality);
      EXPECT_EQ(r->proxy_quality, 90);
      EXPECT_EQ(r->detected_screen_resolution, std::make_pair(1u, 2u));
      // Derives the expected source from the input. The search includes both quotes, so keys such
      // as "proxyMaxSize" do not match, and only the row that sets the value to "proxy" does.
      EXPECT_EQ(r->export_source, c.text.find("\"proxy\"") != std::string::npos
                                      ? ExportSourceMode::Proxy
                                      : ExportSourceMode::Auto);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    // The damage stays, and the start-up alignment reports it rather than replacing it.
    auto a = startup_align_proxy(app());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), r.error());
    EXPECT_EQ(get_proxy_config(app()).error(), r.error());
    EXPECT_EQ(read_text(file()), c.text);
  }
}

TEST_F(ProxySettingsTest, UnreadableFileIsAReadError) {
  // A folder in the file's place makes the read fail with EISDIR (21) and blocks the write too.
  // For the write only the prefix is checked, as the system's reason may depend on how the file is
  // replaced.
  fs::create_directories(file());
  auto r = read_proxy_settings();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Erreur lecture config: Is a directory (os error 21)");
  auto w = write_proxy_settings(ProxyConfig{});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("Erreur écriture config: ", 0), 0u) << w.error();
}

TEST_F(ProxySettingsTest, FirstGetDetectsTheScreenAndStoresTheRecord) {
  auto r = get_proxy_config(app());
  ASSERT_TRUE(r) << r.error();
  // The 2560x1440 screen set up by the fixture leads to the balanced preset at 2560 px and quality
  // 85.
  ProxyConfig expected = record(ProxyPreset::Balanced, 2560, 85);
  expected.detected_screen_resolution = {2560, 1440};
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(*read_proxy_settings(), expected);
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "[INFO] [ProxySettings] Première initialisation - détection automatique"),
            1);
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "[INFO] Détection écran: 2560x1440, proxy recommandé: 2560px"),
            1);
  // Later calls only read.
  logs.clear();
  // The record now exists, so this call must neither detect again nor log anything.
  ASSERT_TRUE(get_proxy_config(app()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ProxySettingsTest, StartupAlignmentRules) {
  struct Case {
    const char* name;
    // Empty means that no file exists before the alignment runs.
    std::optional<ProxyConfig> stored;
    ProxyConfig expected;
    const char* line;  // the line it logs, or null
  };
  // Stored rows carry 1920x1080, so expecting 2560x1440 shows that the resolution is refreshed in
  // every row, including the custom one.
  auto screen = [](ProxyConfig c) {
    c.detected_screen_resolution = {2560, 1440};
    return c;
  };
  // A custom preset keeps its size and quality; the other presets become balanced with the values
  // for the screen. autoDetect and the export source survive either way. The "quality preset" row
  // logs although 2560px Q85 does not change, so a new preset alone is enough for a line, whereas
  // a new resolution alone is not.
  const Case cases[] = {
      {"first start", std::nullopt, screen(record(ProxyPreset::Balanced, 2560, 85)),
       "[INFO] [ProxySettings] Premier lancement → proxy auto 2560px (écran 2560x1440)"},
      {"performance", record(ProxyPreset::Performance, 1920, 75, false),
       screen(record(ProxyPreset::Balanced, 2560, 85, false)),
       "[INFO] [ProxySettings] Aperçus alignés sur l'écran 2560x1440 : 1920px Q75 → 2560px Q85"},
      {"already aligned", record(ProxyPreset::Balanced, 2560, 85),
       screen(record(ProxyPreset::Balanced, 2560, 85)), nullptr},
      {"balanced, other quality, autoDetect off, exports from proxy",
       record(ProxyPreset::Balanced, 2560, 70, false, ExportSourceMode::Proxy),
       screen(record(ProxyPreset::Balanced, 2560, 85, false, ExportSourceMode::Proxy)),
       "[INFO] [ProxySettings] Aperçus alignés sur l'écran 2560x1440 : 2560px Q70 → 2560px Q85"},
      {"quality preset", record(ProxyPreset::Quality, 2560, 85),
       screen(record(ProxyPreset::Balanced, 2560, 85)),
       "[INFO] [ProxySettings] Aperçus alignés sur l'écran 2560x1440 : 2560px Q85 → 2560px Q85"},
      {"custom", record(ProxyPreset::Custom, 1000, 50),
       screen(record(ProxyPreset::Custom, 1000, 50)), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous row's file, so that a row without a stored record really is a first
    // start.
    fs::remove_all(file());
    if (c.stored) {
      ASSERT_TRUE(write_proxy_settings(*c.stored));
    }
    // Drops what was logged while preparing the row, so the line count below belongs to the
    // alignment alone.
    logs.clear();
    auto r = startup_align_proxy(app());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(*read_proxy_settings(), c.expected);  // written in every case
    auto lines = logs.lines();
    if (c.line) {
      // Stops here on a wrong count, because the next line reads the first element.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string(kTarget) + c.line);
    } else {
      // The streamed message is evaluated only when the check fails, and then there is a first
      // line to show.
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(ProxySettingsTest, StartupWithoutMainWindowFallsBackTo1920) {
  // This builder has no window. The fixture's 2560x1440 variable is still set, so getting
  // 1920x1080 shows that the missing window ends detection before the variable can matter.
  host::Builder bare;
  auto r = startup_align_proxy(bare.app());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->proxy_max_size, 1920u);
  EXPECT_EQ(r->detected_screen_resolution, std::make_pair(1920u, 1080u));
  EXPECT_EQ(logs.count(std::string(kTarget) +
                       "[WARN] [ProxySettings] Détection écran échouée: Fenêtre principale non "
                       "trouvée, fallback 1920x1080"),
            1);
}

TEST_F(ProxySettingsTest, ScreenSizeFromXrandrOrTheVariable) {
  // A stand-in xrandr whose primary monitor is not the first output.
  const fs::path bin = root / "bin";
  // The text offers three sizes: the whole desktop at 5120x1440, the first output at 2560x1440 and
  // the primary one at 3440x1440. Only the last is right, so taking the first size found would be
  // noticed.
  write_text(bin / "xrandr",
             "#!/bin/sh\n"
             "cat <<'EOF'\n"
             "Screen 0: minimum 8 x 8, current 5120 x 1440, maximum 32767 x 32767\n"
             "HDMI-1 connected 2560x1440+0+0 (normal left inverted right) 597mm x 336mm\n"
             "   2560x1440     59.95*+\n"
             "DP-2 connected primary 3440x1440+2560+0 (normal) 800mm x 335mm\n"
             "DP-3 disconnected (normal left inverted right x axis y axis)\n"
             "EOF\n");
  ::chmod((bin / "xrandr").c_str(), 0755);
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Putting the folder first makes this xrandr win over an installed one, while keeping the old
  // entries lets the script find cat.
  setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  // SetUp gave the variable a value; without it the size has to come from xrandr.
  unsetenv("ZELVIO_SCREEN_SIZE");
  setenv("DISPLAY", ":99", 1);
  auto xr = detect_screen_resolution(app());
  // Restored before the assertion, which leaves the test on failure and would otherwise let the
  // changed PATH reach later tests.
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(xr) << xr.error();
  EXPECT_EQ(*xr, std::make_pair(3440u, 1440u));

  setenv("ZELVIO_SCREEN_SIZE", "1600x900", 1);
  EXPECT_EQ(*detect_screen_resolution(app()), std::make_pair(1600u, 900u));
  // A malformed value is an error of its own; it is not skipped in favour of xrandr, although
  // DISPLAY is still set.
  setenv("ZELVIO_SCREEN_SIZE", "1600*900", 1);
  auto bad = detect_screen_resolution(app());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Erreur détection moniteur: ZELVIO_SCREEN_SIZE invalide", 0), 0u)
      << bad.error();
  unsetenv("ZELVIO_SCREEN_SIZE");
  unsetenv("DISPLAY");
  EXPECT_EQ(detect_screen_resolution(app()).error(),
            "Erreur détection moniteur: aucun écran: DISPLAY n'est pas défini");
}

TEST_F(ProxySettingsTest, UpdateRefusesUnusableValues) {
  struct Case {
    std::uint32_t size;
    std::uint8_t quality;
    const char* error;  // null: stored
  };
  // Size is checked before quality, so the row with both at 0 reports the size. Quality 150 fits
  // the 8-bit field and needs the explicit range check. Both ends of the range, 1 and 100, are
  // accepted.
  const Case cases[] = {
      {0, 85, "Taille de proxy invalide: 0"},
      {0, 0, "Taille de proxy invalide: 0"},
      {2560, 0, "Qualité de proxy invalide: 0 (attendu 1 à 100)"},
      {2560, 150, "Qualité de proxy invalide: 150 (attendu 1 à 100)"},
      {1, 1, nullptr},
      {2560, 100, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " Q" + std::to_string(c.quality));
    fs::remove_all(file());
    logs.clear();
    ProxyConfig cfg = record(ProxyPreset::Custom, c.size, c.quality);
    auto r = update_proxy_config(cfg);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // Refusal has to come before any write, so not even a partial file may appear.
      EXPECT_FALSE(fs::exists(file()));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*read_proxy_settings(), cfg);
    EXPECT_EQ(logs.count(std::string(kTarget) +
                         "[INFO] [ProxySettings] Configuration sauvegardée: Custom"),
              1);
  }
}

}  // namespace
}  // namespace zv::settings
