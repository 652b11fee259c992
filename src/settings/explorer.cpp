#include "zelvio/settings/explorer.h"

#include <sys/stat.h>

#include <filesystem>

#include "zelvio/core/log.h"
#include "zelvio/host/shell_open.h"
#include "zelvio/settings/commands.h"

namespace zv::settings {
namespace {

constexpr const char* kTarget = "zelvio_lib::explorer";

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Status open_in_explorer(const std::string& path) {
  // A file is shown in its folder, never opened: opening it would run its default program.
  const bool file = path_exists(path) && !is_directory(path);
  // The folder also reaches the started programs through the environment, as it does for the
  // helpers that look for a window already on it.
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  const std::string folder = ec ? path : (file ? abs.parent_path() : abs).string();
  const host::ChildEnv env = {{"ZELVIO_OPEN_DIR", folder}};
  auto s = file ? host::reveal_file(path, env) : host::open_folder(path, env);
  if (!s) return fail("Erreur ouverture dossier: " + s.error());
  if (host::headless_open())
    ZV_INFO(kTarget, "[Explorer] Affichage enregistré (sans bureau) : {} {}",
            file ? "reveal" : "folder", path);
  return {};
}

bool path_exists(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

Result<json> open_in_explorer_cmd(cmd::Ctx& c) {
  auto path = c.req<std::string>("path");
  ZV_TRY_VOID(open_in_explorer(path));
  return json(nullptr);
}

Result<json> path_exists_cmd(cmd::Ctx& c) {
  auto path = c.req<std::string>("path");
  return json(path_exists(path));
}

}  // namespace

void register_explorer_commands(cmd::Registry& r) {
  r.add("open_in_explorer", cmd::Mode::Sync, &open_in_explorer_cmd);
  r.add("path_exists", cmd::Mode::Sync, &path_exists_cmd);
}

}  // namespace zv::settings
