/*
 * Answers a page's request for a local file with the file's bytes, provided the file lies under an
 * allowed root. The request path is decoded, resolved to its canonical form and compared with the
 * canonical roots, then the file is opened and its real location is compared again through the
 * descriptor. That order matters, since the name can come to mean another file between the first
 * check and the open. Each refusal is a short text reply, and each path through serve_asset calls
 * the responder once.
 */
#include "zelvio/host/asset_scheme.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "zelvio/core/files.h"
#include "zelvio/core/text.h"
#include "zelvio/host/content_policy.h"
#include "zelvio/host/paths.h"

namespace zv::host {
namespace {

std::mutex g_m;
AssetRoots g_roots;

SchemeResponse text_reply(int status, const std::string& text) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"Access-Control-Allow-Origin", kPageOrigin}};
  r.body.assign(text.begin(), text.end());
  return r;
}

std::string mime_of(const fs::path& p) {
  std::string ext = ".";
  // A name without an extension leaves just ".", which matches no entry and falls through to the
  // generic type.
  ext += lower_extension(p.filename().string()).value_or("");
  static const std::pair<const char*, const char*> kTypes[] = {
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".avif", "image/avif"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}};
  for (const auto& [e, m] : kTypes)
    if (ext == e) return m;
  return "application/octet-stream";
}

// Compares whole path components, not characters: /data/ab is not inside /data/a, while /data/a/x
// is, and so is /data/a itself. Both paths must be canonical, or ".." and links would mislead it.
bool inside(const fs::path& file, const fs::path& root) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end();
}

// Where an open file really lies. Its name was checked before the open, but a link put in the
// name's place meanwhile is followed by the open: only the descriptor tells what came.
std::optional<fs::path> opened_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  // A pipe, for example, reads as a text that is no absolute path, and counts as unknown.
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

std::vector<fs::path> allowed_roots() {
  std::vector<fs::path> roots;
  if (auto cache = app_cache_dir()) roots.push_back(*cache);
  AssetRoots more;
  {
    std::lock_guard l(g_m);
    more = g_roots;
  }
  // Called on the copy, without g_m held, so the function may itself call set_asset_roots.
  if (more)
    for (auto& p : more()) roots.push_back(std::move(p));
  std::vector<fs::path> canonical;
  // Resolved anew for each request; a root that does not exist or cannot be resolved is left out.
  for (const auto& r : roots) {
    std::error_code ec;
    auto c = fs::canonical(r, ec);
    if (!ec) canonical.push_back(std::move(c));
  }
  return canonical;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two digits must follow: "%2" at the end of the text fails, while "%2F" passes with i + 2 = 2
    // and a size of 3.
    if (i + 2 >= text.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%C3" gives 12 * 16 + 3 = 195, one raw byte; the result is not checked to be UTF-8.
    out += char(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<fs::path> folder_not_link(const fs::path& folder) {
  // O_NOFOLLOW refuses a link only as the last component; links earlier in the path are followed,
  // and the answer shows where they led. O_PATH needs no read permission on the folder.
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return std::nullopt;
  auto real = opened_path(dir);
  ::close(dir);
  return real;
}

void set_asset_roots(AssetRoots roots) {
  std::lock_guard l(g_m);
  g_roots = std::move(roots);
}

void serve_asset(App, SchemeRequest req, SchemeResponder respond) {
  std::string_view path = req.path;
  // Only one slash is dropped: "/%2Ftmp%2Fa.png" becomes "%2Ftmp%2Fa.png", then "/tmp/a.png". What
  // remains must be absolute, and a NUL would cut the name short in system calls.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto decoded = percent_decode(path);
  if (!decoded || decoded->empty() || decoded->front() != '/' ||
      decoded->find('\0') != std::string::npos) {
    respond(text_reply(400, "chemin invalide"));
    return;
  }
  std::error_code ec;
  const fs::path file = fs::canonical(*decoded, ec);
  if (ec) {
    respond(text_reply(404, "fichier introuvable"));
    return;
  }
  // Only the roots that hold the requested name are kept, so a file swapped in from a different
  // allowed root is refused after the open.
  std::vector<fs::path> asked_from;
  for (auto& root : allowed_roots())
    if (inside(file, root)) asked_from.push_back(std::move(root));
  if (asked_from.empty()) {
    respond(text_reply(403, "accès refusé"));
    return;
  }
  ReadFault fault;
  auto opened = RegularFile::open(file, &fault);
  if (!opened) {
    // What is not a regular file counts as not found; 500 is left for a regular file that could
    // not be opened.
    const bool absent = fault == ReadFault::Missing || fault == ReadFault::WrongKind ||
                        !fs::is_regular_file(file, ec);
    respond(absent ? text_reply(404, "fichier introuvable")
                   : text_reply(500, "lecture impossible"));
    return;
  }
  const auto really = opened_path(opened->fd());
  if (!really || std::none_of(asked_from.begin(), asked_from.end(),
                              [&](const fs::path& root) { return inside(*really, root); })) {
    respond(text_reply(403, "accès refusé"));
    return;
  }
  auto read = opened->read_all(std::numeric_limits<std::size_t>::max());
  if (!read) {
    respond(text_reply(500, "lecture impossible"));
    return;
  }
  SchemeResponse r;
  r.headers = {{"Content-Type", mime_of(file)},
               {"Access-Control-Allow-Origin", kPageOrigin},
               {"Cache-Control", "no-store"}};
  {
    // Gone before the answer is written out: a large file is not held twice meanwhile.
    const std::string data = std::move(read).value();
    r.body.assign(data.begin(), data.end());
  }
  respond(std::move(r));
}

}  // namespace zv::host
