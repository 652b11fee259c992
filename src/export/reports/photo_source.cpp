/*
 * Picks the file and the edits from which a photo is rendered, and hands out the open catalogue
 * under its lock. The edits are loaded before the file is chosen, because the transforms take part
 * in that choice.
 */
#include "photo_source.h"

#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/export/queue/sources.h"

namespace zv::reports {

std::optional<std::filesystem::path> absolute_stored_path(const std::filesystem::path& root,
                                                          const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return catalog::resolve_catalog_path(root, *s);
}

settings::ExportSourceMode export_source_preference(const host::App& app) {
  auto config = settings::get_proxy_config(app);
  return config ? config->export_source : settings::ExportSourceMode::Proxy;
}

std::optional<PhotoSource> resolve_photo_source(sql::Db& db, const std::string& photo_id,
                                                const std::optional<std::filesystem::path>& proxy,
                                                const std::optional<std::filesystem::path>& raw,
                                                settings::ExportSourceMode preference) {
  PhotoSource out;
  if (auto loaded = export_queue::load_export_adjustments(db, photo_id)) {
    out.adjustments = std::move(loaded->first);
    out.transforms = std::move(loaded->second);
  }
  std::optional<std::string> raw_text;
  if (raw) raw_text = raw->string();
  const bool original =
      export_queue::choose_export_source(db, photo_id, raw_text, out.transforms, preference);
  // The choice only sets the order of trial: if the original is wanted but raw is absent, the
  // proxy is used, and the other way round.
  const auto& first = original ? raw : proxy;
  const auto& second = original ? proxy : raw;
  if (first) {
    out.path = *first;
  } else if (second) {
    out.path = *second;
  } else {
    return std::nullopt;
  }
  return out;
}

Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = state.inner.lock();
  if (!g) return fail("Lock error: " + g.error());
  // The lock can succeed while no catalogue is open, so the content is checked separately.
  if (!**g) return fail(catalog::kCatalogNotOpen);
  // The guard is moved out still locked; the caller holds the lock for as long as it keeps the
  // guard.
  return std::move(g).value();
}

std::string blocking_failure(const std::string& reason) {
  return "Le travail confié au pool de tâches bloquantes a échoué : " + reason;
}

}  // namespace zv::reports
