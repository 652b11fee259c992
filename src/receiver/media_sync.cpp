/*
 * Turns a received original into a complete photo: picks a usable name and a free place for it,
 * makes its proxy and thumbnail, then writes the paths into the catalogue. make_attached_media
 * does the image work and touches no row; record_attached_media then logs its warnings and updates
 * the photo under the catalogue lock. Both work out the proxy and thumbnail paths afresh from the
 * same MediaAttachment, so it must not change between the two calls.
 */
#include "zelvio/receiver/media_sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/catalog/photos/photo_dimensions.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/core/utf8.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/raw_client.h"
#include "zelvio/imaging/thumbnail.h"

namespace zv::receiver {

namespace {

constexpr const char* kMediaLog = "zelvio_lib::receiver::media_sync";

bool replaced_in_names(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) ||
         std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

}  // namespace

// Only the part after the last slash or backslash counts, whichever system named the file:
// "C:\img\a:b?.jpg" gives "a_b_.jpg". A name that comes out empty, such as ".." or "...", is
// replaced by the first 16 characters of the hash followed by ".bin".
std::string received_file_name(const std::optional<std::string>& original_filename,
                               std::string_view content_hash) {
  std::string_view last;
  if (original_filename) {
    last = *original_filename;
    if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos)
      last = last.substr(sep + 1);
    if (last == "..") last = {};
  }
  std::vector<char32_t> cps = decode_utf8(last);
  if (cps.size() > 120) cps.resize(120);
  for (auto& c : cps)
    if (replaced_in_names(c)) c = U'_';
  std::size_t b = 0, e = cps.size();
  while (b < e && is_unicode_white_space(cps[b])) ++b;
  while (e > b && is_unicode_white_space(cps[e - 1])) --e;
  while (b < e && cps[b] == U'.') ++b;
  while (e > b && cps[e - 1] == U'.') --e;
  std::string name;
  for (std::size_t i = b; i < e; ++i) append_utf8(name, cps[i]);
  if (name.empty()) return std::string(content_hash.substr(0, 16)) + ".bin";
  return name;
}

std::filesystem::path free_raw_destination(const std::filesystem::path& raw_dir,
                                           const std::optional<std::string>& original_filename,
                                           std::string_view content_hash) {
  const std::string name = received_file_name(original_filename, content_hash);
  const std::string prefix(content_hash.substr(0, 8));
  // symlink_status does not follow links, so a link whose target is gone still counts as taken.
  auto taken = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
  };
  std::filesystem::path dest = raw_dir / name;
  if (!taken(dest)) return dest;
  dest = raw_dir / (prefix + "-" + name);
  // With a hash starting 0123abcd and a.jpg taken, the names tried are 0123abcd-a.jpg, then
  // 0123abcd-2-a.jpg, then 0123abcd-3-a.jpg.
  for (unsigned n = 2; taken(dest); ++n) dest = raw_dir / fmt::format("{}-{}-{}", prefix, n, name);
  return dest;
}

std::pair<std::filesystem::path, std::filesystem::path> attached_media_files(
    const MediaAttachment& media) {
  std::string stem = media.raw_path.stem().string();
  // U+FFFD in the decoded stem marks bytes that are not valid text; the proxy and thumbnail then
  // take the fallback stem, while the original keeps its own name.
  const auto cps = decode_utf8(stem);
  if (stem.empty() || std::find(cps.begin(), cps.end(), U'\uFFFD') != cps.end())
    stem = media.fallback_stem;
  return {media.proxy_dir / (stem + ".jpg"), media.thumbs_dir / (stem + ".jpg")};
}

AttachedMedia make_attached_media(const MediaAttachment& media) {
  AttachedMedia made;
  const auto [proxy, thumb] = attached_media_files(media);
  if (auto r =
          imaging::write_proxy_file_in_bands(media.raw_path, proxy, media.proxy_max_size,
                                             media.proxy_quality, std::uint32_t(media.orientation));
      !r)
    made.warnings.push_back(
        fmt::format("[Media] proxy non généré pour {} : {}", media.photo_id, r.error()));
  std::error_code ec;
  // The thumbnail is drawn from the proxy, not from the original, so without a proxy file there is
  // none. Either failure stays a warning and the original can still be recorded.
  if (std::filesystem::exists(proxy, ec))
    if (auto r = imaging::generate_thumbnail(proxy, thumb, 320, 80); !r)
      made.warnings.push_back(
          fmt::format("[Media] vignette non générée pour {} : {}", media.photo_id, r.error()));
  return made;
}

Status record_attached_media(catalog::CatalogState& state, const MediaAttachment& media,
                             const AttachedMedia& made) {
  for (const auto& w : made.warnings) ZV_WARN(kMediaLog, "{}", w);
  const auto [proxy, thumb] = attached_media_files(media);
  std::error_code ec;
  if (std::filesystem::exists(proxy, ec))
    catalog::fill_photo_dimensions(state, media.photo_id, media.raw_path, proxy);
  auto g = catalog::lock_open_catalog(state);
  if (!g)
    return fail(g.error() == catalog::kCatalogNotOpen ? "Aucun catalogue ouvert." : g.error());
  const std::string raw = catalog::stored_text(media.root, media.raw_path);
  // What is stored follows the disk, not the warnings: a proxy or thumbnail that is not there is
  // recorded as empty text.
  const std::string proxy_text =
      std::filesystem::exists(proxy, ec) ? catalog::stored_text(media.root, proxy) : "";
  const std::string thumb_text =
      std::filesystem::exists(thumb, ec) ? catalog::stored_text(media.root, thumb) : "";
  return catalog::set_received_media_paths((**g)->conn, media.photo_id, raw, proxy_text,
                                           thumb_text);
}

Status attach_media_to_photo(catalog::CatalogState& state, const MediaAttachment& media) {
  return record_attached_media(state, media, make_attached_media(media));
}

}  // namespace zv::receiver
