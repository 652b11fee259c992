/*
 * Decides how large and at what quality proxies are made, and keeps that choice in a JSON file.
 * Two paths lead to a stored record: one given by the caller, which update_proxy_config checks,
 * and one derived from the monitor of the window "main" by recommended_proxy_config. At start-up,
 * startup_align_proxy measures the screen, adjusts the stored record unless its preset is Custom,
 * and writes it back. All file access goes through read_proxy_settings and write_proxy_settings,
 * so the file is the only state shared between calls.
 */
#include "zelvio/settings/proxy_settings.h"

#include "settings_file.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::settings::proxy_settings";
constexpr const char* kFileName = "proxy_settings.json";
// The alignment message in startup_align_proxy spells this value out as "Q85"; change both
// together.
constexpr std::uint8_t kAlignedQuality = 85;
constexpr std::pair<std::uint32_t, std::uint32_t> kFallbackScreen{1920, 1080};

// Serves both writing and reading: a text changed here no longer matches the files already stored.
constexpr std::pair<ProxyPreset, const char*> kPresetNames[] = {
    {ProxyPreset::Performance, "performance"},
    {ProxyPreset::Balanced, "balanced"},
    {ProxyPreset::Quality, "quality"},
    {ProxyPreset::Custom, "custom"}};
// Used for log lines; the stored file takes its texts from kPresetNames.
constexpr std::pair<ProxyPreset, const char*> kPresetDisplayNames[] = {
    {ProxyPreset::Performance, "Performance"},
    {ProxyPreset::Balanced, "Balanced"},
    {ProxyPreset::Quality, "Quality"},
    {ProxyPreset::Custom, "Custom"}};
constexpr std::pair<ExportSourceMode, const char*> kExportSourceNames[] = {
    {ExportSourceMode::Proxy, "proxy"}, {ExportSourceMode::Auto, "auto"}};

Result<std::filesystem::path> settings_path() {
  ZV_TRY(auto dir, config_dir());
  return dir / kFileName;
}

}  // namespace

const char* proxy_preset_name(ProxyPreset p) { return variant_name(p, kPresetNames); }
const char* proxy_preset_display_name(ProxyPreset p) {
  return variant_name(p, kPresetDisplayNames);
}
const char* export_source_mode_name(ExportSourceMode m) {
  return variant_name(m, kExportSourceNames);
}
Result<ProxyPreset> read_proxy_preset(const json& j) { return read_variant(j, kPresetNames); }
Result<ExportSourceMode> read_export_source_mode(const json& j) {
  return read_variant(j, kExportSourceNames);
}

Result<ProxyConfig> ProxyConfig::from_json(const json& j) {
  ProxyConfig c;
  // The two enumerations are first taken as raw JSON and turned into values below. "auto" stands
  // in when "exportSource" is absent, so it goes through the same reader as a stored text.
  json preset, export_source = "auto";
  std::vector<std::uint32_t> screen;
  FieldReader r(j, "struct ProxyConfig");
  r.req("preset", preset)
      .req("proxyMaxSize", c.proxy_max_size)
      .req("proxyQuality", c.proxy_quality)
      .req("autoDetect", c.auto_detect)
      .req("detectedScreenResolution", screen)
      .opt("exportSource", export_source, false);
  // Must come before the fields are used: after a failed read, `preset` or `screen` may not have
  // been filled.
  if (!r.ok()) return fail(r.error());
  ZV_TRY(c.preset, read_proxy_preset(preset));
  // The resolution is stored as an array, which could have any length. Without this test, [1920]
  // would make screen[1] read past the end.
  if (screen.size() != 2)
    return fail("invalid length " + std::to_string(screen.size()) + ", expected a tuple of size 2");
  c.detected_screen_resolution = {screen[0], screen[1]};
  ZV_TRY(c.export_source, read_export_source_mode(export_source));
  return c;
}

ordered_json ProxyConfig::to_json() const {
  ordered_json j = ordered_json::object();
  j["preset"] = proxy_preset_name(preset);
  j["proxyMaxSize"] = proxy_max_size;
  j["proxyQuality"] = proxy_quality;
  j["autoDetect"] = auto_detect;
  // Written as a two-element array such as [2560,1440], the form from_json asks for.
  j["detectedScreenResolution"] = {detected_screen_resolution.first,
                                   detected_screen_resolution.second};
  j["exportSource"] = export_source_mode_name(export_source);
  return j;
}

