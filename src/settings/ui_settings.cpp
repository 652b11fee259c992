#include "zelvio/settings/ui_settings.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "settings_file.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::settings::ui_settings";
constexpr const char* kFileName = "ui_settings.json";

Result<ordered_json> cmd_get_ui_settings(cmd::Ctx&) {
  return to_answer(get_ui_settings().to_json());
}

Result<ordered_json> cmd_update_ui_settings(cmd::Ctx& c) {
  auto settings = c.req<UiSettings>("settings");
  ZV_TRY(UiSettings stored, update_ui_settings(settings));
  return to_answer(stored.to_json());
}

}  // namespace

Result<UiSettings> UiSettings::from_json(const json& j) {
  UiSettings s;
  FieldReader r(j, "struct UiSettings");
  r.opt("splashForeground", s.splash_foreground, false);
  return r.finish(s);
}

ordered_json UiSettings::to_json() const {
  ordered_json j = ordered_json::object();
  j["splashForeground"] = splash_foreground;
  return j;
}

namespace {

// The page asks for these settings often and the file is mostly absent: what was read is kept
// while nothing changes in the configuration folder. A file that could not be read or parsed
// is read again at every call, as its warning is.
struct KeptUiSettings {
  std::mutex m;
  FolderChanges folder;
  std::string folder_key;
  std::optional<UiSettings> value;
};

// What the configuration folder is chosen from (see host::program_data_dir), read without a
// system call: a process that changes them (a test) finds another folder.
std::string folder_key() {
  std::string key;
  for (const char* name : {"ProgramData", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    key += v ? v : "";
    key += '\0';
  }
  return key;
}
KeptUiSettings& kept_ui_settings() {
  static KeptUiSettings k;
  return k;
}

}  // namespace

UiSettings get_ui_settings() {
  auto& kept = kept_ui_settings();
  std::lock_guard l(kept.m);
  std::string key = folder_key();
  if (kept.value && kept.folder_key == key && kept.folder.unchanged()) return *kept.value;
  kept.value.reset();
  kept.folder_key = std::move(key);
  auto dir = config_dir();
  if (!dir) return {};
  // Watched before the file is read, so that a change while it is read is not missed.
  const bool watched = kept.folder.watch(*dir);
  const auto path = *dir / kFileName;
  auto loaded = load_settings_record<UiSettings>(path);
  if (!loaded) {
    if (watched && settings_file_missing(path)) kept.value = UiSettings{};
    return {};
  }
  const Result<UiSettings>& parsed = *loaded;
  if (!parsed) {
    ZV_WARN(kTarget, "[UiSettings] {} illisible ({}), défauts", path.string(), parsed.error());
    return {};
  }
  if (watched) kept.value = *parsed;
  return *parsed;
}

Result<UiSettings> update_ui_settings(const UiSettings& settings) {
  ZV_TRY(auto dir, config_dir());
  const auto path = dir / kFileName;
  if (auto w = write_settings_text(path, settings_text(settings.to_json())); !w)
    return fail("Erreur écriture " + path.string() + ": " + w.error());
  ZV_INFO(kTarget, "[UiSettings] splash_foreground = {}", settings.splash_foreground);
  return settings;
}

void register_ui_settings_commands(cmd::Registry& r) {
  r.add("get_ui_settings", cmd::Mode::Sync, &cmd_get_ui_settings);
  r.add("update_ui_settings", cmd::Mode::Sync, &cmd_update_ui_settings);
}

}  // namespace zv::settings
