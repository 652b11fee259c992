#include "zelvio/host/shell_open.h"

#include <cstdlib>
#include <mutex>

#include "zelvio/host/process.h"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

std::mutex g_m;
std::vector<OpenRequest> g_recorded;

Status record(std::string kind, std::string target) {
  std::lock_guard l(g_m);
  g_recorded.push_back({std::move(kind), std::move(target)});
  return {};
}

// Absolute, so that a name beginning with "-" cannot read as an option of the program.
fs::path absolute_of(const fs::path& p) {
  std::error_code ec;
  auto a = fs::absolute(p, ec);
  return ec ? p : a;
}

// Asks the file manager over the session bus and waits for its answer, so that a missing
// service falls back to xdg-open instead of silently doing nothing.
bool file_manager_call(const char* method, const fs::path& target, const ChildEnv& env) {
  ChildOptions o;
  o.args = {"--session",
            "--print-reply",
            "--reply-timeout=5000",
            "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1",
            std::string("org.freedesktop.FileManager1.") + method,
            "array:string:" + file_uri(target),
            "string:"};
  o.env_set = env;
  o.deadline = std::chrono::milliseconds(8000);
  auto r = run_child("dbus-send", o);
  return r && !r->timed_out && r->exit_code == 0;
}

}  // namespace

bool headless_open() {
  const char* forced = std::getenv("ZELVIO_HEADLESS_OPEN");
  if (forced && *forced) return std::string(forced) == "1";
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return !(d && *d) && !(w && *w);
}

std::string file_uri(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolute_of(path).string()) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Status open_folder(const fs::path& folder, const ChildEnv& env) {
  if (headless_open()) return record("folder", folder.string());
  const fs::path abs = absolute_of(folder);
  if (file_manager_call("ShowFolders", abs, env)) return {};
  return spawn_detached("xdg-open", {abs.string()}, env);
}

Status reveal_file(const fs::path& file, const ChildEnv& env) {
  if (headless_open()) return record("reveal", file.string());
  const fs::path abs = absolute_of(file);
  if (file_manager_call("ShowItems", abs, env)) return {};
  // Without the interface nothing can select the file: its folder is opened instead.
  return spawn_detached("xdg-open", {abs.parent_path().string()}, env);
}

std::vector<OpenRequest> recorded_open_requests() {
  std::lock_guard l(g_m);
  return g_recorded;
}

}  // namespace zv::host
