/*
 * Names, reads, writes and sweeps the thumbnail files of one folder, found anew from the host's
 * cache path at each call that needs it. Keyed entries go through thumbnail_cache_key, which
 * hashes the render's inputs so that changed inputs lead to another file name, and are then read
 * or written under that name. Current thumbnails carry the photo id and a time instead: a new one
 * is written first and the older ones are removed by a separate call. Both kinds are written
 * through the same staged replacement.
 */
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"

#include <sys/stat.h>

#include <chrono>
#include <limits>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/log.h"
#include "zelvio/core/stored_path.h"
#include "zelvio/host/paths.h"

namespace zv::thumbnail_cache {

using geometry_model::CropData;
using geometry_model::shortest_number;

namespace {

constexpr const char* kNoCacheDir = "Impossible d'obtenir le cache dir";

// Only computes the path. Callers that need the folder on disk go through thumbnail_cache_dir, so
// resolving a stored name creates nothing.
Result<fs::path> cache_folder() {
  auto base = host::app_cache_dir();
  if (!base) return fail(kNoCacheDir);
  return *base / "thumbnails";
}

// The explicit length 4 keeps the zero byte in the set of refused characters; without it the set
// would end at the colon.
bool is_bare_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." &&
         s.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

// Shifting fixes the byte order whatever the machine's own: 1234, or 0x4D2, is hashed as D2 04 and
// six zeros.
void put_u64_le(hashing::Blake3& h, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b, sizeof b);
}

void put_u32_le(hashing::Blake3& h, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  h.update(b, sizeof b);
}

// A reader never meets half a JPEG; the cache is made again at will, so nothing is synced.
Status write_replacing(const fs::path& target, std::span<const std::uint8_t> bytes) {
  ZV_TRY(StagedFile file, StagedFile::create(target, {.durable = false}));
  // A failed write returns here, before commit() can put the new file in place.
  ZV_TRY_VOID(file.write(bytes));
  return file.commit();
}

// Invalid UTF-8 replaced, as the page receives text.
std::string lossy_text(const std::string& s) {
  // The replace handler puts U+FFFD where bytes are not valid UTF-8; the default handler would
  // throw. Parsing the quoted text back undoes the JSON escapes.
  const std::string quoted = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
  return json::parse(quoted).get<std::string>();
}

// 7 and 4 are the lengths of "_cached" and ".jpg". The size test comes first so that no substr
// starts past the end and the two parts cannot overlap. With id "a", "ab_cached_1.jpg" fails
// because "b_cache" follows the "a".
bool current_name_of(std::string_view name, std::string_view photo_id) {
  return name.size() >= photo_id.size() + 7 + 4 && name.substr(0, photo_id.size()) == photo_id &&
         name.substr(photo_id.size(), 7) == "_cached" && name.substr(name.size() - 4) == ".jpg";
}

}  // namespace

Result<fs::path> thumbnail_cache_dir(const host::App&) {
  ZV_TRY(fs::path dir, cache_folder());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return fail("Impossible de créer le répertoire de cache");
  return dir;
}

Result<fs::path> thumbnail_cache_path(const host::App&, std::string_view stored) {
  // Answered before the folder is looked up, so an empty name succeeds even when the cache folder
  // is unknown.
  if (stored.empty()) return fs::path();
  ZV_TRY(fs::path dir, cache_folder());
  if (is_bare_name(stored)) return dir / std::string(stored);
  if (is_absolute_stored_path(stored) && stored.find('\0') == std::string_view::npos) {
    const fs::path p{std::string(stored)};
    // Used for the comparison only; the path is returned as it was stored. "<cache>/../x.jpg"
    // normalises to a file beside the cache folder, so its parent differs and it is refused.
    const fs::path normal = p.lexically_normal();
    if (normal.has_filename() && is_bare_name(normal.filename().string()) &&
        normal.parent_path() == dir.lexically_normal())
      return p;
  }
  return fail("Vignette hors du cache : " + std::string(stored));
}

std::optional<std::string> resolve_cached_thumbnail_path(const host::App& app,
                                                         std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  auto p = thumbnail_cache_path(app, stored);
  if (!p) return std::nullopt;
  std::error_code ec;
  // An error while checking also gives false, and the thumbnail is then treated as missing.
  if (!fs::exists(*p, ec)) {
    ZV_DEBUG(kThumbnailCacheLog, "[Thumbnail] cached_thumbnail_path absent du disque → repli: {}",
             p->string());
    return std::nullopt;
  }
  return lossy_text(p->string());
}

