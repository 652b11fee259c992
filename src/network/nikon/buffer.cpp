#include <map>
#include <mutex>

#include "store.h"
#include "zelvio/core/files.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"

namespace zv::nikon {

namespace {

// One lock for index.json and cameras.json: each operation holds it from its read to its write.
std::mutex g_buffer_mutex;

fs::path index_path(const fs::path& dir) { return dir / "index.json"; }
fs::path cameras_path(const fs::path& dir) { return dir / "cameras.json"; }

Result<std::vector<BufferEntry>> read_buffer_index(const fs::path& dir) {
  ReadFault fault = ReadFault::None;
  auto text = read_regular_file(index_path(dir), 256 << 20, &fault);
  if (!text) {
    if (fault == ReadFault::Missing) return std::vector<BufferEntry>{};
    return fail(text.error());
  }
  auto j = parse_json_strict(*text);
  if (!j) return fail(j.error());
  if (!j->is_object()) return fail(invalid_type(*j, "struct IndexFile"));
  std::vector<json> items;
  FieldReader r(*j, "struct IndexFile");
  r.req("entries", items);
  if (!r.ok()) return fail(r.error());
  std::vector<BufferEntry> out;
  for (const auto& item : items) {
    ZV_TRY(auto e, BufferEntry::from_json(item));
    out.push_back(std::move(e));
  }
  return out;
}

Status write_buffer_index(const fs::path& dir, const std::vector<BufferEntry>& entries) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  ordered_json arr = ordered_json::array();
  for (const auto& e : entries) arr.push_back(e.to_json());
  ordered_json file;
  file["entries"] = std::move(arr);
  return write_file_atomically(index_path(dir), dump_pretty(file));
}

std::map<std::string, std::uint32_t> read_cameras(const fs::path& dir) {
  std::map<std::string, std::uint32_t> m;
  auto text = read_regular_file(cameras_path(dir), 16 << 20);
  if (!text) return m;
  auto j = parse_json(*text);
  if (!j) return m;
  auto r = read_value<std::map<std::string, std::uint32_t>>(*j);
  if (r) m = std::move(*r);
  return m;
}

}  // namespace

ordered_json BufferEntry::to_json() const {
  ordered_json j;
  j["id"] = id;
  j["filename"] = filename;
  j["folder"] = folder;
  j["captureDate"] = capture_date;
  j["size"] = size;
  j["camera"] = camera;
  j["downloadedAt"] = downloaded_at;
  j["importedSessions"] = imported_sessions;
  return j;
}

Result<BufferEntry> BufferEntry::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct BufferEntry"));
  BufferEntry e;
  FieldReader r(j, "struct BufferEntry");
  r.req("id", e.id).req("filename", e.filename).req("folder", e.folder);
  r.req("captureDate", e.capture_date).req("size", e.size).req("camera", e.camera);
  r.req("downloadedAt", e.downloaded_at).opt("importedSessions", e.imported_sessions, false);
  return r.finish(std::move(e));
}

ordered_json BufferProgress::to_json() const {
  ordered_json j;
  j["received"] = received;
  j["expected"] = expected ? ordered_json(*expected) : ordered_json(nullptr);
  j["currentFilename"] = current_filename;
  j["currentPct"] = current_pct;
  return j;
}

Result<std::vector<BufferEntry>> list_buffer_entries(const fs::path& dir) {
  std::lock_guard l(g_buffer_mutex);
  return read_buffer_index(dir);
}

Status add_buffer_entry(const fs::path& dir, BufferEntry e) {
  std::lock_guard l(g_buffer_mutex);
  ZV_TRY(auto entries, read_buffer_index(dir));
  entries.push_back(std::move(e));
  return write_buffer_index(dir, entries);
}

Result<std::optional<BufferEntry>> mark_buffer_entry_imported(const fs::path& dir,
                                                              const std::string& id,
                                                              const std::string& session_id) {
  std::lock_guard l(g_buffer_mutex);
  ZV_TRY(auto entries, read_buffer_index(dir));
  std::optional<BufferEntry> copy;
  for (auto& e : entries) {
    if (e.id != id) continue;
    if (std::find(e.imported_sessions.begin(), e.imported_sessions.end(), session_id) ==
        e.imported_sessions.end())
      e.imported_sessions.push_back(session_id);
    copy = e;
    break;
  }
  ZV_TRY_VOID(write_buffer_index(dir, entries));
  return copy;
}

