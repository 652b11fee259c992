// The board export (a queue item rendered by its own background work) and the cached previews
// of the board editor.
#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "board.h"
#include "photo_source.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"
#include "zelvio/cmd/command.h"
#include "zelvio/core/time.h"
#include "zelvio/export/processor/render.h"
#include "zelvio/export/reports/reports.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/image_ops.h"
#include "zelvio/imaging/missing_view.h"

namespace zv::reports {
namespace fs = std::filesystem;
namespace {

using catalog::CatalogState;
using export_queue::ExportQueueState;
using export_queue::ExportQueueStatus;
using export_queue::ExportStatusEvent;

// The event is best effort: with no app it is skipped, and a failed emit is ignored, so the queue
// stays the record of an export's state.
void emit_status(const host::App& app, const ExportStatusEvent& e) {
  if (app) (void)app.emit("export_status", e.to_json());
}

// Looks the item up by id under the queue lock, because the queue may have changed while the
// render ran. If the lock fails or the item is gone, no entry is updated but the final event still
// goes out. The lock is released before emitting. A failed item keeps the progress value it had.
void finish_board(const host::App& app, ExportQueueState& queue, const std::string& id,
                  const Result<std::string>& outcome) {
  if (auto g = export_queue::lock_queue(queue)) {
    for (auto& item : **g) {
      if (item.id != id) continue;
      item.completed_at = wall_now();
      if (outcome) {
        item.status = ExportQueueStatus::completed;
        item.progress = 100;
        item.output_path = *outcome;
      } else {
        item.status = ExportQueueStatus::failed;
        item.error_message = outcome.error();
      }
    }
  }
  if (outcome)
    emit_status(app, {id, ExportQueueStatus::completed, std::nullopt, *outcome});
  else
    emit_status(app, {id, ExportQueueStatus::failed, outcome.error(), std::nullopt});
}

// Works in three steps: resolve each slot's photo to a source under the catalog lock, append a
// queue item, then hand the render to a detached task. It returns the item's id without waiting,
// so render errors reach the caller only through the queue item and the status events.
Result<std::string> composite_board_export(const host::App& app, CatalogState& catalog,
                                           const std::shared_ptr<ExportQueueState>& queue,
                                           CompositeExportInput input) {
  const auto preference = export_source_preference(app);
  CompositeRender job;
  {
    // The guard lives only in this block. The queue lock is taken after it is released, so the two
    // are not held together here, and the render runs from the copies in the job without blocking
    // the catalog.
    ZV_TRY(auto g, lock_catalog(catalog));
    catalog::CatalogManager& m = **g;
    job.database_path = m.config.db_path;
    for (const CompositeSlot& slot : input.board.slots) {
      if (!slot.photo_id || slot.photo_id->empty()) continue;
      auto row = m.conn.query_optional(
          "SELECT proxy_path, raw_path FROM photos WHERE id = ?1", {*slot.photo_id},
          [](const sql::Row& r)
              -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
            ZV_TRY(auto proxy, r.get<std::optional<std::string>>(0));
            ZV_TRY(auto raw, r.get<std::optional<std::string>>(1));
            return std::pair{std::move(proxy), std::move(raw)};
          });
      // A failed query aborts the export, while an unknown photo or one with no usable source only
      // leaves its slot without a picture.
      if (!row) return fail("Requête photo échouée: " + row.error());
      if (!*row) continue;
      auto source = resolve_photo_source(
          m.conn, *slot.photo_id, absolute_stored_path(m.config.root_path, (*row)->first),
          absolute_stored_path(m.config.root_path, (*row)->second), preference);
      if (!source) continue;
      // Keyed by slot index, which the render compares with a cell's row * cols + column: on a
      // 3-column board, index 4 is the second row's middle cell.
      job.sources[slot.index] = CompositeSlotSource{source->path, std::move(source->adjustments),
                                                    std::move(source->transforms)};
    }
  }
  // Checked before a queue item exists, so this failure leaves nothing in the queue to close.
  if (job.sources.empty()) return fail("Aucune photo assignée à la planche");
  auto item = export_queue::new_composite_queue_item("composite", "Planche", "", input.recipe_id,
                                                     "Composition");
  // Appended as processing, so that no export run takes it for one of its own pending items.
  item.status = ExportQueueStatus::processing;
  item.started_at = wall_now();
  // Copied out because the item is moved into the queue just below, and both the task and the
  // caller need the id.
  const std::string id = item.id;
  {
    ZV_TRY(auto g, export_queue::lock_queue(*queue));
    g->push_back(std::move(item));
  }
  emit_status(app, {id, ExportQueueStatus::processing, std::nullopt, std::nullopt});
  // The input is moved from only now: the slot loop has read the board, and the queue item has
  // been built from the recipe id.
  job.board = std::move(input.board);
  job.recipe_id = std::move(input.recipe_id);
  job.quality = input.quality;
  job.output_folder = std::move(input.output_folder);
  job.filename = std::move(input.filename);
  job.watermark = std::move(input.watermark);
  // Captures by value, since the task outlives this call: the shared pointer keeps the queue
  // alive. The catalog is not captured; the job carries the database path for loading the recipe.
  app.runtime().spawn_blocking_detached([app, queue, id, job = std::move(job)] {
    Result<std::string> outcome = fail("");
    // Exceptions become a failed outcome, so a render that throws still reaches finish_board and
    // its item does not stay in processing.
    try {
      outcome = render_composite_board(job, app, id);
    } catch (const std::exception& e) {
      outcome = fail(std::string("Tâche de rendu interrompue: ") + e.what());
    } catch (...) {
      outcome = fail("Tâche de rendu interrompue: erreur inconnue");
    }
    finish_board(app, *queue, id, outcome);
  });
  return id;
}

// ---- previews

bool is_plain_name(std::string_view id) { return thumbnail_cache::is_plain_photo_id(id); }

// One preview render at a time per photo: a render writes its file, then removes the photo's
// other previews, and must not remove the file of a render of another size meanwhile.
std::shared_ptr<std::mutex> photo_preview_lock(const std::string& photo_id) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  // Drops entries whose mutex nobody holds any more, so the map does not grow with each photo ever
  // previewed.
  for (auto it = locks.begin(); it != locks.end();)
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[photo_id];
  auto m = slot.lock();
  // The map keeps only a weak reference, so the caller must hold the returned pointer for as long
  // as the mutex is locked.
  if (!m) slot = m = std::make_shared<std::mutex>();
  return m;
}