std::string thumbnail_cache_key(std::string_view photo_id,
                                const std::optional<fs::path>& proxy_path,
                                std::string_view adjustments_json,
                                const std::optional<std::string>& transform_text,
                                std::uint32_t thumb_size) {
  // The order and width of the fields are part of the key: changing either makes the entries
  // already on disk unreachable.
  hashing::Blake3 h;
  h.update(photo_id);
  struct stat st {};
  // When the proxy cannot be read, both values are left out rather than hashed as zeros. A time
  // before 1970 is negative and would wrap in the unsigned conversion below.
  if (proxy_path && ::stat(proxy_path->c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    put_u64_le(
        h, std::uint64_t(st.st_mtim.tv_sec) * 1000000000ull + std::uint64_t(st.st_mtim.tv_nsec));
    put_u64_le(h, std::uint64_t(st.st_size));
  }
  h.update(adjustments_json);
  if (transform_text) h.update(*transform_text);
  put_u32_le(h, thumb_size);
  return h.finalize_hex() + ".jpg";
}

std::string thumbnail_transform_text(double rotation, bool flip_h, bool flip_v,
                                     const std::optional<CropData>& crop) {
  // The result is meant for hashing as well as reading, so a change in its wording, even a comma,
  // changes the keys built from it.
  std::string crop_text = "none";
  if (crop) {
    crop_text = shortest_number(crop->x) + "," + shortest_number(crop->y) + "," +
                shortest_number(crop->width) + "," + shortest_number(crop->height) +
                ",rot:" + shortest_number(crop->rotation_angle);
    if (crop->pad_outside) crop_text += ",pad";
  }
  return "rotation:" + shortest_number(rotation) + ",flip_h:" + (flip_h ? "true" : "false") +
         ",flip_v:" + (flip_v ? "true" : "false") + ",crop:" + crop_text;
}

std::optional<std::vector<std::uint8_t>> thumbnail_cache_read(const fs::path& folder,
                                                              std::string_view key) {
  const fs::path p = folder / std::string(key);
  std::error_code ec;
  // Tested apart from the read so that an ordinary miss stays silent and only a file that exists
  // but cannot be read is warned about.
  if (!fs::exists(p, ec)) return std::nullopt;
  auto text = read_regular_file(p, std::numeric_limits<std::size_t>::max());
  if (!text) {
    ZV_WARN(kThumbnailCacheLog, "[Thumbnail Cache] Erreur lecture {}: {}", key, text.error());
    return std::nullopt;
  }
  ZV_DEBUG(kThumbnailCacheLog, "[Thumbnail Cache] HIT: {}", key);
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

Status thumbnail_cache_write(const fs::path& folder, std::string_view key,
                             std::span<const std::uint8_t> bytes) {
  const fs::path p = folder / std::string(key);
  if (!write_replacing(p, bytes)) return fail("Impossible d'écrire le cache: " + p.string());
  ZV_DEBUG(kThumbnailCacheLog, "[Thumbnail Cache] Saved: {} ({} bytes)", key, bytes.size());
  return {};
}

bool is_plain_photo_id(std::string_view id) {
  if (id.empty()) return false;
  // Explicit ranges do not depend on the locale, and the bytes of a non-ASCII letter fall outside
  // them whether char is signed or not. With no dot or separator allowed, an id cannot add a
  // folder to a file name.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> current_thumbnail_name(std::string_view photo_id, std::int64_t unix_ms) {
  if (!is_plain_photo_id(photo_id))
    return fail("Identifiant de photo invalide : " + std::string(photo_id));
  return std::string(photo_id) + "_cached_" + std::to_string(unix_ms) + ".jpg";
}

Result<fs::path> write_current_thumbnail(const fs::path& folder, std::string_view photo_id,
                                         std::span<const std::uint8_t> bytes) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The id is checked here, before anything is written. Two writes for one photo within the same
  // millisecond share a name, and the later replaces the earlier.
  ZV_TRY(std::string name, current_thumbnail_name(photo_id, ms));
  const fs::path p = folder / name;
  ZV_TRY_VOID(write_replacing(p, bytes));
  return p;
}

// Call it after write_current_thumbnail with the name just written, so that the photo keeps a
// thumbnail throughout. An empty `keep_name` spares nothing that matches.
void remove_other_current_thumbnails(const fs::path& folder, std::string_view photo_id,
                                     std::string_view keep_name) {
  if (!is_plain_photo_id(photo_id)) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name == keep_name || !current_name_of(name, photo_id)) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

ordered_json ThumbnailCacheStats::to_json() const {
  // Keys come out in the order they are inserted here.
  ordered_json o;
  o["totalFiles"] = total_files;
  o["totalSizeBytes"] = total_size_bytes;
  o["totalSizeMb"] = total_size_mb;
  return o;
}

Status thumbnail_cache_clear(const host::App&) {
  auto base = host::app_cache_dir();
  if (!base) return std::move(base).take_error();
  // Built without thumbnail_cache_dir, which would create the folder and defeat the test for a
  // missing one.
  const fs::path dir = *base / "thumbnails";
  std::error_code ec;
  if (!fs::exists(dir, ec)) return {};
  fs::remove_all(dir, ec);
  if (ec) return fail("Erreur suppression cache: " + error_code_text(ec));
  fs::create_directories(dir, ec);
  if (ec) return fail("Erreur recréation cache: " + error_code_text(ec));
  ZV_INFO(kThumbnailCacheLog, "[Thumbnail Cache] Cache nettoyé");
  return {};
}

Result<ThumbnailCacheStats> thumbnail_cache_stats(const host::App& app) {
  ZV_TRY(fs::path dir, thumbnail_cache_dir(app));
  ThumbnailCacheStats s;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return s;
  for (const auto& entry : it) {
    std::error_code e;
    // The link test is needed because is_regular_file follows links: a link to a thumbnail would
    // otherwise be counted as a second file.
    if (entry.is_symlink(e) || !entry.is_regular_file(e)) continue;
    const auto size = entry.file_size(e);
    // A file may vanish between listing and measuring. file_size then returns the largest possible
    // value, which must not reach the total.
    if (e) continue;
    ++s.total_files;
    s.total_size_bytes += size;
  }
  // A megabyte is 1048576 bytes here, so 2621440 bytes give 2.5.
  s.total_size_mb = double(s.total_size_bytes) / 1048576.0;
  return s;
}

}  // namespace zv::thumbnail_cache
