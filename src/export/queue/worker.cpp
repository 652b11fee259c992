// The run of an export job: its items one after another, each with its own request's settings.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common.h"
#include "item_render.h"
#include "side_reads.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/core/log.h"
#include "zelvio/core/machine.h"
#include "zelvio/core/memory.h"
#include "zelvio/export/queue/job.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/export/queue/recipes.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/settings/pdf_export_settings.h"

namespace zv::export_queue {

using export_records::default_export_recipe;
using export_records::ExportFormat;
using export_records::ExportRecipe;
namespace {

using Clock = std::chrono::system_clock;

// A poisoned queue lock stops the run; the watcher reports it.
struct QueueLockBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

QueueGuard lock_or_throw(ExportQueueState& q) {
  auto g = lock_queue(q);
  if (!g) throw QueueLockBroken(g.error());
  return std::move(g).value();
}

void emit_status(const host::App& app, const ExportStatusEvent& e) {
  if (app) (void)app.emit("export_status", e.to_json());
}

// Finds the item again under the lock and ends it; only the event goes out when it is gone.
void finish(const host::App& app, ExportQueueState& q, const std::string& id, bool ok,
            const std::string& text, std::optional<std::string> output) {
  {
    auto g = lock_or_throw(q);
    for (auto& it : *g)
      if (it.id == id) {
        it.status = ok ? ExportQueueStatus::completed : ExportQueueStatus::failed;
        if (ok) {
          it.progress = 100;
          it.output_path = output;
        } else {
          it.error_message = text;
        }
        it.completed_at = Clock::now();
        break;
      }
  }
  if (ok)
    emit_status(app, {id, ExportQueueStatus::completed, std::nullopt, std::move(output)});
  else
    emit_status(app, {id, ExportQueueStatus::failed, text, std::nullopt});
}

// Pending → processing in one hold of the lock: the copy of the claimed item, or none.
std::optional<ExportQueueItem> claim(ExportQueueState& q, const std::string& id) {
  auto g = lock_or_throw(q);
  for (auto& it : *g)
    if (it.id == id) {
      if (it.status != ExportQueueStatus::pending) return std::nullopt;
      it.status = ExportQueueStatus::processing;
      it.started_at = Clock::now();
      return it;
    }
  return std::nullopt;
}

// A copy of an item still waiting for its turn, or none.
std::optional<ExportQueueItem> pending_copy(ExportQueueState& q, const std::string& id) {
  auto g = lock_or_throw(q);
  for (const auto& it : *g)
    if (it.id == id) {
      if (it.status != ExportQueueStatus::pending || !it.batch) return std::nullopt;
      return it;
    }
  return std::nullopt;
}

std::optional<std::string> practice_name() {
  auto c = settings::get_pdf_export_config();
  if (!c) return std::nullopt;
  auto name = catalog::trim_unicode(c->cabinet_name);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::string tag_of(const ExportQueueItem& item) {
  if (item.photo_label && !catalog::trim_unicode(*item.photo_label).empty())
    return sanitize_path_component(*item.photo_label);
  const fs::path name(item.photo_name);
  const std::string stem = name.stem().string();
  return sanitize_path_component(stem.empty() ? item.photo_name : stem);
}

std::string extension_of(const ExportQueueItem& item, const ExportRecipe& recipe) {
  if (recipe.format != ExportFormat::original || !item.raw_path) return "jpg";
  const std::string ext = fs::path(*item.raw_path).extension().string();
  return ext.size() > 1 ? ext.substr(1) : "jpg";
}

// The run's connection to the catalogue of the item's request (every item of a run has the same).
SideConnection& reads_for(std::optional<SideConnection>& reads, const ExportBatchSettings& b) {
  if (!reads || reads->db_path() != b.db_path) reads.emplace(b.db_path);
  return *reads;
}

// The item's own recipe, else its stored one (the default when that cannot be loaded, said on the
// console when `say` is set), with the job's watermark laid over it.
ExportRecipe effective_recipe(const ExportQueueItem& item, SideConnection& reads, bool say) {
  const ExportBatchSettings& b = *item.batch;
  ExportRecipe recipe;
  if (item.recipe) {
    recipe = *item.recipe;
  } else {
    auto loaded = load_export_recipe(reads, item.recipe_id);
    if (loaded) {
      recipe = std::move(loaded).value();
    } else {
      if (say)
        print_line("[ExportQueue] Erreur chargement recipe " + item.recipe_id + ": " +
                   loaded.error() + ", utilisation défaut");
      recipe = default_export_recipe(item.recipe_name);
    }
  }
  if (b.watermark) apply_watermark_override(recipe, *b.watermark);
  return recipe;
}

// One claimed item to its end.
void export_item(const host::App& app, ExportQueueState& q, const ExportQueueItem& item,
                 SideConnection& reads, const std::optional<std::string>& practice,
                 std::map<std::string, std::uint32_t>& counters, AheadRender* ahead) {
  const ExportBatchSettings& b = *item.batch;
  const ExportRecipe recipe = effective_recipe(item, reads, true);

  const std::string folder = resolve_export_folder_variables(item.photo_id, b.output_folder,
                                                             recipe.name, reads, Clock::now());
  if (!entry_exists(folder)) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      const std::string text = "Impossible de créer le dossier '" + folder + "': " + ec.message();
      print_line("[ExportQueue] " + text);
      return finish(app, q, item.id, false, text, std::nullopt);
    }
  }