// Goes by the longer side, so orientation does not matter: 1920×1200 and 1080×1920 both give 1920,
// 2560×1440 gives 2560, and 3440×1440 gives 3840.
std::uint32_t proxy_target_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t m = std::max(width, height);
  if (m <= 1920) return 1920;
  if (m <= 2560) return 2560;
  return 3840;
}

ProxyConfig recommended_proxy_config(std::uint32_t width, std::uint32_t height) {
  ProxyConfig c;
  c.preset = ProxyPreset::Balanced;
  c.proxy_max_size = proxy_target_size(width, height);
  c.proxy_quality = kAlignedQuality;
  c.auto_detect = true;
  c.detected_screen_resolution = {width, height};
  // Starts from a fresh record, so a stored record replaced by this one does not pass on its
  // export source.
  c.export_source = ExportSourceMode::Auto;
  return c;
}

Result<ProxyConfig> read_proxy_settings() {
  ZV_TRY(auto path, settings_path());
  if (!settings_file_exists(path)) return ProxyConfig{};
  auto loaded = load_settings_record<ProxyConfig>(path);
  if (!loaded) return fail("Erreur lecture config: " + loaded.error());
  // The outer Result is the reading of the file, this inner one its parsing; a damaged file is
  // thus an error and does not turn into defaults.
  Result<ProxyConfig> parsed = std::move(loaded).value();
  if (!parsed) return fail("Erreur parsing config: " + parsed.error());
  return parsed;
}

Status write_proxy_settings(const ProxyConfig& config) {
  ZV_TRY(auto path, settings_path());
  if (auto w = write_settings_text(path, settings_text(config.to_json())); !w)
    return fail("Erreur écriture config: " + w.error());
  return {};
}

Result<ProxyConfig> update_proxy_config(const ProxyConfig& config) {
  // A size of 0 or a quality the JPEG encoder cannot use would break every later proxy.
  if (config.proxy_max_size == 0)
    return fail("Taille de proxy invalide: " + std::to_string(config.proxy_max_size));
  // The quality is an 8-bit number, so values up to 255 can arrive here. Both checks run before
  // the write, so a refused record leaves the stored file untouched.
  if (config.proxy_quality < 1 || config.proxy_quality > 100)
    return fail("Qualité de proxy invalide: " + std::to_string(config.proxy_quality) +
                " (attendu 1 à 100)");
  ZV_TRY_VOID(write_proxy_settings(config));
  ZV_INFO(kTarget, "[ProxySettings] Configuration sauvegardée: {}",
          proxy_preset_display_name(config.preset));
  return config;
}

// Tells three failures apart: no application or window, a monitor query that failed, and a query
// that succeeded but found no monitor. The last is why the value is unwrapped twice at the end.
Result<std::pair<std::uint32_t, std::uint32_t>> detect_screen_resolution(const host::App& app) {
  auto main = app ? app.windows().get("main") : nullptr;
  if (!main) return fail("Fenêtre principale non trouvée");
  auto size = main->monitor_size();
  if (!size) return fail("Erreur détection moniteur: " + size.error());
  if (!*size) return fail("Aucun moniteur détecté");
  return **size;
}

// Replaces whatever is stored, a Custom preset included, without reading it first. A failed
// measurement is only logged and the fallback screen used, so just the write can make it fail.
Result<ProxyConfig> detect_and_recommend_proxy_settings(const host::App& app) {
  auto screen = detect_screen_resolution(app);
  if (!screen) ZV_WARN(kTarget, "Détection écran échouée: {}, fallback 1920x1080", screen.error());
  const auto [w, h] = screen.value_or(kFallbackScreen);
  ProxyConfig c = recommended_proxy_config(w, h);
  ZV_INFO(kTarget, "Détection écran: {}x{}, proxy recommandé: {}px", w, h, c.proxy_max_size);
  ZV_TRY_VOID(write_proxy_settings(c));
  return c;
}

Result<ProxyConfig> get_proxy_config(const host::App& app) {
  ZV_TRY(auto path, settings_path());
  // The missing file is what marks a first run. Since the detection writes one, later calls take
  // the reading path below and no longer measure the screen.
  if (!settings_file_exists(path)) {
    ZV_INFO(kTarget, "[ProxySettings] Première initialisation - détection automatique");
    return detect_and_recommend_proxy_settings(app);
  }
  return read_proxy_settings();
}