// Must run under the photo's preview lock. The new file is written before older ones are deleted,
// so a failed render or encode leaves the existing previews in place.
Status render_composition_preview(const PhotoSource& source, std::uint32_t size,
                                  const fs::path& folder, const std::string& photo_id,
                                  const fs::path& cache_path) {
  auto img = export_processor::render_export_image(source.path, &source.adjustments,
                                                   &source.transforms, nullptr);
  if (!img) return fail("Rendu preview échoué: " + img.error());
  std::uint32_t w = img->width, h = img->height;
  std::vector<std::uint8_t> rgba = std::move(img->rgba);
  const std::uint32_t longest = std::max(w, h);
  // Only shrinks. With size 2048, a 6000 × 4000 image gets f = 0.3413 and becomes 2048 × 1365; the
  // floor of 1 keeps a very thin image from losing a side.
  if (size < longest) {
    const float f = float(size) / float(longest);
    const std::uint32_t nw = std::max(std::uint32_t(std::round(float(w) * f)), 1u);
    const std::uint32_t nh = std::max(std::uint32_t(std::round(float(h) * f)), 1u);
    auto resized = imaging::resize_rgba(rgba, w, h, nw, nh);
    if (!resized) return fail("Resize preview: " + resized.error());
    rgba = std::move(resized).value();
    w = nw, h = nh;
  }
  if (auto wr = write_jpeg_srgb(rgba_to_rgb(rgba), w, h, cache_path, 92); !wr)
    return fail("Encodage preview: " + wr.error());
  const std::string prefix = photo_id + "_cprev_";
  std::error_code ec;
  // Cleanup is best effort: errors end the scan or skip a file, and the preview still succeeds.
  // Comparing paths works because the caller built cache_path from this same folder.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->path() != cache_path) {
      std::error_code rm;
      fs::remove(it->path(), rm);
    }
  }
  return {};
}

Result<std::string> missing_view_preview(CatalogState& catalog, const std::string& step_id) {
  std::string label = "Vue manquante";
  {
    auto g = catalog.inner.lock();
    if (!g) return fail("Lock error: " + g.error());
    // Without an open catalog, or when the step has no row or a null name, the default label
    // stays. Only a failed lock is an error.
    if (**g) {
      auto name = (**g)->conn.query_optional(
          "SELECT name FROM shooting_scenario_steps WHERE id = ?1", {step_id},
          [](const sql::Row& r) { return r.get<std::optional<std::string>>(0); });
      if (name && *name && **name) label = ***name;
    }
  }
  ZV_TRY(fs::path path, imaging::render_missing_view_placeholder(step_id, label, 1600, 1067));
  return path.string();
}

