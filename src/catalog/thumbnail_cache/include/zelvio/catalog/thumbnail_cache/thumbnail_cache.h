// The per-user cache of edited thumbnails: the flat folder "thumbnails" in the host's per-user
// cache folder, holding
//   keyed entries     "<64 hex digits of a BLAKE3 digest>.jpg", one render each, named after
//                     everything the render depends on (thumbnail_cache_key);
//   current thumbnails "<photoId>_cached_<ms since 1970>.jpg", one per photo; the photo row's
//                     cached_thumbnail_path holds the bare name.
// Stored names are not trusted: only files lying in the cache folder are ever given out.
// Free functions, no state, no lock; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/geometry_model/crop_records.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::cmd {
class Registry;
}

namespace zv::thumbnail_cache {

using geometry_model::CropData;

namespace fs = std::filesystem;

inline constexpr const char* kThumbnailCacheLog = "zelvio_lib::catalog::thumbnail_cache";

// The cache folder, created with its parents when missing. "Impossible d'obtenir le cache dir"
// when the per-user cache folder is unknown, "Impossible de créer le répertoire de cache" when
// the folder cannot be made.
Result<fs::path> thumbnail_cache_dir(const host::App& app);

// A stored thumbnail name as a path, without creating or checking anything: "" gives "", a bare
// file name the cache folder joined with it, an absolute path lying directly in the cache folder
// itself. Any other text (a folder part, "..", an absolute path elsewhere, a drive path) is
// refused with "Vignette hors du cache : <text>"; "Impossible d'obtenir le cache dir" when the
// cache folder is unknown.
Result<fs::path> thumbnail_cache_path(const host::App& app, std::string_view stored);

// The file of a photo's current thumbnail when it can be shown: none for "", a refused name or
// a missing file (logged at debug "[Thumbnail] cached_thumbnail_path absent du disque → repli:
// <path>"). Invalid text in the path is replaced.
std::optional<std::string> resolve_cached_thumbnail_path(const host::App& app,
                                                         std::string_view stored);

// The keyed entry's file name: BLAKE3 over the photo id, then (when the proxy file's metadata
// reads and it is not older than 1970) its modification time in nanoseconds and its byte size
// as two u64 little-endian, the adjustments JSON text, the transform text when given, and the
// thumbnail size as u32 little-endian; 64 lowercase hex digits and ".jpg".
std::string thumbnail_cache_key(std::string_view photo_id,
                                const std::optional<fs::path>& proxy_path,
                                std::string_view adjustments_json,
                                const std::optional<std::string>& transform_text,
                                std::uint32_t thumb_size);

// "rotation:<deg>,flip_h:<bool>,flip_v:<bool>,crop:<crop text>", the crop text being "none" or
// "x,y,width,height,rot:<angle>" with ",pad" when the crop pads outside; numbers in their
// shortest round-trip form without exponent.
std::string thumbnail_transform_text(double rotation, bool flip_h, bool flip_v,
                                     const std::optional<CropData>& crop);

// The bytes of a keyed entry; none when missing (silently) or unreadable (warned).
std::optional<std::vector<std::uint8_t>> thumbnail_cache_read(const fs::path& folder,
                                                              std::string_view key);
// Writes a keyed entry, replacing an earlier one. "Impossible d'écrire le cache: <path>".
Status thumbnail_cache_write(const fs::path& folder, std::string_view key,
                             std::span<const std::uint8_t> bytes);

// ---- current thumbnails ----

// True for a non-empty id made only of ASCII letters, digits, '-' and '_'.
bool is_plain_photo_id(std::string_view photo_id);
// "<photoId>_cached_<ms>.jpg"; "Identifiant de photo invalide : <id>" for an id that is not a
// plain name.
Result<std::string> current_thumbnail_name(std::string_view photo_id, std::int64_t unix_ms);
// Writes `bytes` as the photo's new current thumbnail in `folder` (through a temporary file
// and a rename) and answers its full path; the older ones stay until
// remove_other_current_thumbnails. Refuses an id that is not a plain name, writing nothing.
Result<fs::path> write_current_thumbnail(const fs::path& folder, std::string_view photo_id,
                                         std::span<const std::uint8_t> bytes);
// Deletes "<photoId>_cached*.jpg" in `folder` but `keep_name`; failures are skipped.
void remove_other_current_thumbnails(const fs::path& folder, std::string_view photo_id,
                                     std::string_view keep_name);

// ---- commands ----

struct ThumbnailCacheStats {
  std::uint64_t total_files = 0;
  std::uint64_t total_size_bytes = 0;
  double total_size_mb = 0;
  ordered_json to_json() const;
};

// Deletes and re-creates the folder (nothing when it does not exist). "Erreur suppression
// cache: …", "Erreur recréation cache: …".
Status thumbnail_cache_clear(const host::App& app);
// Regular files directly in the folder (created when missing); zeros when it cannot be listed.
Result<ThumbnailCacheStats> thumbnail_cache_stats(const host::App& app);

// thumbnail_cache_clear, thumbnail_cache_stats.
void register_thumbnail_cache_commands(cmd::Registry& r);

}  // namespace zv::thumbnail_cache