Result<ProxyConfig> startup_align_proxy(const host::App& app) {
  auto screen = detect_screen_resolution(app);
  if (!screen)
    ZV_WARN(kTarget, "[ProxySettings] Détection écran échouée: {}, fallback 1920x1080",
            screen.error());
  const auto [w, h] = screen.value_or(kFallbackScreen);
  // Computed before the file is looked at, as both the first run and the comparison below need it.
  const std::uint32_t target = proxy_target_size(w, h);

  ZV_TRY(auto path, settings_path());
  if (!settings_file_exists(path)) {
    ProxyConfig c = recommended_proxy_config(w, h);
    ZV_TRY_VOID(write_proxy_settings(c));
    ZV_INFO(kTarget, "[ProxySettings] Premier lancement → proxy auto {}px (écran {}x{})", target, w,
            h);
    return c;
  }
  // A file that cannot be read or parsed returns here, before the write, so its content is kept.
  ZV_TRY(ProxyConfig c, read_proxy_settings());
  c.detected_screen_resolution = {w, h};
  // Custom keeps its size and quality; any other preset is moved to Balanced. For example, a
  // stored Performance record of 1920 at quality 75 on a 2560×1440 screen becomes 2560 at quality
  // 85. The autoDetect flag and export source stay as stored.
  if (c.preset != ProxyPreset::Custom &&
      (c.proxy_max_size != target || c.preset != ProxyPreset::Balanced ||
       c.proxy_quality != kAlignedQuality)) {
    // Logged before the assignments, because the message shows the old size and quality next to
    // the new ones.
    ZV_INFO(kTarget, "[ProxySettings] Aperçus alignés sur l'écran {}x{} : {}px Q{} → {}px Q85", w,
            h, c.proxy_max_size, c.proxy_quality, target);
    c.proxy_max_size = target;
    c.proxy_quality = kAlignedQuality;
    c.preset = ProxyPreset::Balanced;
  }
  // Written even when nothing was realigned, since the measured resolution may have changed, also
  // for Custom.
  ZV_TRY_VOID(write_proxy_settings(c));
  return c;
}

void spawn_startup_proxy_alignment(host::App app) {
  // The task holds its own copy of `app`, as the parameter may be gone by the time it runs. The
  // outcome goes only to the log: a failure is a warning and does not reach the caller.
  app.runtime().spawn([app] {
    constexpr const char* kRoot = "zelvio_lib";
    ZV_INFO(kRoot, "[Setup] Initialisation config proxy (alignement écran)...");
    auto r = startup_align_proxy(app);
    if (r)
      ZV_INFO(kRoot, "[Setup] Config proxy alignée: {} @ {}px Q{}",
              proxy_preset_display_name(r->preset), r->proxy_max_size, r->proxy_quality);
    else
      ZV_WARN(kRoot, "[Setup] Erreur alignement config proxy: {}", r.error());
  });
}

namespace {

// On a first run this command also measures the screen and creates the file, so it is not a pure
// read.
Result<ordered_json> cmd_get_proxy_config(cmd::Ctx& c) {
  ZV_TRY(ProxyConfig cfg, get_proxy_config(c.app()));
  return to_answer(cfg.to_json());
}

Result<ordered_json> cmd_update_proxy_config(cmd::Ctx& c) {
  auto config = c.req<ProxyConfig>("config");
  ZV_TRY(ProxyConfig stored, update_proxy_config(config));
  return to_answer(stored.to_json());
}

Result<ordered_json> cmd_detect_and_recommend_proxy_settings(cmd::Ctx& c) {
  ZV_TRY(ProxyConfig cfg, detect_and_recommend_proxy_settings(c.app()));
  return to_answer(cfg.to_json());
}

Result<ordered_json> cmd_startup_align_proxy(cmd::Ctx& c) {
  ZV_TRY(ProxyConfig cfg, startup_align_proxy(c.app()));
  return to_answer(cfg.to_json());
}

}  // namespace

void register_proxy_settings_commands(cmd::Registry& r) {
  r.add("get_proxy_config", cmd::Mode::Sync, &cmd_get_proxy_config);
  r.add("update_proxy_config", cmd::Mode::Sync, &cmd_update_proxy_config);
  r.add("detect_and_recommend_proxy_settings", cmd::Mode::Sync,
        &cmd_detect_and_recommend_proxy_settings);
  r.add("startup_align_proxy", cmd::Mode::Sync, &cmd_startup_align_proxy);
}

}  // namespace zv::settings