Result<std::string> composition_preview(const host::App& app, CatalogState& catalog,
                                        const std::string& photo_id,
                                        std::optional<std::uint32_t> max_size) {
  // A request for 100 gives 512, one for 9000 gives 4096, and no request gives 2048. The clamped
  // value goes into the file name, so out-of-range requests share a cached file.
  const std::uint32_t size = max_size ? std::clamp(*max_size, 512u, 4096u) : 2048u;
  if (photo_id.rfind("missing:", 0) == 0) {
    // For "missing:a:step7" the rest is "a:step7" and the step id is "step7". Without a second
    // colon the id goes on to the ordinary photo lookup.
    const std::string rest = photo_id.substr(8);
    if (const auto colon = rest.find(':'); colon != std::string::npos)
      return missing_view_preview(catalog, rest.substr(colon + 1));
  }
  const auto preference = export_source_preference(app);
  PhotoSource source;
  std::string name;
  {
    ZV_TRY(auto g, lock_catalog(catalog));
    catalog::CatalogManager& m = **g;
    struct Row {
      std::optional<std::string> proxy, raw;
      std::int64_t sequence, generation;
    };
    auto row = m.conn.query_row(
        "SELECT proxy_path, raw_path, current_sequence, proxy_generation FROM photos WHERE id = ?1",
        {photo_id}, [](const sql::Row& r) -> Result<Row> {
          ZV_TRY(auto proxy, r.get<std::optional<std::string>>(0));
          ZV_TRY(auto raw, r.get<std::optional<std::string>>(1));
          ZV_TRY(auto seq, r.get<std::optional<std::int64_t>>(2));
          ZV_TRY(auto gen, r.get<std::optional<std::int64_t>>(3));
          return Row{std::move(proxy), std::move(raw), seq.value_or(-1), gen.value_or(1)};
        });
    if (!row) return fail("Photo introuvable: " + row.error());
    // The id names cache files: only a plain name may.
    if (!is_plain_name(photo_id)) return fail("Identifiant de photo invalide : " + photo_id);
    auto resolved =
        resolve_photo_source(m.conn, photo_id, absolute_stored_path(m.config.root_path, row->proxy),
                             absolute_stored_path(m.config.root_path, row->raw), preference);
    if (!resolved) return fail("Aucun fichier source pour cette photo");
    source = std::move(*resolved);
    // Photo p1 at sequence 3, generation 1 and size 2048 gives "p1_cprev_3_1_2048_v2.jpg". A new
    // sequence or generation changes the name, so the older file is no longer matched.
    name = fmt::format("{}_cprev_{}_{}_{}_v2.jpg", photo_id, row->sequence, row->generation, size);
  }
  auto folder = thumbnail_cache::thumbnail_cache_dir(app);
  if (!folder) return fail("Erreur cache dir: " + folder.error());
  const fs::path cache_path = *folder / name;
  std::error_code ec;
  if (fs::exists(cache_path, ec)) return cache_path.string();
  // Capturing by reference works only because done.get() below waits for the task while these
  // locals are still alive.
  auto done = app.runtime().spawn_blocking([&]() -> Status {
    auto lock = photo_preview_lock(photo_id);
    std::lock_guard<std::mutex> held(*lock);
    std::error_code again;
    // Another request may have produced the same file while this one waited for the lock; the
    // second look avoids rendering it twice.
    if (fs::exists(cache_path, again)) return {};
    return render_composition_preview(source, size, *folder, photo_id, cache_path);
  });
  auto outcome = done.get();
  if (!outcome)
    return fail(outcome.error().rfind("task panicked", 0) == 0 ? blocking_failure(outcome.error())
                                                               : outcome.error());
  return cache_path.string();
}

using cmd::Ctx;

Result<json> cmd_composite_board_export(Ctx& c) {
  auto catalog = c.state<CatalogState>("state");
  // Passed on as a shared pointer because the detached render still needs the queue after this
  // command has answered.
  auto queue = c.state<ExportQueueState>("queueState");
  auto input = c.req<CompositeExportInput>("input");
  return cmd::answer(composite_board_export(c.app(), *catalog, queue, std::move(input)));
}

Result<json> cmd_composition_preview(Ctx& c) {
  auto catalog = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto max_size = c.opt<std::uint32_t>("maxSize");
  return cmd::answer(composition_preview(c.app(), *catalog, photo_id, max_size));
}

}  // namespace

// The handlers have internal linkage, so this registration is what makes them reachable by name.
void register_board_commands(cmd::Registry& r) {
  r.add("composite_board_export", cmd::Mode::Async, cmd_composite_board_export);
  r.add("composition_preview", cmd::Mode::Async, cmd_composition_preview);
}

}  // namespace zv::reports
