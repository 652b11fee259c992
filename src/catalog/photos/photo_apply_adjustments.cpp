// A derived photo: the source rendered with basic adjustments into a new proxy and thumbnail,
// recorded as a child of the source in the same session.
#include <system_error>

#include "zelvio/catalog/photos/adjustments_params.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/uuid.h"
#include "zelvio/gpu/adjusted_proxy/adjusted_proxy.h"

namespace zv::catalog {

namespace {

constexpr std::uint32_t kProxyMax = 2560;
constexpr std::uint32_t kThumbMax = 300;
constexpr std::uint8_t kQuality = 92;

// read_source picks columns by their position in this list, so a new column belongs at the end.
// Moving one shifts the indices there.
constexpr const char* kSelectSource =
    "SELECT session_id, raw_path, proxy_path, thumb_path, orientation, original_filename, "
    "mime_type, rating, width, height FROM photos WHERE id = ?";

// The placeholders follow the column list one for one, and the value list in
// photo_apply_adjustments must keep that order. Only sync_status is a literal, so a derived photo
// starts as 'pending'.
constexpr const char* kInsertDerived =
    "INSERT INTO photos (id, session_id, parent_id, raw_path, proxy_path, thumb_path, "
    "original_filename, mime_type, width, height, orientation, rating, sync_status)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending')";

struct Source {
  std::string session_id;
  // Optional fields let a null column through as nullopt, and the caller then picks the fallback.
  // session_id has none, because the derived row has to join the source's session.
  std::optional<std::string> raw_path, proxy_path;
  std::optional<std::int64_t> orientation;
  std::optional<std::string> original_filename;
  std::optional<std::int64_t> rating;
};

Result<Source> read_source(const sql::Row& r) {
  Source s;
  ZV_TRY(s.session_id, r.get<std::string>(0));
  ZV_TRY(s.raw_path, r.get<std::optional<std::string>>(1));
  ZV_TRY(s.proxy_path, r.get<std::optional<std::string>>(2));
  // The index jumps from 2 to 4 and later from 5 to 7 because thumb_path and mime_type are
  // selected but not read here.
  ZV_TRY(s.orientation, r.get<std::optional<std::int64_t>>(4));
  ZV_TRY(s.original_filename, r.get<std::optional<std::string>>(5));
  ZV_TRY(s.rating, r.get<std::optional<std::int64_t>>(7));
  return s;
}

// Copied field by field between two separate types. A slider added to AdjustmentsParams has no
// effect on the render until it gets a line here.
gpu::ProxyAdjustments proxy_adjustments(const AdjustmentsParams& p) {
  gpu::ProxyAdjustments a;
  a.brightness = p.brightness;
  a.contrast = p.contrast;
  a.saturation = p.saturation;
  a.highlights = p.highlights;
  a.shadows = p.shadows;
  a.gamma = p.gamma;
  a.temperature = p.temperature;
  a.tint = p.tint;
  a.vibrance = p.vibrance;
  a.exposure = p.exposure;
  a.white_point = p.white_point;
  a.black_point = p.black_point;
  a.vignette_amount = p.vignette_amount;
  a.vignette_size = p.vignette_size;
  a.vignette_roundness = p.vignette_roundness;
  a.vignette_feather = p.vignette_feather;
  a.grain_amount = p.grain_amount;
  a.grain_size = p.grain_size;
  return a;
}

// "<stem>_edit.jpg"; "photo" for a name without a stem; the new id when the source has no name.
std::string derived_filename(const std::optional<std::string>& original, const std::string& id) {
  if (!original) return id + "_edit.jpg";
  // Only the last path part counts, and only its last extension goes: "a/IMG_12.CR2" gives
  // "IMG_12_edit.jpg", and "x.tar.gz" gives "x.tar_edit.jpg".
  const fs::path name = fs::path(*original).filename();
  std::string stem = name.stem().string();
  // "." and ".." have a stem that is not empty, so they need a test of their own.
  if (stem.empty() || name == "." || name == "..") stem = "photo";
  return stem + "_edit.jpg";
}

// The error_code overload keeps fs::exists from throwing. A path that cannot be examined counts as
// absent.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

}  // namespace

Result<ordered_json> photo_apply_adjustments(CatalogState& state, const AdjustmentsParams& params) {
  // The guard lives until the function returns, so db stays valid and the render below also runs
  // under the catalogue lock.
  ZV_TRY(auto guard, lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  const fs::path root = (*guard)->config.root_path;

  auto source = db.query_row(kSelectSource, {params.photo_id}, read_source);
  if (!source) return fail("Photo non trouvée: " + source.error());

  const fs::path raw = resolve_catalog_path(root, source->raw_path.value_or(""));
  const fs::path proxy = resolve_catalog_path(root, source->proxy_path.value_or(""));
  // The original is preferred as the render source, and the proxy stands in when the original is
  // not on disk. The flag is kept because it also decides the orientation below.
  const bool from_original = file_exists(raw);
  const fs::path& render_from = from_original ? raw : proxy;

  const std::string new_id = uuid_v4();
  // The folder comes from the source's proxy path even when the render reads the original. A path
  // without a parent is refused before anything is created.
  const fs::path proxy_dir = proxy.parent_path();
  if (proxy_dir.empty()) return fail("Impossible de déterminer le dossier proxy");
  const fs::path above = proxy_dir.parent_path();
  // The thumbs folder is a sibling of the proxy folder: "/c/s1/proxies" gives "/c/s1/thumbs".
  // Without a usable level above (a bare "proxies", or "/" whose parent is itself), it goes inside
  // the proxy folder.
  const fs::path thumbs_dir = (above.empty() || above == proxy_dir ? proxy_dir : above) / "thumbs";
  // Files on disk are named after the new id, so two edits of one photo get different names. The
  // readable name goes only into the row and the answer.
  const std::string file_name = new_id + "_edit.jpg";
  const fs::path new_proxy = proxy_dir / file_name;
  const fs::path new_thumb = thumbs_dir / file_name;

  std::error_code ec;
  fs::create_directories(thumbs_dir, ec);
  // A folder that already exists is not an error for create_directories.
  if (ec) return fail("Erreur création dossier thumbs: " + error_code_text(ec));

  // The proxy was written upright; only the original still needs the photo's turn.
  const std::int64_t o = from_original ? source->orientation.value_or(1) : 1;
  // Values outside 1 to 8 fall back to 1, which means no turn: 6 stays 6, while 0 or 9 becomes 1.
  const std::uint32_t orientation = o >= 1 && o <= 8 ? std::uint32_t(o) : 1;
  auto rendered =
      gpu::generate_adjusted_proxy(render_from, new_proxy, new_thumb, proxy_adjustments(params),
                                   orientation, kProxyMax, kThumbMax, kQuality);
  // The row is inserted only after a successful render, since it needs the rendered width and
  // height.
  if (!rendered) return fail("Erreur ajustements: " + rendered.error());

  const std::string original_filename = derived_filename(source->original_filename, new_id);
  // Width and height are those of the rendered proxy. Orientation is stored as 1 because the
  // render has already applied the turn, and the source's value would turn the picture twice. A
  // null rating stays null.
  auto inserted = db.execute(
      kInsertDerived, {new_id, source->session_id, params.photo_id, std::string(),
                       stored_text(root, new_proxy), stored_text(root, new_thumb),
                       original_filename, std::string("image/jpeg"), std::int64_t(rendered->width),
                       std::int64_t(rendered->height), std::int64_t(1), source->rating});
  if (!inserted) return fail("Erreur insertion photo dérivée: " + inserted.error());

  ordered_json answer;
  answer["success"] = true;
  answer["id"] = new_id;
  answer["parentId"] = params.photo_id;
  answer["width"] = rendered->width;
  answer["height"] = rendered->height;
  answer["proxyPath"] = new_proxy.string();
  answer["thumbPath"] = new_thumb.string();
  answer["originalFilename"] = original_filename;
  answer["sessionId"] = source->session_id;
  return answer;
}

}  // namespace zv::catalog
