// The proxy settings of this machine (proxy_settings.json in the configuration folder): the
// longer side and JPEG quality of proxies, and which image exports start from. Every reader
// reads the file anew; nothing is cached. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <utility>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::settings {

// How the size and quality were chosen: "performance" (the record used when no file exists),
// "balanced" (chosen from the screen), "quality", "custom" (set by hand; the start-up
// alignment leaves it alone).
enum class ProxyPreset { Performance, Balanced, Quality, Custom };
// Where exports start: "proxy", or "auto" (the original when it is recorded and present).
enum class ExportSourceMode { Proxy, Auto };

const char* proxy_preset_name(ProxyPreset p);             // "balanced"
const char* proxy_preset_display_name(ProxyPreset p);     // "Balanced"
const char* export_source_mode_name(ExportSourceMode m);  // "auto"
Result<ProxyPreset> read_proxy_preset(const json& j);
Result<ExportSourceMode> read_export_source_mode(const json& j);

struct ProxyConfig {
  ProxyPreset preset = ProxyPreset::Performance;  // "preset"
  std::uint32_t proxy_max_size = 1920;            // "proxyMaxSize", longer side
  std::uint8_t proxy_quality = 75;                // "proxyQuality", JPEG quality
  bool auto_detect = false;                       // "autoDetect"
  std::pair<std::uint32_t, std::uint32_t> detected_screen_resolution{1920, 1080};  // width, height
  ExportSourceMode export_source = ExportSourceMode::Auto;  // "exportSource", "auto" when absent

  // Every key but "exportSource" is required.
  static Result<ProxyConfig> from_json(const json& j);
  ordered_json to_json() const;
  bool operator==(const ProxyConfig&) const = default;
};

// 1920 up to a longer side of 1920, 2560 up to 2560, 3840 above.
std::uint32_t proxy_target_size(std::uint32_t width, std::uint32_t height);
// The record chosen from a screen: "balanced", the target size, quality 85, autoDetect true.
ProxyConfig recommended_proxy_config(std::uint32_t width, std::uint32_t height);

// The stored record; the defaults (ProxyConfig{}) when there is no file, written nowhere.
// Fails with the folder's message, "Erreur lecture config: …" or "Erreur parsing config: …".
Result<ProxyConfig> read_proxy_settings();
// Replaces the file. Fails with the folder's message or "Erreur écriture config: …".
Status write_proxy_settings(const ProxyConfig& config);

// What the command `update_proxy_config` does: refuses a size of 0 ("Taille de proxy invalide:
// 0") and a quality outside 1 to 100 ("Qualité de proxy invalide: 150 (attendu 1 à 100)"),
// then stores the record and answers it.
Result<ProxyConfig> update_proxy_config(const ProxyConfig& config);

// The physical pixel size of the screen the window "main" is on. Fails with "Fenêtre
// principale non trouvée" or "Erreur détection moniteur: …".
Result<std::pair<std::uint32_t, std::uint32_t>> detect_screen_resolution(const host::App& app);
// Measures the screen (1920 × 1080 when that fails), stores the record chosen from it and
// answers it; fails with the writer's message.
Result<ProxyConfig> detect_and_recommend_proxy_settings(const host::App& app);
// The stored record; on the first run (no file) the one chosen from the screen, stored.
Result<ProxyConfig> get_proxy_config(const host::App& app);
// Brings the stored record in line with the screen unless its preset is "custom", always
// recording the measured size, and writes it. A damaged file is answered with its parsing
// message and left as it is.
Result<ProxyConfig> startup_align_proxy(const host::App& app);

// Starts the task that aligns the proxy size with the screen at start-up and logs its outcome.
void spawn_startup_proxy_alignment(host::App app);

}  // namespace zv::settings
