/*
 * Checks clipboard requests, then hands them to the one installed backend, or keeps the latest
 * request in memory while none is set. Both setters go through write(), and one mutex guards the
 * backend and the recorded request. The two text builders touch no shared state.
 */
#include "zelvio/host/clipboard.h"

#include <mutex>

#include "zelvio/host/shell_open.h"

namespace zv::host {
namespace {

std::mutex g_m;
ClipboardBackend g_backend;
std::optional<ClipboardWrite> g_recorded;

Status write(ClipboardWrite w) {
  ClipboardBackend backend;
  {
    // The backend is copied under the lock but called after its release, so it may itself call
    // recorded_clipboard() without deadlocking.
    std::lock_guard l(g_m);
    backend = g_backend;
    if (!backend) {
      g_recorded = std::move(w);
      return {};
    }
  }
  return backend(w);
}

}  // namespace

Status clipboard_set_image_and_file(Bytes rgb, std::uint32_t width, std::uint32_t height,
                                    const std::filesystem::path& file) {
  // Dividing avoids the overflow width * height * 3 could hit. For 2 x 2 pixels, 12 bytes give 12
  // / 3 / 2 = 2 rows and pass; 11 give 1 and fail.
  if (width == 0 || height == 0 || rgb.size() / 3 / width < height)
    return fail("Presse-papier : image vide ou incomplète");
  ClipboardWrite w;
  w.picture = ClipboardPicture{std::move(rgb), width, height};
  w.files = {file};
  return write(std::move(w));
}

Status clipboard_set_files(const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return fail("Presse-papier : aucun fichier");
  ClipboardWrite w;
  w.files = files;
  return write(std::move(w));
}

std::string clipboard_uri_list(const std::vector<std::filesystem::path>& files) {
  std::string out;
  for (const auto& f : files) out += file_uri(f) + "\r\n";
  return out;
}

std::string clipboard_copied_files(const std::vector<std::filesystem::path>& files) {
  std::string out = "copy";
  for (const auto& f : files) {
    out += '\n';
    out += file_uri(f);
  }
  return out;
}

std::optional<ClipboardWrite> recorded_clipboard() {
  std::lock_guard l(g_m);
  return g_recorded;
}

void set_clipboard_backend(ClipboardBackend backend) {
  std::lock_guard l(g_m);
  g_backend = std::move(backend);
}

}  // namespace zv::host
