// Received media: what the workstation fills in for a photo once its files are in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/catalog/catalog_state.h"

namespace zv::receiver {

// The name a received original is filed under: the last component of `original_filename` ('/'
// and '\\' both separate), at most 120 characters, control characters and <>:"/\\|?* as "_",
// white space then dots trimmed at both ends; the first 16 characters of the content hash and
// ".bin" when nothing is left. Case sending files its originals by the same rule.
std::string received_file_name(const std::optional<std::string>& original_filename,
                               std::string_view content_hash);
// Where in `raw_dir` that file goes without replacing another: the name, else "<8 hex>-<name>",
// else the first free "<8 hex>-2-<name>", "<8 hex>-3-<name>", ...
std::filesystem::path free_raw_destination(const std::filesystem::path& raw_dir,
                                           const std::optional<std::string>& original_filename,
                                           std::string_view content_hash);

struct MediaAttachment {
  std::string photo_id;
  std::filesystem::path raw_path;  // the original, already in place
  std::filesystem::path proxy_dir;
  std::filesystem::path thumbs_dir;
  std::filesystem::path root;
  std::string fallback_stem;  // first 16 characters of the content hash
  std::int32_t orientation = 1;
  std::uint32_t proxy_max_size = 0;
  std::uint8_t proxy_quality = 0;
};

// The proxy and thumbnail files attach_media_to_photo makes for `media`, in this order.
std::pair<std::filesystem::path, std::filesystem::path> attached_media_files(
    const MediaAttachment& media);

// Makes the proxy (<stem>.jpg) and, when a proxy exists, the 320 px thumbnail, fills the
// photo's dimensions, then stores raw_path always and proxy_path/thumb_path when their files
// exist (updated_at left as it was). A proxy or thumbnail that cannot be made is only logged.
// Fails with "Aucun catalogue ouvert." or the database's text.
Status attach_media_to_photo(catalog::CatalogState& state, const MediaAttachment& media);

// attach_media_to_photo in two steps, so that the files of several photos can be made at once
// and recorded in order: the proxy and thumbnail files (any thread, no catalogue), then the
// warnings logged, the dimensions filled and the paths stored.
struct AttachedMedia {
  std::vector<std::string> warnings;
};
AttachedMedia make_attached_media(const MediaAttachment& media);
Status record_attached_media(catalog::CatalogState& state, const MediaAttachment& media,
                             const AttachedMedia& made);

}  // namespace zv::receiver
