// photo_migrate_geometry: a photo whose proxy carries baked geometry, or no longer fits its row,
// gets a proxy rebuilt from its original and becomes a parametric photo, its crop carried over.
#include <cmath>
#include <mutex>
#include <set>
#include <variant>

#include "cumulative_crop.h"
#include "geometry_common.h"
#include "history_edits.h"
#include "proxy_rebuild.h"
#include "zelvio/catalog/geometry/geometry_ops.h"
#include "zelvio/catalog/geometry_model/geometry_model.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/photos/photo_dimensions.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/progressive_thumbnails/thumbnail_queue.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/core/log.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::geometry {

using progressive_thumbnails::enqueue_thumbnail_regen_forced;

using geometry_model::CropRect;
using geometry_model::GeometryInputs;
using geometry_model::history_value_text;
using geometry_model::needs_geometry_migration;
using geometry_model::orientation_swaps;

namespace {

// The columns that decide whether and how a photo is migrated. The optional members keep NULL
// apart from zero, while a NULL generation or model has already been replaced by the query with 1
// or 'parametric'.
struct MigrationRow {
  std::optional<std::string> raw_path, proxy_path;
  std::int32_t orientation = 1;
  std::int32_t generation = 1;
  std::uint32_t width = 0, height = 0;
  std::optional<std::int32_t> original_width, original_height;
  std::string model;
  std::string patient_id, session_id;
  std::optional<double> crop_width, crop_height, baked_fine_rotation;
};

// The inner join supplies the patient id for the proxy folder; it also means a photo whose session
// row is missing yields no row, like an unknown id.
Result<MigrationRow> read_migration_row(sql::Db& conn, const std::string& id) {
  auto r = conn.query_row(
      "SELECT p.raw_path, p.proxy_path, p.orientation, COALESCE(p.proxy_generation, 1),\n"
      "       p.width, p.height, p.original_width, p.original_height,\n"
      "       COALESCE(p.geometry_model, 'parametric'), s.patient_id, p.session_id,\n"
      "       p.cumulative_crop_width, p.cumulative_crop_height, p.baked_fine_rotation\n"
      "FROM photos p JOIN sessions s ON s.id = p.session_id WHERE p.id = ?",
      {id}, [](const sql::Row& r) -> Result<MigrationRow> {
        MigrationRow m;
        ZV_TRY(m.raw_path, r.get<std::optional<std::string>>(0));
        ZV_TRY(m.proxy_path, r.get<std::optional<std::string>>(1));
        ZV_TRY(m.orientation, r.get<std::int32_t>(2));
        ZV_TRY(m.generation, r.get<std::int32_t>(3));
        ZV_TRY(m.width, r.get<std::uint32_t>(4));
        ZV_TRY(m.height, r.get<std::uint32_t>(5));
        ZV_TRY(m.original_width, r.get<std::optional<std::int32_t>>(6));
        ZV_TRY(m.original_height, r.get<std::optional<std::int32_t>>(7));
        ZV_TRY(m.model, r.get<std::string>(8));
        ZV_TRY(m.patient_id, r.get<std::string>(9));
        ZV_TRY(m.session_id, r.get<std::string>(10));
        ZV_TRY(m.crop_width, r.get<std::optional<double>>(11));
        ZV_TRY(m.crop_height, r.get<std::optional<double>>(12));
        ZV_TRY(m.baked_fine_rotation, r.get<std::optional<double>>(13));
        return m;
      });
  if (!r) return fail("Erreur lecture photo: " + r.error());
  return r;
}

// NULL and "" both count as no path, the same reading confined_path uses.
bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

// The answer for a photo left as it is: it repeats the row's own generation, size and model, and
// reports no migrated crop.
GeometryMigrationResult row_result(const char* status, const MigrationRow& m) {
  return {status, m.generation, std::int32_t(m.width), std::int32_t(m.height), m.model, false};
}

// The ids being migrated; a second call for one of them answers "already_running".
class InFlight {
 public:
  // Claims the id, or returns nothing if another call holds it. The claim lasts as long as the
  // returned object, so the caller must keep it alive for the whole migration.
  static std::optional<InFlight> enter(const std::string& id) {
    std::lock_guard g(mutex());
    if (!ids().insert(id).second) return std::nullopt;
    return InFlight(id);
  }
  // A moved-from string has no specified content, so it is cleared explicitly; otherwise the
  // source's destructor could release an id the new object still holds.
  InFlight(InFlight&& o) noexcept : id_(std::move(o.id_)) { o.id_.clear(); }
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    // Must come before the lock. The temporary that `enter` moves from is destroyed while `enter`
    // still holds this non-recursive mutex, and locking it again there would deadlock.
    if (id_.empty()) return;
    std::lock_guard g(mutex());
    ids().erase(id_);
  }

