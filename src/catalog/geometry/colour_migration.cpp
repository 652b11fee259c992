// Proxies made without colour management: listed, and rebuilt from their originals in sRGB at
// their present size. A photo found not to need it is remembered for the life of the process.
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include "geometry_common.h"
#include "proxy_rebuild.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/log.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/imaging/thumbnail.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::geometry {

using progressive_thumbnails::enqueue_thumbnail_regen_forced;

namespace {

// Ids found not to need a conversion; never cleared while the process runs.
Mutex<std::set<std::string>>& checked_set() {
  static auto* s = new Mutex<std::set<std::string>>;
  return *s;
}

// Holds resolved paths, so the file checks can run later without the catalogue.
struct Candidate {
  std::string id;
  fs::path proxy, original;
};

// True when the proxy carries no ICC profile and a transform to sRGB can be built from the
// original's profile. A null transform means there is nothing to convert. Both files are opened,
// so this belongs on the blocking pool.
bool needs_colour(const fs::path& proxy, const fs::path& original) {
  if (imaging::has_embedded_icc_profile(proxy.string())) return false;
  return imaging::build_srgb_transform(imaging::read_source_color_profile(original)) != nullptr;
}

// Collects the photos worth examining, newest first, without opening a picture. A missing session
// id binds NULL and selects all sessions. Both locks end with this function, so the slow file
// checks hold up nobody.
Result<std::vector<Candidate>> list_candidates(CatalogState& state,
                                               const std::optional<std::string>& session_id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  const fs::path& root = (*g)->config.root_path;
  auto stmt = (*g)->conn.prepare(
      "SELECT id, proxy_path, raw_path FROM photos\n"
      "                 WHERE deleted_at IS NULL AND (?1 IS NULL OR session_id = ?1)\n"
      "                   AND COALESCE(proxy_path, '') != ''\n"
      "                   AND COALESCE(raw_path, '') != ''\n"
      "                 ORDER BY created_at DESC");
  if (!stmt) return std::move(stmt).take_error();
  ZV_TRY_VOID(stmt->bind_all({session_id ? sql::Value(*session_id) : sql::Value()}));
  // Taken after the catalogue lock. The other user of this set takes it alone, so the two locks
  // can't wait on each other; keep this order if more code needs both.
  ZV_TRY(auto checked, checked_set().lock());
  std::vector<Candidate> out;
  for (;;) {
    ZV_TRY(bool more, stmt->step());
    if (!more) break;
    const sql::Row r = stmt->row();
    auto id = r.get<std::string>(0);
    auto proxy = r.get<std::string>(1);
    auto raw = r.get<std::string>(2);
    // An unreadable row is passed over like an already checked one, so a single bad record does
    // not empty the whole list.
    if (!id || !proxy || !raw || checked->count(*id)) continue;
    // Rows pointing outside the catalogue are passed over: no file of theirs is opened.
    auto p = catalog::resolve_inside_root(root, *proxy);
    auto o = catalog::resolve_inside_root(root, *raw);
    if (!p || !o) continue;
    out.push_back({*id, *p, *o});
  }
  return out;
}

// The photo's columns as they stood when the conversion began; the generation in it is the base
// for the new number.
struct ColourRow {
  std::string proxy_path;
  std::optional<std::string> raw_path, thumb_path;
  std::int32_t orientation = 1;
  std::int64_t generation = 1;
};

// An empty path means there is no usable file for that role. The proxy and the original must be
// checked before convert_files is called, since it reads both without testing.
struct ColourFiles {
  ColourRow row;
  std::optional<fs::path> proxy, original, thumb;
};

// Reads the row and confines its paths in one short hold of the lock, so the conversion itself can
// work from the copy with the catalogue free.
Result<ColourFiles> read_colour_row(CatalogState& state, const std::string& id) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  auto row = (*g)->conn.query_row(
      "SELECT proxy_path, raw_path, thumb_path, orientation, COALESCE(proxy_generation, 1)\n"
      "                     FROM photos WHERE id = ?",
      {id}, [](const sql::Row& r) -> Result<ColourRow> {
        ColourRow c;
        ZV_TRY(c.proxy_path, r.get<std::string>(0));
        ZV_TRY(c.raw_path, r.get<std::optional<std::string>>(1));
        ZV_TRY(c.thumb_path, r.get<std::optional<std::string>>(2));
        ZV_TRY(c.orientation, r.get<std::int32_t>(3));
        ZV_TRY(c.generation, r.get<std::int64_t>(4));
        return c;
      });
  if (!row) return fail("Photo non trouvée: " + row.error());
  const fs::path& root = (*g)->config.root_path;
  ColourFiles f;
  ZV_TRY(f.proxy, confined_path(root, row->proxy_path));
  ZV_TRY(f.original, confined_path(root, row->raw_path));
  ZV_TRY(f.thumb, confined_path(root, row->thumb_path));
  // Moved last because the three lines above still read the paths from the row.
  f.row = std::move(*row);
  return f;
}

// The file work of a conversion, on the blocking pool: a status word, or a message.
struct Converted {
  std::string status;
};

