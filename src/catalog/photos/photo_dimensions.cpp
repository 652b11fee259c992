/*
 * Brings a photo's row up to date with its files: the proxy size each time, the original size and
 * the EXIF text only where the row lacks them. The catalogue lock is taken twice, once to ask what
 * is missing and once to write, and the files are read outside both so that slow decoding does not
 * hold it. Nothing is reported to the caller: an unreadable file just leaves its columns as they
 * were.
 */
#include "zelvio/catalog/photos/photo_dimensions.h"

#include <optional>
#include <utility>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/json.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::catalog {

namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// RAW files go through the sidecar decoder and other files through the ordinary image reader.
Result<Size> read_size(const std::filesystem::path& path) {
  return imaging::is_raw_extension(path) ? imaging::raw_dimensions_via_sidecar(path)
                                         : imaging::read_image_dimensions(path);
}

}  // namespace

void fill_photo_dimensions(CatalogState& state, const std::string& photo_id,
                           const std::filesystem::path& original_path,
                           const std::filesystem::path& proxy_path) {
  const auto proxy = imaging::read_image_dimensions(proxy_path);
  std::pair<bool, bool> missing;
  {
    // The guard ends with this block, which frees the lock before the original is opened.
    auto g = lock_open_catalog(state);
    if (!g) return;
    // A width of 0 counts as missing just like NULL, and so does an empty EXIF text.
    auto r = (**g)->conn.query_row(
        "SELECT (original_width IS NULL OR original_width = 0), "
        "(exif_json IS NULL OR exif_json = '') FROM photos WHERE id = ?1",
        {photo_id}, [](const sql::Row& row) -> Result<std::pair<bool, bool>> {
          ZV_TRY(bool size, row.get<bool>(0));
          ZV_TRY(bool exif, row.get<bool>(1));
          return std::pair{size, exif};
        });
    // If the row cannot be read, nothing is written, not even the proxy size.
    if (!r) return;
    missing = *r;
  }
  // The failure value only marks that there is nothing to read. Its text goes nowhere, and the
  // test on original below then skips the update.
  const auto original = missing.first ? read_size(original_path) : Result<Size>(fail("connue"));
  std::optional<std::string> exif;
  if (missing.second)
    if (auto e = imaging::extract_exif(original_path)) exif = dump_compact(e->to_json());

  auto g = lock_open_catalog(state);
  if (!g) return;
  sql::Db& conn = (**g)->conn;
  if (proxy)
    (void)conn.execute(
        "UPDATE photos SET width = ?1, height = ?2, updated_at = updated_at "
        "WHERE id = ?3",
        {std::int64_t(proxy->first), std::int64_t(proxy->second), photo_id});
  if (original)
    (void)conn.execute(
        "UPDATE photos SET original_width = ?1, original_height = ?2, "
        "updated_at = updated_at WHERE id = ?3",
        {std::int64_t(original->first), std::int64_t(original->second), photo_id});
  if (exif)
    (void)conn.execute("UPDATE photos SET exif_json = ?1, updated_at = updated_at WHERE id = ?2",
                       {*exif, photo_id});
}

}  // namespace zv::catalog
