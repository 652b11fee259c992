/*
 * Resolves the folders and paths the program uses on Linux, following the XDG environment
 * variables with fallbacks under the home folder. The app-specific folders are built by adding the
 * identifier to a base folder. Most functions only compute a path; the private temporary folder,
 * the bridge path and the machine-wide folder may also create or narrow a directory.
 */
#include "zelvio/host/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zelvio/core/errors.h"

namespace zv::host {

static std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string counts as unset, so the fallbacks apply.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

Result<fs::path> profile_dir() {
  if (auto h = env("HOME")) return fs::path(*h);
  return fail("home folder not found");
}

// The XDG user-dirs entry of the Pictures folder, when one is configured.
static std::optional<fs::path> xdg_pictures(const fs::path& home) {
  fs::path conf = env("XDG_CONFIG_HOME") ? fs::path(*env("XDG_CONFIG_HOME")) : home / ".config";
  std::ifstream in(conf / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_PICTURES_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    // With home /home/u, the line XDG_PICTURES_DIR="$HOME/Images" loses its quotes and becomes
    // /home/u/Images.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = home.string() + v.substr(5);
    // In user-dirs.dirs, an entry pointing at the home folder itself means the folder is disabled,
    // so it is not taken as a pictures folder.
    if (!v.empty() && v != home.string() && v != home.string() + "/") return fs::path(v);
  }
  return std::nullopt;
}

Result<fs::path> pictures_dir() {
  ZV_TRY(fs::path home, profile_dir());
  if (auto p = xdg_pictures(home)) return *p;
  return home / "Pictures";
}

Result<fs::path> local_app_data_dir() {
  if (auto v = env("XDG_DATA_HOME")) return fs::path(*v);
  ZV_TRY(fs::path home, profile_dir());
  return home / ".local" / "share";
}

Result<fs::path> roaming_app_data_dir() {
  if (auto v = env("XDG_CONFIG_HOME")) return fs::path(*v);
  ZV_TRY(fs::path home, profile_dir());
  return home / ".config";
}

// Tries the environment override, then the existing machine folder if writable, then creating it,
// and last the user's own config folder. The result may therefore be per-user rather than shared
// by the machine.
std::optional<fs::path> program_data_dir() {
  if (auto v = env("ProgramData")) return fs::path(*v);
  const fs::path machine = "/var/lib/zelvio-machine";
  std::error_code ec;
  if (fs::is_directory(machine, ec) && ::access(machine.c_str(), W_OK) == 0) return machine;
  if (::access("/var/lib", W_OK) == 0 && fs::create_directories(machine, ec)) return machine;
  auto roaming = roaming_app_data_dir();
  if (roaming) return roaming.value();
  return std::nullopt;
}

// A folder of this user's alone: created 0700 when missing, narrowed to 0700 when others may
// enter it, refused when it is a link, not a folder, or another user's.
static Result<fs::path> owner_only_dir(const fs::path& dir, const std::string& label) {
  auto refuse = [&](const std::string& why) {
    return fail(label + " " + dir.string() + " : " + why);
  };
  // An existing folder is not an error here; the checks below decide whether it is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
  struct stat st {};
  // lstat describes a link itself, where stat would follow it and hide it from the next check.
  if (::lstat(dir.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refuse("lien symbolique refusé");
  if (!S_ISDIR(st.st_mode)) return refuse("n'est pas un dossier");
  if (st.st_uid != ::getuid()) return refuse("appartient à un autre utilisateur");
  // The mask keeps the group and other bits: 0755 gives 055 and is narrowed, 0700 gives 0 and is
  // left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return refuse(std::strerror(errno));
  return dir;
}

static fs::path temp_root_path() {
  const auto tmp = env("TMPDIR");
  // The user id in the name gives each user a separate folder under a shared /tmp.
  return fs::path(tmp ? *tmp : "/tmp") / ("zelvio-" + std::to_string(::getuid()));
}

Result<fs::path> private_temp_dir() {
  return owner_only_dir(temp_root_path(), "dossier temporaire");
}

fs::path runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR")) return fs::path(*v);
  // A refused root is still named: the callers' own opening of a file there reports it.
  return private_temp_dir().value_or(temp_root_path());
}

Result<fs::path> default_bridge_path() {
  fs::path dir;
  if (auto run = env("XDG_RUNTIME_DIR")) {
    // The configured folder passes the same ownership and mode checks as the temporary one, so a
    // failed check returns an error instead of a socket path.
    ZV_TRY(dir, owner_only_dir(fs::path(*run), "dossier d'exécution"));
  } else {
    ZV_TRY(dir, private_temp_dir());
  }
  return dir / "zelvio-bridge.sock";
}

Result<fs::path> app_local_data_dir() {
  ZV_TRY(fs::path base, local_app_data_dir());
  return base / kAppIdentifier;
}

Result<fs::path> app_data_dir() {
  ZV_TRY(fs::path base, roaming_app_data_dir());
  return base / kAppIdentifier;
}

Result<fs::path> app_log_dir() {
  ZV_TRY(fs::path base, app_local_data_dir());
  return base / "logs";
}

Result<fs::path> app_cache_dir() {
  if (auto v = env("XDG_CACHE_HOME")) return fs::path(*v) / kAppIdentifier;
  ZV_TRY(fs::path home, profile_dir());
  return home / ".cache" / kAppIdentifier;
}

Result<fs::path> current_exe() {
  std::error_code ec;
  // The kernel keeps this link to the running binary, so the result depends on neither argv[0] nor
  // the working directory.
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(error_code_text(ec));
  return p;
}

Result<fs::path> resource_dir() {
  if (auto v = env("ZELVIO_RESOURCE_DIR")) return fs::path(*v);
  ZV_TRY(fs::path exe, current_exe());
  return exe.parent_path();
}

}  // namespace zv::host