 private:
  explicit InFlight(std::string id) : id_(std::move(id)) {}
  // Allocated once and never freed, like the set below, so a destructor that runs during process
  // shutdown still finds both alive.
  static std::mutex& mutex() {
    static std::mutex* m = new std::mutex;
    return *m;
  }
  static std::set<std::string>& ids() {
    static auto* s = new std::set<std::string>;
    return *s;
  }
  std::string id_;
};

// What the first hold of the lock decides: the files, the original's oriented size, the crop
// to carry and the newest crop edit.
struct Plan {
  MigrationRow row;
  fs::path original, destination;
  // The original's size after its orientation is applied, the space in which `crop` is expressed.
  std::uint32_t oriented_w = 0, oriented_h = 0;
  std::optional<CropRect> crop;
  // The sequence number of the row that store_migration will rewrite; empty when the history has
  // no crop or straighten edit.
  std::optional<std::int64_t> crop_edit;
  // True only when the photo had no proxy path, so that the newly chosen one has to be written to
  // its row.
  bool store_destination = false;
};

using Decision = std::variant<GeometryMigrationResult, Plan>;

// A stored cumulative crop with a positive size wins, being already in oriented-original pixels.
// Otherwise the latest crop edit is scaled up from the row's current frame: x = 100 on a
// 2000-pixel-wide frame of a 6000-pixel-wide original becomes 300. With neither, there is no crop
// to carry.
Result<std::optional<CropRect>> crop_to_carry(sql::Db& conn, const std::string& id,
                                              const MigrationRow& row, std::uint32_t ow,
                                              std::uint32_t oh) {
  ZV_TRY(auto stored, load_cumulative_crop(conn, id));
  if (stored && stored->width > 0 && stored->height > 0) return stored;
  const std::int64_t last = history_last_sequence(conn, id);
  ZV_TRY(auto edit, catalog::latest_crop_edit_at(conn, id, last));
  if (!edit) return std::optional<CropRect>{};
  return std::optional<CropRect>{
      calculate_cumulative_crop(*edit, row.width, row.height, ow, oh, std::nullopt, std::nullopt)};
}