  std::string name_template = b.naming_template.value_or(recipe.naming_template);
  if (name_template.find("{{patient_name}}") != std::string::npos)
    replace_all(name_template, "{{patient_name}}",
                patient_folder_name_for_photo(item.photo_id, reads));
  if (name_template.find("{{tag}}") != std::string::npos)
    replace_all(name_template, "{{tag}}", tag_of(item));
  const std::uint32_t counter = ++counters[folder];
  std::string name = render_export_file_name(item.photo_name, name_template, recipe.name, counter);
  if (b.numbering) {
    const std::size_t width = std::max<std::size_t>(2, std::to_string(b.item_count).size());
    name = fmt::format("{:0{}} - {}", item.position, width, name);
  }
  auto placed = export_file_path(folder, name + "." + extension_of(item, recipe));
  if (!placed) {
    print_line("[ExportQueue] " + placed.error());
    return finish(app, q, item.id, false, placed.error(), std::nullopt);
  }
  fs::path dest = std::move(placed).value();
  if (b.existing_files == "add_suffix") {
    dest = find_free_export_path(dest);
  } else if (b.existing_files == "skip" && entry_exists(dest)) {
    finish(app, q, item.id, true, {}, dest.string());
    print_line("[ExportQueue] Ignoré (fichier existant): " + dest.string());
    return;
  }
  print_line("[ExportQueue] Traitement: " + item.photo_name + " → " + dest.string());
  // A copy of the original keeps the file's own EXIF block: the stored record is for renders.
  Result<ExportedFile> done =
      recipe.format == ExportFormat::original
          ? copy_original_for_export(item.raw_path, dest, item.anonymize.has_value())
          : render_queue_item(app, item, recipe, dest, read_export_exif(reads, item.photo_id),
                              practice, ahead);
  if (!done) {
    finish(app, q, item.id, false, done.error(), std::nullopt);
    ZV_ERROR(kLogTarget, "[ExportQueue] Export échoué: {} — {}", item.photo_name, done.error());
    return;
  }
  finish(app, q, item.id, true, {}, done->path);
  print_line("[ExportQueue] Export réussi: " + item.photo_name);
}

}  // namespace

AheadLimits machine_ahead_limits() {
  // Bound: the renders ahead hold at most half of what was available when the run began (or one
  // render, when that is larger), whatever the cores. A 24 MP photo for the web counts 49 MB, so
  // 1 GB available lets ten go at once.
  const auto available = memory_available();
  return {processors_available(), available ? *available / 2 : 0};
}

bool ahead_admits(const AheadLimits& limits, std::size_t position, std::size_t turn,
                  std::uint64_t held, std::uint64_t bytes) {
  if (position >= turn + std::max<std::size_t>(limits.renders, 1)) return false;
  return held == 0 || (held <= limits.bytes && bytes <= limits.bytes - held);
}

void process_queue(const host::App& app, ExportQueueState& q,
                   const std::vector<std::string>& item_ids, const AheadLimits& limits) {
  std::vector<std::string> snapshot;
  {
    auto g = lock_or_throw(q);
    std::map<std::string, const ExportQueueItem*> by_id;
    for (const auto& it : *g) by_id.emplace(it.id, &it);
    for (const auto& id : item_ids) {
      auto it = by_id.find(id);
      if (it != by_id.end() && it->second->status == ExportQueueStatus::pending &&
          it->second->batch)
        snapshot.push_back(id);
    }
  }
  print_line("[ExportQueue] Démarrage du traitement de " + std::to_string(snapshot.size()) +
             " items");
  const auto practice = practice_name();
  std::optional<SideConnection> reads;
  std::map<std::string, std::uint32_t> counters;
  // The renders of the next items run on threads of their own while each item in turn is
  // claimed, named, written and reported.
  struct Ahead {
    std::unique_ptr<AheadRender> render;
    std::uint64_t bytes = 0;
  };
  std::map<std::size_t, Ahead> ahead;
  std::uint64_t held = 0;
  std::size_t started = 0;
  for (std::size_t i = 0; i < snapshot.size(); ++i) {
    for (; started < snapshot.size() && started < i + limits.renders; ++started)
      if (auto pending = pending_copy(q, snapshot[started])) {
        ExportRecipe recipe = effective_recipe(*pending, reads_for(reads, *pending->batch), false);
        // Only small renders go ahead: large ones (full decodes, GPU passes) keep to their turn,
        // one at a time as before.
        const auto& it = *pending;
        if (recipe.format == ExportFormat::original) continue;
        const auto bytes = export_processor::small_export_render_bytes(
            it.photo_path, recipe, it.adjustments ? &*it.adjustments : nullptr,
            it.transforms ? &*it.transforms : nullptr, it.anonymize ? &*it.anonymize : nullptr,
            it.texts);
        if (!bytes) continue;
        // Out of room: this one is looked at again once an earlier render has ended.
        if (!ahead_admits(limits, started, i, held, *bytes)) break;
        held += *bytes;
        ahead[started] = {std::make_unique<AheadRender>(std::move(*pending), std::move(recipe)),
                          *bytes};
      }
    Ahead mine;
    if (auto it = ahead.find(i); it != ahead.end()) {
      mine = std::move(it->second);
      ahead.erase(it);
    }
    const auto& id = snapshot[i];
    if (auto item = claim(q, id)) {
      emit_status(app, {id, ExportQueueStatus::processing, std::nullopt, std::nullopt});
      export_item(app, q, *item, reads_for(reads, *item->batch), practice, counters,
                  mine.render.get());
    }
    mine.render.reset();
    held -= mine.bytes;
  }
  print_line("[ExportQueue] Traitement terminé (" + std::to_string(snapshot.size()) + " items)");
}