Result<Converted> convert_files(const ColourFiles& f, std::uint8_t quality) {
  const fs::path& proxy = *f.proxy;
  // The same two tests as in the listing, repeated because an id can be passed in without having
  // been listed, or the file may have changed since.
  if (imaging::has_embedded_icc_profile(proxy.string())) return Converted{"noop"};
  if (!imaging::build_srgb_transform(imaging::read_source_color_profile(*f.original)))
    return Converted{"noop"};
  ZV_TRY(const auto size, image_size(proxy));
  // The present proxy's longer side sets the target: 1500x1000 asks for 1500.
  ZV_TRY(const imaging::ProxyJpeg rebuilt,
         imaging::generate_proxy(*f.original, std::max(size.first, size.second), quality,
                                 std::uint32_t(f.row.orientation), nullptr));
  // The rebuilt picture may replace the old one only at exactly the same size. A proxy cropped to
  // 1200x900 whose original rebuilds as 1200x800 does not show the same frame, so it is left alone
  // and reported as "skipped_dims".
  if (rebuilt.width != size.first || rebuilt.height != size.second) {
    ZV_WARN(kCommandsLog,
            "[Couleurs] {} : taille régénérée {}x{} ≠ proxy {}x{} → proxy laissé tel quel",
            proxy.string(), rebuilt.width, rebuilt.height, size.first, size.second);
    return Converted{"skipped_dims"};
  }
  ZV_TRY_VOID(imaging::write_file_bytes(proxy, rebuilt.jpeg));
  // Made from the proxy just written, so it must follow that write. It keeps its present longer
  // side, or 512 when its size can't be read. A failure is only logged, because the proxy is
  // already converted.
  if (f.thumb && file_exists(*f.thumb)) {
    const auto thumb = image_size(*f.thumb);
    const std::uint32_t side = thumb ? std::max(thumb->first, thumb->second) : 512;
    auto t = imaging::generate_thumbnail(proxy, *f.thumb, side, 70);
    if (!t) ZV_WARN(kCommandsLog, "[Couleurs] vignette non régénérée : {}", t.error());
  }
  return Converted{"converted"};
}

// Switches units at one second: 250 ms gives "250.0ms" and 1500 ms gives "1.500s".
std::string elapsed_text(std::chrono::steady_clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  return ms >= 1000 ? fmt::format("{:.3f}s", ms / 1000) : fmt::format("{:.1f}ms", ms);
}

}  // namespace

// Examines the candidates on the blocking pool and returns the ids that need converting. Those
// that don't, including photos with a missing file, join the checked set and are not opened again
// by later calls.
Result<std::vector<std::string>> catalog_list_color_unmanaged_proxies(
    CatalogState& state, const host::App& app, const std::optional<std::string>& session_id,
    std::optional<std::uint32_t> limit) {
  ZV_TRY(const auto candidates, list_candidates(state, session_id));
  struct Walk {
    std::vector<std::string> found, checked;
  };
  // The lambda borrows local variables by reference, which holds because get() waits for it before
  // this function goes on.
  auto walked = app.runtime()
                    .spawn_blocking([&]() {
                      Walk w;
                      for (const auto& c : candidates) {
                        // The limit counts photos found, not photos examined: with a limit of 2,
                        // the walk stops after the second match however many were passed over. The
                        // rest are not marked and will be examined by a later call.
                        if (limit && w.found.size() >= *limit) break;
                        if (!file_exists(c.proxy) || !file_exists(c.original) ||
                            !needs_colour(c.proxy, c.original))
                          w.checked.push_back(c.id);
                        else
                          w.found.push_back(c.id);
                      }
                      return w;
                    })
                    .get();
  if (!walked) return std::move(walked).take_error();
  // If the set can't be locked, the ids are simply not remembered and the next call repeats the
  // checks; the answer stays valid.
  if (auto set = checked_set().lock())
    for (auto& id : walked->checked) (*set)->insert(id);
  return walked->found;
}

// Returns a status word for each expected outcome, "converted", "noop" or one starting with
// "skipped_", and an error only when a step fails. The row, event and thumbnail queue are touched
// only after a real conversion.
Result<std::string> photo_color_migrate(CatalogState& state, const host::App& app,
                                        const std::string& id) {
  ZV_TRY(const ColourFiles f, read_colour_row(state, id));
  if (!f.original || !file_exists(*f.original)) return std::string("skipped_no_raw");
  if (!f.proxy || !file_exists(*f.proxy)) return std::string("skipped_no_proxy");
  auto config = settings::get_proxy_config(app);
  const std::uint8_t quality = config ? config->proxy_quality : 92;
  // Taken before the file work and kept until the function returns, so it also covers the database
  // update and the notification.
  const MigrationPermit permit = MigrationPermit::acquire();
  const auto start = std::chrono::steady_clock::now();
  auto done = app.runtime().spawn_blocking([&] { return convert_files(f, quality); }).get();
  // Two results are nested here: the outer one tells whether the pool ran the task, the inner one
  // whether the conversion succeeded.
  if (!done) return std::move(done).take_error();
  if (!*done) return std::move(*done).take_error();
  if ((*done)->status != "converted") return (*done)->status;
  // The generation goes up after the new file is in place, and the event is sent after the row is
  // saved. Whoever reacts to the event with generation 5 therefore finds both the new picture and
  // the number 5 in the catalogue.
  const std::int64_t generation = f.row.generation + 1;
  {
    ZV_TRY(auto g, catalog::lock_open_catalog(state));
    auto upd =
        (*g)->conn.execute("UPDATE photos SET proxy_generation = ? WHERE id = ?", {generation, id});
    if (!upd) return fail("Erreur mise à jour génération: " + upd.error());
  }
  emit_proxy_regenerated(app, id, generation, "color");
  enqueue_thumbnail_regen_forced(app, id);
  ZV_INFO(kCommandsLog, "[Couleurs] proxy de {} reconverti en sRGB en {}", id,
          elapsed_text(std::chrono::steady_clock::now() - start));
  return std::string("converted");
}

}  // namespace zv::geometry