// Only reads the database, and ends either in a finished answer (nothing to do, or not possible)
// or in a Plan. All that the rebuild needs is copied into the Plan, because the lock is released
// on return and the slow rebuild runs without it.
Result<Decision> plan_migration(CatalogState& state, const std::string& id,
                                std::uint32_t size_limit) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  const fs::path& root = (*g)->config.root_path;
  ZV_TRY(MigrationRow row, read_migration_row(conn, id));
  // Such a photo needs a proxy built whatever its geometry says, so it bypasses the
  // needs_geometry_migration test. So does a photo whose model is not 'parametric'.
  const bool original_without_proxy = non_empty(row.raw_path) && !non_empty(row.proxy_path);
  if (!original_without_proxy && row.model == "parametric") {
    GeometryInputs in;
    in.width = std::int32_t(row.width), in.height = std::int32_t(row.height);
    in.original_width = row.original_width, in.original_height = row.original_height;
    in.orientation = row.orientation;
    in.geometry_model = row.model;
    in.proxy_size_limit = size_limit;
    in.has_raw_path = non_empty(row.raw_path), in.has_proxy_path = non_empty(row.proxy_path);
    in.crop_width = row.crop_width, in.crop_height = row.crop_height;
    in.baked_fine_rotation = row.baked_fine_rotation;
    if (!needs_geometry_migration(in))
      return Decision{
          // Both answers mean no migration; "noop" is kept for rows whose original size is known.
          row_result(row.original_width && row.original_height ? "noop" : "skipped_no_dims", row)};
  }
  if (!non_empty(row.raw_path)) {
    ZV_WARN(kCommandsLog, "[photo_migrate_geometry] {} : pas de raw_path → laissée telle quelle",
            id);
    return Decision{row_result("skipped_no_raw", row)};
  }
  // confined_path gives an empty optional only for a missing or empty text, which was ruled out
  // just above, so `original` holds a value here.
  ZV_TRY(const auto original, confined_path(root, row.raw_path));
  if (!file_exists(*original)) {
    ZV_WARN(kCommandsLog, "[photo_migrate_geometry] {} : RAW introuvable ({}) → skip", id,
            original->string());
    return Decision{row_result("skipped_raw_missing", row)};
  }
  Plan plan;
  plan.original = *original;
  std::uint32_t w = 0, h = 0;
  // Stored dimensions are used only if both are at least 1; otherwise the file's header is read.
  // With neither, the photo is skipped, since a zero size would scale a carried crop down to
  // nothing.
  if (row.original_width && row.original_height && *row.original_width >= 1 &&
      *row.original_height >= 1) {
    w = std::uint32_t(*row.original_width), h = std::uint32_t(*row.original_height);
  } else if (auto s = image_size(*original); s && s->first >= 1 && s->second >= 1) {
    w = s->first, h = s->second;
  } else {
    ZV_WARN(kCommandsLog,
            "[photo_migrate_geometry] {} : dims originales introuvables → skip (pas de crop nul)",
            id);
    return Decision{row_result("skipped_no_dims", row)};
  }
  // Has to precede crop_to_carry, which expects oriented sizes: a 6000x4000 original whose
  // orientation swaps the axes is planned as 4000x6000.
  if (orientation_swaps(row.orientation)) std::swap(w, h);
  plan.oriented_w = w, plan.oriented_h = h;
  ZV_TRY(plan.crop, crop_to_carry(conn, id, row, w, h));
  // Not limited by the cursor: the newest crop edit is taken wherever the cursor stands, since its
  // pixel values refer to the old proxy in any case.
  auto edit = conn.query_optional(
      "SELECT sequence FROM photo_adjustments_history\n"
      "WHERE photo_id = ? AND edit_type IN ('crop', 'straighten')\n"
      "ORDER BY sequence DESC LIMIT 1",
      {id}, [](const sql::Row& r) { return r.get<std::int64_t>(0); });
  if (!edit) return fail("Erreur lecture entrée crop: " + edit.error());
  plan.crop_edit = *edit;
  ZV_TRY(const auto proxy, confined_path(root, row.proxy_path));
  if (proxy) {
    // An existing proxy keeps its path, so the rebuilt file takes its place and the row needs no
    // new path.
    plan.destination = *proxy;
  } else {
    // Both ids become folder names below, so anything that is not a plain path component is
    // refused before a path is built from it.
    if (!catalog::is_plain_component(row.patient_id) ||
        !catalog::is_plain_component(row.session_id))
      return fail("Identifiant de dossier invalide : " + row.patient_id + "/" + row.session_id);
    const fs::path dir = catalog::session_proxy_dir(**g, row.patient_id, row.session_id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    const std::string stem = original->stem().string();
    // An original named `a.cr2` gets the proxy `a.jpg`.
    plan.destination = dir / ((stem.empty() ? std::string("photo") : stem) + ".jpg");
    plan.store_destination = true;
  }
  // Moved last, because the checks and the folder path above still read from `row`.
  plan.row = std::move(row);
  return Decision{std::move(plan)};
}

bool finite_crop(const CropRect& c) {
  return std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.width) &&
         std::isfinite(c.height) && std::isfinite(c.rotation_angle);
}