namespace {

// Waits for the job's items and hands their files to its device.
void hand_off(const ExportBatchJob& job) {
  auto files = wait_for_job_files(
      *job.queue, job.item_ids, std::chrono::steady_clock::now() + std::chrono::seconds(1800),
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  auto outbox = job.app ? job.app.try_state<DeviceOutboxState>() : nullptr;
  if (outbox && outbox->submit_outbox_batch)
    outbox->submit_outbox_batch(std::move(files), job.app, job.send_to_device->device_id,
                                job.send_to_device->batch_id);
}

}  // namespace

void run_export_batch(const ExportBatchJob& job) {
  process_queue(job.app, *job.queue, job.item_ids);
  if (job.send_to_device) hand_off(job);
}

void watch_export_batch(const host::App& app, std::shared_future<Status> run,
                        std::shared_ptr<ExportQueueState> queue, std::vector<std::string> ids) {
  const Status st = run.get();
  if (st) return;
  const std::string text = "ERREUR FATALE process_queue: " + st.error();
  std::fputs(("[ExportQueue] " + text + "\n").c_str(), stderr);
  std::vector<std::string> ended;
  if (auto g = lock_queue(*queue)) {
    for (auto& it : **g)
      if ((it.status == ExportQueueStatus::pending || it.status == ExportQueueStatus::processing) &&
          std::find(ids.begin(), ids.end(), it.id) != ids.end()) {
        it.status = ExportQueueStatus::failed;
        it.error_message = text;
        it.completed_at = Clock::now();
        ended.push_back(it.id);
      }
  }
  for (const auto& id : ended)
    emit_status(app, {id, ExportQueueStatus::failed, text, std::nullopt});
  if (app) (void)app.emit("export_error", json(text));
}

namespace {

// Runs `step` of the job with the watcher after it, on the same thread; false when it failed.
bool watched(const ExportBatchJob& job, const std::function<void()>& step) {
  std::promise<Status> done;
  bool ok = false;
  try {
    step();
    done.set_value({});
    ok = true;
  } catch (const std::exception& e) {
    done.set_value(fail(std::string("task panicked: ") + e.what()));
  } catch (...) {
    done.set_value(fail("task panicked"));
  }
  watch_export_batch(job.app, done.get_future().share(), job.queue, job.item_ids);
  return ok;
}

void spawn_task(const host::App& app, std::function<void()> body) {
  if (app)
    app.runtime().spawn(std::move(body));
  else
    std::thread(std::move(body)).detach();
}

// Runs what waits, in turn, until nothing does.
void drain_runs(std::shared_ptr<ExportQueueState> q) {
  while (true) {
    std::function<void()> next;
    {
      auto g = q->runs.lock_ignoring_poison();
      if (!g->waiting.empty()) {
        next = std::move(g->waiting.front());
        g->waiting.pop_front();
      } else {
        g->running = false;
      }
    }
    if (!next) {
      // A run's decoded photos and renders are freed, but the allocator keeps their pages.
      give_back_memory_when_quiet();
      return;
    }
    next();
  }
}

}  // namespace

void start_export_batch(ExportBatchJob job) {
  // One run renders at a time, in the order they were started, each with its renders ahead:
  // requests made faster than they render wait as lists of items, instead of all rendering at
  // once with memory and threads in proportion to how far behind they are. A device's hand-off
  // waits on a task of its own, so that it holds up no later run.
  const host::App app = job.app;
  auto q = job.queue;
  auto run = [job = std::move(job)] {
    const bool ran = watched(job, [&] { process_queue(job.app, *job.queue, job.item_ids); });
    if (ran && job.send_to_device)
      spawn_task(job.app, [job] { watched(job, [&] { hand_off(job); }); });
  };
  {
    auto g = q->runs.lock_ignoring_poison();
    g->waiting.push_back(std::move(run));
    if (g->running) return;
    g->running = true;
  }
  spawn_task(app, [q] { drain_runs(q); });
}

}  // namespace zv::export_queue
