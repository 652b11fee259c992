/*
 * Gathers a photo's edits and picks the file to decode, all under one hold of the catalogue lock,
 * which ends when the function returns.
 */
#include "zelvio/practice/vdds_push/edited_render.h"

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::vdds_push {

Result<EditedRenderInputs> render_edited_photo(catalog::CatalogState& state,
                                               const std::string& photo_id,
                                               const std::optional<std::filesystem::path>& proxy,
                                               const std::optional<std::filesystem::path>& raw) {
  ZV_TRY(auto guard, catalog::lock_open_catalog(state));
  sql::Db& db = (*guard)->conn;
  EditedRenderInputs out;
  // When nothing is loaded, out keeps its default adjustments and transforms, so the photo renders
  // unedited.
  if (auto loaded = export_queue::load_export_adjustments(db, photo_id)) {
    out.adjustments = std::move(loaded->first);
    out.transforms = std::move(loaded->second);
  }
  const auto config = settings::read_proxy_settings();
  const auto mode = config ? config->export_source : settings::ExportSourceMode::Proxy;
  std::optional<std::string> raw_text;
  if (raw) raw_text = raw->string();
  export_queue::choose_export_source(db, photo_id, raw_text, out.transforms, mode);
  // The flag sets the order of preference, not a requirement: with raw preferred but only a proxy
  // path given, the proxy is the source. It is read after choose_export_source, which is given the
  // transforms to work on.
  const auto& first = out.transforms.source_is_raw ? raw : proxy;
  const auto& second = out.transforms.source_is_raw ? proxy : raw;
  if (first)
    out.source = *first;
  else if (second)
    out.source = *second;
  else
    return fail("photo " + photo_id + " sans fichier source");
  return out;
}

}  // namespace zv::vdds_push