// The second hold of the lock: the newest crop edit rewritten into the new proxy's pixels, the
// crop and the new size stored, as one unit.
Result<bool> store_migration(CatalogState& state, const std::string& id, const Plan& p,
                             std::int32_t generation, std::uint32_t nw, std::uint32_t nh) {
  ZV_TRY(auto g, catalog::lock_open_catalog(state));
  sql::Db& conn = (*g)->conn;
  auto tx = conn.transaction(sql::TxKind::Immediate);
  if (!tx) return fail("Erreur mise à jour dims: " + tx.error());
  bool migrated_crop = false;
  // Without a crop edit no history row is touched and the function returns false, even if a stored
  // cumulative crop is kept.
  if (p.crop_edit) {
    // A crop whose numbers are not finite cannot be written as JSON: neutralised like one that
    // cannot be rebuilt.
    const bool carry = p.crop && finite_crop(*p.crop);
    json v;
    if (carry) {
      // From oriented-original pixels to new-proxy pixels. With a 6000-pixel-wide original and a
      // 2000-pixel-wide proxy the factor is 1/3, so a crop width of 3000 becomes 1000. One factor
      // serves both axes, which relies on the proxy keeping the original's proportions. The angle
      // does not depend on scale and is copied. The floor of 1 prevents a division by zero.
      const double s = double(nw) / double(std::max<std::uint32_t>(p.oriented_w, 1));
      v = json{{"x", p.crop->x * s},
               {"y", p.crop->y * s},
               {"width", p.crop->width * s},
               {"height", p.crop->height * s},
               {"rotationAngle", p.crop->rotation_angle}};
    } else {
      ZV_WARN(
          kCommandsLog,
          "[photo_migrate_geometry] {} : crop non reconstructible → neutralisé (image correcte)",
          id);
      // A crop covering the full new frame with no rotation, so the edit stays in the history but
      // cuts nothing away.
      v = json{{"x", 0.0},
               {"y", 0.0},
               {"width", double(nw)},
               {"height", double(nh)},
               {"rotationAngle", 0.0}};
    }
    // The row is rewritten in place under its own sequence number, so the order of the history and
    // the cursor are left alone.
    auto r = conn.execute(
        "UPDATE photo_adjustments_history SET parameter_value = ? WHERE photo_id = ? AND "
        "sequence = ?",
        {history_value_text(v), id, *p.crop_edit});
    if (!r)
      return fail(std::string(carry ? "Erreur réécriture crop historique: "
                                    : "Erreur neutralisation crop: ") +
                  r.error());
    // False for a neutralised crop, so the caller can tell a kept crop from a lost one.
    migrated_crop = carry;
  }
  Result<std::int64_t> upd = std::int64_t(0);
  if (p.crop) {
    ZV_TRY_VOID(save_cumulative_crop(conn, id, *p.crop));
    // Must follow save_cumulative_crop, which raises proxy_generation itself. Assigning the
    // planned number afterwards keeps the total increase at one: a row planned at generation 4
    // ends at 5, the number announced to listeners.
    upd = conn.execute(
        "UPDATE photos SET proxy_generation = ?, width = ?, height = ?, "
        "geometry_model = 'parametric', baked_fine_rotation = 0.0 WHERE id = ?",
        {generation, std::int64_t(nw), std::int64_t(nh), id});
  } else {
    // With no crop to carry, the cumulative columns and baked_transforms are reset too, so that
    // nothing still describes geometry the new proxy does not contain.
    upd = conn.execute(
        "UPDATE photos SET proxy_generation = ?, width = ?, height = ?,\n"
        "  geometry_model = 'parametric',\n"
        "  cumulative_crop_x = NULL, cumulative_crop_y = NULL,\n"
        "  cumulative_crop_width = NULL, cumulative_crop_height = NULL,\n"
        "  cumulative_crop_rotation = 0.0, baked_transforms = '{}', baked_fine_rotation = 0.0\n"
        "WHERE id = ?",
        {generation, std::int64_t(nw), std::int64_t(nh), id});
  }
  if (!upd) return fail("Erreur mise à jour dims: " + upd.error());
  if (auto c = tx->commit(); !c) return fail("Erreur mise à jour dims: " + c.error());
  return migrated_crop;
}