Result<std::size_t> delete_buffer_entries(const fs::path& dir,
                                          const std::vector<std::string>& ids) {
  std::vector<BufferEntry> removed;
  {
    std::lock_guard l(g_buffer_mutex);
    ZV_TRY(auto entries, read_buffer_index(dir));
    std::vector<BufferEntry> kept;
    for (auto& e : entries) {
      if (std::find(ids.begin(), ids.end(), e.id) != ids.end())
        removed.push_back(std::move(e));
      else
        kept.push_back(std::move(e));
    }
    ZV_TRY_VOID(write_buffer_index(dir, kept));
  }
  for (const auto& e : removed) {
    if (!entry_names_are_safe(e)) continue;  // an edited entry: drop it, touch no file
    std::error_code ec;
    fs::remove(buffer_file_path(e, dir), ec);
    fs::remove(buffer_thumb_path(e, dir), ec);
  }
  return removed.size();
}

std::optional<std::uint32_t> last_camera_handle(const fs::path& dir, const std::string& camera) {
  std::lock_guard l(g_buffer_mutex);
  auto m = read_cameras(dir);
  auto it = m.find(camera);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

Status record_camera_handle(const fs::path& dir, const std::string& camera, std::uint32_t handle) {
  std::lock_guard l(g_buffer_mutex);
  auto m = read_cameras(dir);
  auto it = m.find(camera);
  std::uint32_t current = it == m.end() ? 0 : it->second;
  if (handle <= current) return {};
  m[camera] = handle;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = v;  // std::map: ascending byte order
  return write_file_atomically(cameras_path(dir), dump_pretty(j));
}

BufferEntry new_buffer_entry(std::string filename, std::string folder, std::string capture_date,
                             std::uint64_t size, std::string camera) {
  BufferEntry e;
  e.id = uuid_v4();
  e.filename = std::move(filename);
  e.folder = std::move(folder);
  e.capture_date = std::move(capture_date);
  e.size = size;
  e.camera = std::move(camera);
  e.downloaded_at = format_rfc3339(wall_now(), SecondsFormat::AutoSi, true);
  return e;
}

std::string buffer_extension(const std::string& filename) {
  return lower_extension(filename, LeadingDot::starts_the_extension).value_or("bin");
}

fs::path buffer_file_path(const BufferEntry& e, const fs::path& dir) {
  return dir / (e.id + "." + buffer_extension(e.filename));
}

fs::path buffer_thumb_path(const BufferEntry& e, const fs::path& dir) {
  return dir / (e.id + ".thumb.jpg");
}

bool entry_names_are_safe(const BufferEntry& e) {
  if (e.id.size() != 36 || !is_uuid_text(e.id)) return false;
  auto ext = buffer_extension(e.filename);
  if (ext.size() > 8) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool is_bufferable_photo(const std::string& name) {
  if (name.find('.') == std::string::npos) return false;
  auto ext = buffer_extension(name);
  for (const char* ok : {"jpg", "jpeg", "nef", "nrw", "heic", "heif", "hif"})
    if (ext == ok) return true;
  return false;
}

namespace {
// Unicode white space in UTF-8 at position i: its byte length, 0 when none.
std::size_t space_at(const std::string& s, std::size_t i) {
  static const char* const kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (const char* sp : kSpaces) {
    std::size_t n = std::char_traits<char>::length(sp);
    if (s.compare(i, n, sp) == 0) return n;
  }
  return 0;
}
}  // namespace

std::string safe_file_name(const std::string& name) {
  std::string a;
  for (char c : name) a += (c == '/' || c == ':' || c == '\\') ? '_' : c;
  std::string b;
  for (std::size_t i = 0; i < a.size();) {
    if (a.compare(i, 2, "..") == 0) {
      b += '_';
      i += 2;
    } else {
      b += a[i++];
    }
  }
  std::size_t start = 0;
  while (start < b.size()) {
    auto n = space_at(b, start);
    if (!n) break;
    start += n;
  }
  std::size_t end = b.size();
  for (bool trimmed = true; trimmed && end > start;) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= end - start; ++n)
      if (space_at(b, end - n) == n) {
        end -= n;
        trimmed = true;
        break;
      }
  }
  return b.substr(start, end - start);
}

std::string camera_folder_name(const std::string& path) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    pieces.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() < 2) return "";
  return pieces[pieces.size() - 2];
}

}  // namespace zv::nikon
