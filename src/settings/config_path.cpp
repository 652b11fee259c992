#include "zelvio/settings/config_path.h"

#include <mutex>
#include <vector>

#include "settings_file.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/host/paths.h"

namespace zv::settings {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "zelvio_lib::settings::config_path";

// The files that used to live in the per-user folder; the others were never kept there.
constexpr const char* kMigratedNames[] = {"proxy_settings.json", "pdf_export_settings.json",
                                          "keyboard_shortcuts.json"};

std::once_flag g_migration_once;

// Component-wise equality: "a//b", "a/./b" and "a/b/" name the same folder as "a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p)
      if (!c.empty() && c != ".") out.push_back(c);
    return out;
  };
  return parts(a) == parts(b);
}

// Copies the former per-user settings files that the machine folder does not have yet. Every
// failure is logged and stays here.
void migrate_config_from_appdata(const fs::path& config) {
  auto roaming = host::roaming_app_data_dir();
  if (!roaming) {
    ZV_WARN(kTarget, "[ConfigPath] Migration depuis AppData échouée: {}", "Pas de config_dir");
    return;
  }
  const fs::path old_dir = *roaming / "zelvio";
  if (!settings_file_exists(old_dir)) return;
  if (same_path(old_dir, config)) return;

  int copied = 0;
  for (const char* name : kMigratedNames) {
    const fs::path src = old_dir / name;
    const fs::path dst = config / name;
    if (!settings_file_exists(src) || settings_file_exists(dst)) continue;
    std::error_code ec;
    // No overwrite option: a file that appeared meanwhile at the destination is kept.
    fs::copy_file(src, dst, fs::copy_options::none, ec);
    if (ec) {
      ZV_WARN(kTarget, "[ConfigPath] Erreur migration {}: {}", name, error_code_text(ec));
      continue;
    }
    ZV_INFO(kTarget, "[ConfigPath] Migré: {} → {}", src.string(), dst.string());
    ++copied;
  }
  if (copied > 0)
    ZV_INFO(kTarget, "[ConfigPath] {} fichier(s) migré(s) de AppData vers ProgramData", copied);
}

}  // namespace

Result<fs::path> config_dir() {
  // ProgramData, else the machine folder, else the roaming folder (host::program_data_dir).
  auto base = host::program_data_dir();
  if (!base) return fail("Impossible de trouver le dossier config");
  fs::path dir = *base / "zelvio";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Erreur création dossier config: " + error_code_text(ec));
  // Callers arriving while the migration runs wait for it, so none sees a half-filled folder.
  std::call_once(g_migration_once, [&] { migrate_config_from_appdata(dir); });
  return dir;
}

}  // namespace zv::settings