// Takes the lock a third time, after the migration is committed. The WHERE clause fills only a
// NULL or empty proxy_path, so a path written in the meantime is not replaced. It reports nothing:
// if the lock or the update fails, the row keeps the path it had.
void store_destination(CatalogState& state, const std::string& id, const fs::path& dest) {
  auto g = catalog::lock_open_catalog(state);
  if (!g) return;
  const fs::path& root = (**g)->config.root_path;
  const std::string text = catalog::stored_text(root, dest);
  (void)(**g)->conn.execute(
      "UPDATE photos SET proxy_path = ?1, updated_at = updated_at\n"
      "WHERE id = ?2 AND (proxy_path IS NULL OR proxy_path = '')",
      {text, id});
}

// Closes the "proxy-regenerating" notice sent before the rebuild, so a listener showing progress
// learns that it ended and why.
void emit_migration_failure(const host::App& app, const std::string& id, const std::string& e) {
  ordered_json payload;
  payload["photoId"] = id;
  payload["status"] = "error";
  payload["reason"] = "migrate";
  payload["error"] = e;
  (void)app.emit("proxy-regenerated", payload);
}

}  // namespace

ordered_json GeometryMigrationResult::to_json() const {
  ordered_json o;
  o["status"] = status;
  o["proxyGeneration"] = proxy_generation;
  o["width"] = width;
  o["height"] = height;
  o["geometryModel"] = geometry_model;
  o["migratedCrop"] = migrated_crop;
  return o;
}

// Works in two holds of the lock with the rebuild between them: plan_migration decides,
// rebuild_proxy writes the file, store_migration adapts the row and history to it. Planning may
// already give the final answer, in which case no event is sent.
Result<GeometryMigrationResult> photo_migrate_geometry(CatalogState& state, const host::App& app,
                                                       const std::string& id) {
  auto in_flight = InFlight::enter(id);
  // Zeros and an empty model, because the row has not been read at this point.
  if (!in_flight) return GeometryMigrationResult{"already_running", 0, 0, 0, "", false};
  // Requested after the in-flight check, so a duplicate call gets its answer without needing a
  // permit.
  const MigrationPermit permit = MigrationPermit::acquire();
  auto config = settings::get_proxy_config(app);
  // An unreadable configuration is tolerated here and passed on as a limit of 0, so a photo that
  // needs no rebuild can still be answered.
  ZV_TRY(Decision decision, plan_migration(state, id, config ? config->proxy_max_size : 0));
  if (auto* answer = std::get_if<GeometryMigrationResult>(&decision)) return *answer;
  const Plan& plan = std::get<Plan>(decision);

  // From here the configuration is required, since the rebuild needs its size and quality. Reading
  // it again also picks up a setting changed during planning.
  config = settings::get_proxy_config(app);
  if (!config) return fail("Erreur config proxy: " + config.error());
  // Computed from the planned row and used for both the update and the event, so the two agree.
  const std::int32_t generation = plan.row.generation + 1;
  (void)app.emit("proxy-regenerating", json{{"photoId", id}});
  auto size = rebuild_proxy(app, plan.original, plan.destination, config->proxy_max_size,
                            config->proxy_quality, plan.row.orientation);
  if (!size) {
    emit_migration_failure(app, id, size.error());
    return std::move(size).take_error();
  }
  const auto [nw, nh] = *size;
  // The row changes only once the new file exists and its size is known; a failed rebuild has
  // already returned, leaving row and history as they were.
  ZV_TRY(const bool migrated_crop, store_migration(state, id, plan, generation, nw, nh));
  // Sent after the commit, so a listener that rereads the photo finds the new generation and size.
  emit_proxy_regenerated(app, id, generation, "migrate");
  if (plan.store_destination) store_destination(state, id, plan.destination);
  catalog::fill_photo_dimensions(state, id, plan.original, plan.destination);
  enqueue_thumbnail_regen_forced(app, id);
  ZV_INFO(kCommandsLog, "[photo_migrate_geometry] {} migré: {}x{} (gen={}), crop préservé={}", id,
          nw, nh, generation, migrated_crop);
  return GeometryMigrationResult{"migrated",       generation,   std::int32_t(nw),
                                 std::int32_t(nh), "parametric", migrated_crop};
}

}  // namespace zv::geometry
