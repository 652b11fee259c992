#include "zelvio/host/shell_open.h"

#include <cstdlib>
#include <mutex>

#include "zelvio/host/process.h"

namespace zv::host {
namespace {

std::mutex g_m;
std::vector<OpenRequest> g_recorded;

Status record(std::string kind, std::string target) {
  std::lock_guard l(g_m);
  g_recorded.push_back({std::move(kind), std::move(target)});
  return {};
}

}  // namespace

bool headless_open() {
  const char* forced = std::getenv("ZELVIO_HEADLESS_OPEN");
  if (forced && *forced) return std::string(forced) == "1";
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return !(d && *d) && !(w && *w);
}

Status open_folder(const std::filesystem::path& folder) {
  if (headless_open()) return record("folder", folder.string());
  return spawn_detached("xdg-open", {folder.string()});
}

Status reveal_file(const std::filesystem::path& file) {
  if (headless_open()) return record("reveal", file.string());
  // The file manager interface selects the file; without it, its folder is opened.
  const std::string uri = "file://" + file.string();
  auto s = spawn_detached("dbus-send", {"--session", "--dest=org.freedesktop.FileManager1",
                                        "--type=method_call", "/org/freedesktop/FileManager1",
                                        "org.freedesktop.FileManager1.ShowItems",
                                        "array:string:" + uri, "string:"});
  if (s) return s;
  return spawn_detached("xdg-open", {file.parent_path().string()});
}

std::vector<OpenRequest> recorded_open_requests() {
  std::lock_guard l(g_m);
  return g_recorded;
}

}  // namespace zv::host
