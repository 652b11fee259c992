// The history operations that may rebuild a photo's proxy from its RAW file: the full clearing
// and the reset. Both release the catalogue lock while the proxy is rebuilt on the blocking pool
// and take it again for their last statements.
#include <algorithm>

#include "edit_history_detail.h"
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/photos/edit_journal.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/proxy.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::catalog {

using namespace history;

namespace {

// Copy of the photo's row taken under the lock, so that the rebuild can go on after the lock is
// released.
struct ClearSource {
  std::optional<std::string> raw_path;
  std::string proxy_path;
  std::int32_t orientation = 1;
  std::int64_t proxy_generation = 1;
  // Null stands for no crop at all: the clearing tests this one column to choose between its short
  // path and the rebuild.
  std::optional<double> cumulative_crop_width;
};

// What the reset needs once the lock is gone: the paths for the rebuild, and the size and geometry
// model that decide whether a rebuild is needed.
struct ResetSource {
  std::optional<std::string> raw_path;
  std::string proxy_path;
  std::int32_t orientation = 1;
  std::int32_t proxy_generation = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string geometry_model;
};

// Columns are read by position, so the SELECT list and the indexes below must change together. A
// column that does not convert fails the whole read. A null generation counts as 1, so the first
// rebuild of such a photo stores 2.
Result<ClearSource> read_clear_source(sql::Db& conn, const std::string& photo_id) {
  return conn.query_row(
      "SELECT raw_path, proxy_path, orientation, COALESCE(proxy_generation, 1), "
      "cumulative_crop_width FROM photos WHERE id = ?",
      {photo_id}, [](const sql::Row& r) -> Result<ClearSource> {
        ClearSource s;
        ZV_TRY(s.raw_path, r.get<std::optional<std::string>>(0));
        ZV_TRY(s.proxy_path, r.get<std::string>(1));
        ZV_TRY(s.orientation, r.get<std::int32_t>(2));
        ZV_TRY(s.proxy_generation, r.get<std::int64_t>(3));
        ZV_TRY(s.cumulative_crop_width, r.get<std::optional<double>>(4));
        return s;
      });
}

// Same positional reading as for the clearing. A null geometry_model reads as 'parametric', so
// such a photo counts as not baked.
Result<ResetSource> read_reset_source(sql::Db& conn, const std::string& photo_id) {
  return conn.query_row(
      "SELECT raw_path, proxy_path, orientation, COALESCE(proxy_generation, 1), width, height, "
      "COALESCE(geometry_model, 'parametric') FROM photos WHERE id = ?",
      {photo_id}, [](const sql::Row& r) -> Result<ResetSource> {
        ResetSource s;
        ZV_TRY(s.raw_path, r.get<std::optional<std::string>>(0));
        ZV_TRY(s.proxy_path, r.get<std::string>(1));
        ZV_TRY(s.orientation, r.get<std::int32_t>(2));
        ZV_TRY(s.proxy_generation, r.get<std::int32_t>(3));
        ZV_TRY(s.width, r.get<std::uint32_t>(4));
        ZV_TRY(s.height, r.get<std::uint32_t>(5));
        ZV_TRY(s.geometry_model, r.get<std::string>(6));
        return s;
      });
}

// Both callers use this with the lock released; it only adds the message prefix to a failure.
Result<settings::ProxyConfig> load_proxy_config(const host::App& app) {
  auto config = settings::get_proxy_config(app);
  if (!config) return fail("Erreur chargement config proxy: " + config.error());
  return config;
}

// Drops the result of the emit on purpose: an event that cannot be sent does not fail the
// operation around it.
void emit_quietly(const host::App& app, const char* event, const json& payload) {
  (void)app.emit(event, payload);
}

}  // namespace

// Blocks the calling thread on the future until the pool has finished, so callers release the
// catalogue lock first; otherwise every other catalogue operation would wait for the whole decode.
Result<std::pair<std::uint32_t, std::uint32_t>> rebuild_proxy_from_raw(
    const host::App& app, const std::filesystem::path& raw_path,
    const std::filesystem::path& proxy_path, std::uint32_t max_size, std::uint8_t quality,
    std::int32_t orientation) {
  // A negative orientation becomes 0 before the conversion to unsigned; -1 would otherwise turn
  // into 4294967295.
  const std::uint32_t code = std::uint32_t(std::max(orientation, 0));
  auto done = app.runtime()
                  .spawn_blocking([=] {
                    return imaging::write_proxy_file(raw_path, proxy_path, max_size, quality, code,
                                                     nullptr);
                  })
                  .get();
  // Two results are nested here: the outer one says whether the task ran, the inner one whether
  // the proxy was written. The outer must be tested first, since the inner exists only when it
  // succeeded.
  if (!done) return fail("Erreur tâche de régénération: " + done.error());
  if (!*done) return fail("Erreur régénération proxy: " + done->error());
  // The size comes from the written file, not from max_size, because callers store it as the
  // photo's width and height.
  auto size = imaging::read_image_dimensions(proxy_path);
  if (!size) return fail("Erreur lecture proxy régénéré: " + size.error());
  return *size;
}

// Works in three stages: read the row under the lock, rebuild the proxy without it when there is a
// crop, then take the lock again to delete the rows and update the photo. A photo without a crop
// skips the middle stage and keeps its proxy file.
Status photo_clear_adjustments_history(const host::App& app, CatalogState& state,
                                       const std::string& photo_id) {
  constexpr const char* tag = "[photo_clear_adjustments_history]";
  ZV_INFO(kTarget, "{} Début reset pour photo: {}", tag, photo_id);
  ClearSource src;
  std::filesystem::path raw, proxy;
  {
    // The guard ends with this block, and the connection and root path are reached through it, so
    // everything used later is copied into src, raw and proxy here.
    ZV_TRY(auto g, lock_open_catalog(state));
    auto read = read_clear_source((*g)->conn, photo_id);
    if (!read) return fail("Erreur récupération métadonnées: " + read.error());
    src = std::move(read).value();
    const auto& root = (*g)->config.root_path;
    // A null and an empty raw_path both leave raw empty. That is an error only on the crop path
    // below, as the short one needs no RAW file.
    if (src.raw_path && !src.raw_path->empty()) raw = resolve_catalog_path(root, *src.raw_path);
    proxy = resolve_catalog_path(root, src.proxy_path);
  }

  if (!src.cumulative_crop_width) {
    ZV_INFO(kTarget, "{} Pas de crop détecté, effacement historique uniquement", tag);
    {
      ZV_TRY(auto g, lock_open_catalog(state));
      sql::Db& conn = (*g)->conn;
      auto del =
          conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?", {photo_id});
      if (!del) return fail("Erreur effacement historique: " + del.error());
      // Generation, width and height stay as they are, because the proxy file is not rewritten on
      // this path.
      auto upd = conn.execute(
          "UPDATE photos SET last_edited_at = NULL, current_sequence = -1, "
          "baked_fine_rotation = 0.0 WHERE id = ?",
          {photo_id});
      if (!upd) return fail("Erreur mise à jour photo: " + upd.error());
      ZV_INFO(kTarget, "{} Historique effacé (sans régénération)", tag);
    }
    request_thumbnail_regen(app, photo_id);
    return {};
  }

  // Checked before anything is written, so a refused photo keeps its history and its crop.
  if (raw.empty()) return fail("RAW path manquant pour cette photo");
  ZV_INFO(kTarget, "{} Crop détecté, régénération proxy original depuis RAW: {}", tag,
          raw.string());
  // The same number goes into the row and into the event: generation 3 is stored and announced as
  // 4.
  const std::int64_t generation = src.proxy_generation + 1;
  ZV_TRY(auto config, load_proxy_config(app));
  ZV_INFO(kTarget, "{} Config proxy: max_size={}, quality={}", tag, config.proxy_max_size,
          int(config.proxy_quality));
  // The rebuild comes before the deletion: if the settings or the rebuild fail, the function
  // returns with the history rows still in place.
  ZV_TRY(auto size, rebuild_proxy_from_raw(app, raw, proxy, config.proxy_max_size,
                                           config.proxy_quality, src.orientation));
  ZV_INFO(kTarget, "{} Proxy régénéré: {}x{} (gen={})", tag, size.first, size.second, generation);
  {
    // The catalogue may have been closed during the rebuild, so it is looked up again instead of
    // keeping a connection from the first block.
    ZV_TRY(auto g, lock_open_catalog(state));
    sql::Db& conn = (*g)->conn;
    auto del = conn.execute("DELETE FROM photo_adjustments_history WHERE photo_id = ?", {photo_id});
    if (!del) return fail("Erreur effacement historique: " + del.error());
    // One statement changes cursor, crop, generation and size together, so no reader sees the new
    // size with the old crop. The null crop width also sends the next clearing down the short
    // path.
    auto upd = conn.execute(
        "UPDATE photos SET last_edited_at = NULL, current_sequence = -1, "
        "cumulative_crop_x = NULL, cumulative_crop_y = NULL, cumulative_crop_width = NULL, "
        "cumulative_crop_height = NULL, baked_fine_rotation = 0.0, proxy_generation = ?, "
        "baked_transforms = '{}', width = ?, height = ? WHERE id = ?",
        {generation, size.first, size.second, photo_id});
    if (!upd) return fail("Erreur mise à jour photo: " + upd.error());
  }
  emit_quietly(
      app, "proxy-regenerated",
      json{{"photoId", photo_id}, {"generation", generation}, {"reason", "history_cleared"}});
  request_thumbnail_regen(app, photo_id);
  ZV_INFO(kTarget, "{} Reset complet terminé pour photo: {}", tag, photo_id);
  return {};
}

// Keeps the old rows and appends one that puts every adjustment back to 0, hence the deletedCount
// of 0. The row, the cursor and the purge are written under the first lock; the proxy is dealt
// with afterwards and only if needed.
Result<json> photo_reset_adjustments(const host::App& app, CatalogState& state,
                                     const std::string& photo_id) {
  constexpr const char* tag = "[photo_reset_adjustments]";
  std::int64_t n = 0;
  // Stays empty when the photo's row cannot be read or has no RAW path; the reset then ends
  // without touching the proxy.
  std::optional<ResetSource> rebuild;
  std::filesystem::path raw, proxy;
  {
    ZV_TRY(auto g, lock_open_catalog(state));
    sql::Db& conn = (*g)->conn;
    // Counts from the last row, not from the cursor: with rows 0 to 4 and the cursor at 2, the
    // reset gets 5 and rows 3 and 4 remain. With no rows, -1 + 1 gives 0.
    n = read_last_sequence(conn, photo_id) + 1;
    const std::string& value = reset_all_value();
    // The journal comes first because the history row stores the id of its event.
    ZV_TRY(auto event_id, journal_edit_event(conn, photo_id, "edit", std::string("reset"),
                                             std::string("reset_all"), value, std::nullopt));
    auto ins = conn.execute(
        "INSERT INTO photo_adjustments_history (photo_id, timestamp, parameter_path, "
        "parameter_value, sequence, edit_type, edit_category, event_id) "
        "VALUES (?, datetime('now'), 'reset_all', ?, ?, 'reset', 'destructive', ?)",
        {photo_id, value, n, event_id});
    if (!ins) return fail("Erreur insertion reset_all: " + ins.error());
    auto moved = conn.execute(
        "UPDATE photos SET current_sequence = ?, last_edited_at = datetime('now') WHERE id = ?",
        {n, photo_id});
    if (!moved) return fail("Erreur mise à jour current_sequence: " + moved.error());
    // Runs whether or not a proxy rebuild follows, since the reset row leaves no crop or rotation
    // in force.
    auto purge = conn.execute(
        "UPDATE photos SET cumulative_crop_x = NULL, cumulative_crop_y = NULL, "
        "cumulative_crop_width = NULL, cumulative_crop_height = NULL, "
        "cumulative_crop_rotation = 0.0, baked_fine_rotation = 0.0, baked_transforms = '{}' "
        "WHERE id = ?",
        {photo_id});
    if (!purge) return fail("Erreur purge transforms (reset): " + purge.error());
    ZV_INFO(kTarget, "{} Ajouté entrée reset_all pour photo {}: new_sequence={}", tag, photo_id, n);

    // A failed read is not reported: the reset is already recorded, and only the rebuild is
    // skipped.
    if (auto src = read_reset_source(conn, photo_id)) {
      if (!src->raw_path || src->raw_path->empty()) {
        ZV_WARN(kTarget, "{} Pas de raw_path — proxy non régénéré pour {}", tag, photo_id);
      } else {
        const auto& root = (*g)->config.root_path;
        raw = resolve_catalog_path(root, *src->raw_path);
        proxy = resolve_catalog_path(root, src->proxy_path);
        rebuild = std::move(src).value();
      }
    }
  }

  if (rebuild) {
    ZV_TRY(auto config, load_proxy_config(app));
    // Any model other than exactly 'parametric' counts as baked and forces a rebuild, however
    // small the proxy is.
    const bool baked = rebuild->geometry_model != "parametric";
    const std::uint32_t longer = std::max(rebuild->width, rebuild->height);
    // With a target of 2048, a parametric 2048x1365 proxy is kept, while one of 4096x2731 is
    // rebuilt to the smaller size.
    if (!baked && longer <= config.proxy_max_size) {
      ZV_INFO(kTarget, "{} Proxy {}x{} <= cible {}px → reset paramétrique sans régén (instantané)",
              tag, rebuild->width, rebuild->height, config.proxy_max_size);
    } else {
      // Widened to 64 bits before the addition, so the largest 32-bit generation does not
      // overflow.
      const std::int64_t generation = std::int64_t(rebuild->proxy_generation) + 1;
      ZV_INFO(kTarget, "{} Régén proxy au reset (baké={}, {}x{}, cible {}px)", tag, baked,
              rebuild->width, rebuild->height, config.proxy_max_size);
      // Sent before the slow part; its counterpart "proxy-regenerated" goes out only once the new
      // generation and size are stored.
      emit_quietly(app, "proxy-regenerating", json{{"photoId", photo_id}});
      ZV_TRY(auto size, rebuild_proxy_from_raw(app, raw, proxy, config.proxy_max_size,
                                               config.proxy_quality, rebuild->orientation));
      {
        ZV_TRY(auto g, lock_open_catalog(state));
        // The model returns to 'parametric' because the new file comes straight from the RAW; a
        // later reset can then take the short way if the size fits.
        auto upd = (*g)->conn.execute(
            "UPDATE photos SET proxy_generation = ?, width = ?, height = ?, "
            "geometry_model = 'parametric' WHERE id = ?",
            {generation, size.first, size.second, photo_id});
        if (!upd) return fail("Erreur mise à jour photo: " + upd.error());
      }
      emit_quietly(app, "proxy-regenerated",
                   json{{"photoId", photo_id}, {"generation", generation}, {"reason", "reset"}});
      ZV_INFO(kTarget, "{} Proxy régénéré (downsize): {}x{} (gen={})", tag, size.first, size.second,
              generation);
    }
  }

  // Reached with the proxy rebuilt, kept or without a RAW file, so listeners learn of the new
  // cursor in all three cases.
  emit_quietly(app, "photo-history-changed",
               json{{"photoId", photo_id}, {"action", "reset_all"}, {"newSequence", n}});
  request_thumbnail_regen_forced(app, photo_id);
  return json{{"deletedCount", 0}, {"newSequence", n}};
}

}  // namespace zv::catalog
