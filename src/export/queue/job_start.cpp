/*
 * Turns an export request into queue items, one for each pair of photo and recipe, and starts
 * their batch. The work goes in stages: the device check, then the photo rows, recipe names and
 * edits read under the catalogue lock, then the items added under the queue lock, then the start.
 * The two locks are taken one after the other, not nested. Items share one settings object for the
 * batch, while edits, texts, drawings and anonymisation are set per photo.
 */
#include <algorithm>
#include <map>

#include "common.h"
#include "zelvio/catalog/patients/text_folding.h"
#include "zelvio/export/queue/job.h"
#include "zelvio/export/queue/recipes.h"
#include "zelvio/export/queue/sources.h"
#include "zelvio/imaging/missing_view.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::export_queue {

using export_records::collect_photo_texts;
using export_records::ExportAnonymize;
using export_records::ExportFormat;
using export_records::ExportRecipe;
using export_records::ExportStartInput;
using export_records::ExportTransforms;
using export_records::NormRect;
using export_records::PhotoAnonymizeInput;
namespace {

// Stays default-constructed for an empty slot and for a photo whose history could not be loaded.
struct PreparedEdits {
  gpu::ExportAdjustments adjustments;
  ExportTransforms transforms;
};

bool is_slot(const std::string& id) { return id.size() >= 8 && id.rfind("missing:", 0) == 0; }

// The row standing for an empty scenario slot, "missing:<first part>:<step id>".
std::optional<ExportPhotoRow> slot_row(sql::Db& db, const std::string& slot_id) {
  // The search starts at 8, the length of "missing:", to pass over the prefix's own colon. In
  // "missing:12:step-4" it finds the colon at index 10 and the step is "step-4"; further colons
  // would stay in the step id.
  const auto colon = slot_id.find(':', 8);
  if (colon == std::string::npos) return std::nullopt;
  const std::string step = slot_id.substr(colon + 1);
  const std::string label = scenario_view_name(db, step).value_or("Vue manquante");
  auto path = imaging::render_missing_view_placeholder(step, label, 1600, 1067);
  if (!path) {
    // A slot without a picture is left out of the export; the other photos go on.
    print_line("[ExportQueue] image de slot vide impossible (" + slot_id + ") : " + path.error());
    return std::nullopt;
  }
  return ExportPhotoRow{slot_id, "Vue manquante - " + label + ".jpg", path->string(), std::nullopt,
                        label};
}

// Gives nothing unless the photo has an entry with anonymize set. Manual regions take precedence:
// the eye regions are then not passed on, and regions holds an empty list rather than no value.
std::optional<ExportAnonymize> anonymize_of(const PhotoAnonymizeInput* in, float strength) {
  if (!in || !in->anonymize) return std::nullopt;
  ExportAnonymize a;
  a.strength = strength;
  if (!in->manual_regions.empty()) {
    a.regions = std::vector<NormRect>{};
    a.manual_regions = in->manual_regions;
  } else {
    a.regions = in->eye_regions;
  }
  return a;
}

// The map points into the caller's list, so the list must outlive it and stay unchanged.
template <class T>
std::map<std::string, const T*> by_photo(const std::optional<std::vector<T>>& list) {
  std::map<std::string, const T*> m;
  if (list)
    for (const auto& e : *list) m[e.photo_id] = &e;  // a later entry replaces an earlier one
  return m;
}

template <class T>
const T* find_in(const std::map<std::string, const T*>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

Result<std::vector<std::string>> enqueue_export_job(
    const host::App& app, const ExportStartInput& in, catalog::CatalogState& catalog,
    const std::shared_ptr<ExportQueueState>& queue) {
  std::optional<ExportRecipe> adhoc;
  if (in.settings) adhoc = recipe_from_file_settings(*in.settings);

  std::optional<std::string> device_folder;
  // Checked before the catalogue is read, so a refused device leaves the queue untouched.
  if (in.send_to_device) {
    if (adhoc && adhoc->format == ExportFormat::original)
      return fail("« Fichier d'origine » ne s'envoie pas au téléphone : choisissez JPEG");
    auto outbox = app ? app.try_state<DeviceOutboxState>() : nullptr;
    if (!outbox || !outbox->check_device_can_receive) return fail(kUnknownDevice);
    ZV_TRY(std::string folder, outbox->check_device_can_receive(app, in.send_to_device->device_id,
                                                                in.send_to_device->batch_id));
    device_folder = std::move(folder);
  }

  fs::path db_path;
  std::vector<ExportPhotoRow> photos;
  std::vector<std::pair<std::string, std::string>> recipes;
  std::map<std::string, PreparedEdits> edits;
  {
    ZV_TRY(auto g, lock_catalog(catalog));
    catalog::CatalogManager& m = **g;
    db_path = m.config.db_path.empty() ? m.config.root_path / "catalog.db" : m.config.db_path;
    ZV_TRY(auto rows, export_photo_rows(m.conn, m.config.root_path, in.photo_ids));
    std::map<std::string, ExportPhotoRow> by_id;
    for (auto& r : rows) by_id[r.id] = std::move(r);
    // Slot ids have no photo row, so their rows are made here and join the same map before the
    // order is settled.
    for (const auto& id : in.photo_ids)
      if (is_slot(id))
        if (auto r = slot_row(m.conn, id)) by_id[id] = std::move(*r);
    // Walks the request again so that photos and slots come out interleaved as asked, each id
    // once.
    for (const auto& id : in.photo_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      photos.push_back(std::move(it->second));
      by_id.erase(it);
    }

    if (adhoc) {
      recipes.emplace_back(adhoc->id, adhoc->name);
    } else if (!in.recipe_ids.empty()) {
      // Recipes come in the database's order, and ids it does not know are left out; with none
      // found, no item is made.
      ZV_TRY(recipes, export_recipe_names(m.conn, in.recipe_ids));
    }

    auto proxy = settings::read_proxy_settings();
    // Unreadable settings fall back to the proxy.
    const auto mode = proxy ? proxy->export_source : settings::ExportSourceMode::Proxy;
    for (const auto& p : photos) {
      PreparedEdits e;
      if (!is_slot(p.id)) {
        auto loaded = load_export_adjustments(m.conn, p.id);
        if (!loaded) {
          // The photo is still exported, with default edits, and the source choice is skipped for
          // it.
          print_line("[ExportQueue] Erreur chargement ajustements pour " + p.id + ": " +
                     loaded.error());
        } else {
          e.adjustments = std::move(loaded->first);
          e.transforms = std::move(loaded->second);
          // The return value is not needed: the decision is read back below from source_is_raw.
          choose_export_source(m.conn, p.id, p.raw_path, e.transforms, mode);
        }
      }
      edits[p.id] = std::move(e);
    }
  }

  const auto anonymize = by_photo(in.anonymize);
  const auto drawings = by_photo(in.drawings);
  // A request without a strength gets 0.85; 1.4 becomes 1 and -0.2 becomes 0.
  const float strength = std::clamp(in.anonymize_strength.value_or(0.85f), 0.0f, 1.0f);

  auto batch = std::make_shared<ExportBatchSettings>();
  batch->db_path = db_path;
  batch->output_folder = device_folder ? *device_folder : in.output_folder;
  batch->watermark = in.watermark;
  // A template of blanks only counts as absent.
  if (in.naming_template && !catalog::trim_unicode(*in.naming_template).empty())
    batch->naming_template = in.naming_template;
  batch->numbering = in.numbering;
  // In a device folder the request's own choice for existing files is ignored.
  batch->existing_files = device_folder ? "add_suffix" : in.existing_files.value_or("overwrite");
  // Equals the number of items made below: 3 photos and 2 recipes give 6.
  batch->item_count = photos.size() * recipes.size();

  std::vector<std::string> ids;
  {
    // Held over the whole loop, so the items of one job stay together in the queue.
    ZV_TRY(auto g, lock_queue(*queue));
    for (const auto& p : photos) {
      const PreparedEdits& e = edits[p.id];
      // The preferred file comes first and the other one stands in when it has no path; with
      // neither, the source is just the original file name.
      const auto& first = e.transforms.source_is_raw ? p.raw_path : p.proxy_path;
      const auto& second = e.transforms.source_is_raw ? p.proxy_path : p.raw_path;
      const std::string source = first ? *first : second ? *second : p.original_filename;
      for (const auto& [recipe_id, recipe_name] : recipes) {
        ExportQueueItem item = new_export_queue_item(p.id, p.original_filename, source, recipe_id,
                                                     recipe_name, e.adjustments, e.transforms);
        item.raw_path = p.raw_path;
        item.photo_label = p.label;
        item.anonymize = anonymize_of(find_in(anonymize, p.id), strength);
        if (in.image_texts) item.texts = collect_photo_texts(*in.image_texts, p.id);
        // Empty for catalogue recipes, which the item names by id.
        item.recipe = adhoc;
        if (const auto* d = find_in(drawings, p.id)) item.drawings = d->shapes;
        item.batch = batch;
        // Counts from 1 across photos, then recipes: with 2 recipes, the second photo's first item
        // has position 3.
        item.position = std::uint32_t(ids.size() + 1);
        ids.push_back(item.id);
        g->push_back(std::move(item));
      }
    }
  }

  print_line("[ExportQueue] Lancement export: " + std::to_string(ids.size()) +
             " items, dossier: " + batch->output_folder);
  // Called once the queue lock is released.
  start_export_batch(ExportBatchJob{app, queue, ids, in.send_to_device});
  return ids;
}

}  // namespace zv::export_queue
