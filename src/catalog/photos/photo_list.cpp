// The photos of a session, and photos by id, as PhotoRecord lists; the session list repairs
// missing original dimensions and EXIF records from the original files on the way.
#include <chrono>
#include <map>
#include <system_error>

#include "zelvio/catalog/photos/photo_record.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/sync.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/exif.h"
#include "zelvio/imaging/raw_client.h"
#include "zelvio/settings/perf_trace.h"
#include "zelvio/settings/proxy_settings.h"

namespace zv::catalog {

namespace {

constexpr const char* kListTail =
    ", (CASE WHEN (p.notes IS NOT NULL AND TRIM(p.notes) != '') OR EXISTS (SELECT 1 FROM "
    "photo_hashtags ph WHERE ph.photo_id = p.id) THEN 1 ELSE 0 END) AS has_metadata, "
    "COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, "
    "st.name, st.position FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id "
    "LEFT JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id "
    "WHERE p.deleted_at IS NULL AND p.session_id = ?";

constexpr const char* kByIdsTail =
    ", COALESCE(p.geometry_model, 'parametric'), p.baked_fine_rotation, p.scenario_step_id, "
    "st.name, s.patient_id, pat.nom || ' ' || pat.prenom, CASE WHEN pat.external_system = "
    "'external' THEN 'external' ELSE 'internal' END, s.title, s.captured_at, s.specialty_id "
    "FROM photos p LEFT JOIN custom_labels cl ON p.label_id = cl.id "
    "LEFT JOIN shooting_scenario_steps st ON st.id = p.scenario_step_id "
    "LEFT JOIN sessions s ON s.id = p.session_id LEFT JOIN patients pat ON pat.id = s.patient_id "
    "WHERE p.id IN (";

constexpr const char* kOrder =
    " ORDER BY COALESCE(p.captured_at_exif, p.created_at) ASC, p.created_at ASC, "
    "p.original_filename ASC, p.id ASC";

std::uint32_t proxy_max_size(const host::App& app) {
  auto config = settings::get_proxy_config(app);
  return config ? config->proxy_max_size : 0;
}

// ---- repair ----

// What the file looked like when a repair was tried; a change makes it worth another try.
struct FileSignature {
  bool exists = false;
  std::uintmax_t size = 0;
  fs::file_time_type modified{};
  bool operator==(const FileSignature&) const = default;
};

FileSignature signature_of(const fs::path& p) {
  FileSignature s;
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return s;
  const auto modified = fs::last_write_time(p, ec);
  if (ec) return s;
  s.exists = true;
  s.size = size;
  s.modified = modified;
  return s;
}

// Repairs that cannot succeed with the file as it is: a failed dimension read, and an EXIF
// extraction that failed or gave no ISO value (whose record would ask for extraction again).
struct FruitlessRepair {
  std::string path;
  FileSignature file;
  bool dimensions = false;
  bool exif = false;
};

Mutex<std::map<std::string, FruitlessRepair>>& fruitless_repairs() {
  static Mutex<std::map<std::string, FruitlessRepair>> repairs;
  return repairs;
}

struct Repair {
  std::size_t index = 0;  // in the record list
  std::string id;
  std::string raw_path;
  bool needs_dimensions = false;
  bool needs_exif = false;
  // Outcomes.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
  std::optional<std::string> exif_json;
};

bool needs_exif(const json& v) {
  if (!v.is_string()) return true;
  const auto& s = v.get_ref<const std::string&>();
  return s.empty() || s.find("\"iso\":null") != std::string::npos;
}

// The repairs a record asks for; none when it lacks nothing or has no original path or id.
std::optional<Repair> repair_of(const json& record, std::size_t index) {
  Repair r;
  r.index = index;
  r.needs_dimensions = !record["originalWidth"].is_number_integer();
  r.needs_exif = needs_exif(record["exifJson"]);
  if (!r.needs_dimensions && !r.needs_exif) return std::nullopt;
  const json& raw = record["rawPath"];
  const json& id = record["id"];
  if (!raw.is_string() || raw.get_ref<const std::string&>().empty() || !id.is_string())
    return std::nullopt;
  r.raw_path = raw.get<std::string>();
  r.id = id.get<std::string>();
  return r;
}

// Reads what the record lacks from its file. Runs without the catalogue lock: a RAW file may
// keep the decoder program busy for up to its deadline.
void run_repair(Repair& r, const std::string& memo_key) {
  const fs::path path = r.raw_path;
  const FileSignature file = signature_of(path);
  bool skip_dimensions = false, skip_exif = false;
  {
    auto memo = fruitless_repairs().lock_ignoring_poison();
    if (auto it = memo->find(memo_key);
        it != memo->end() && it->second.path == r.raw_path && it->second.file == file) {
      skip_dimensions = it->second.dimensions;
      skip_exif = it->second.exif;
    }
  }
  FruitlessRepair outcome{r.raw_path, file, false, false};
  if (r.needs_dimensions && !skip_dimensions) {
    auto dims = imaging::is_raw_extension(path) ? imaging::raw_dimensions_via_sidecar(path)
                                                : imaging::read_image_dimensions(path);
    if (dims)
      r.dimensions = *dims;
    else
      outcome.dimensions = true;
  }
  if (r.needs_exif && !skip_exif) {
    if (auto exif = imaging::extract_exif(path)) {
      r.exif_json = dump_compact(exif->to_json());
      outcome.exif = !exif->iso.has_value();
    } else {
      outcome.exif = true;
    }
  }
  outcome.dimensions = outcome.dimensions || (r.needs_dimensions && skip_dimensions);
  outcome.exif = outcome.exif || (r.needs_exif && skip_exif);
  auto memo = fruitless_repairs().lock_ignoring_poison();
  if (outcome.dimensions || outcome.exif)
    (*memo)[memo_key] = std::move(outcome);
  else
    memo->erase(memo_key);
}

void store_repair(sql::Db& db, const Repair& r) {
  // A failed write only means the repair is made again at a later listing.
  if (r.dimensions)
    (void)db.execute("UPDATE photos SET original_width = ?, original_height = ? WHERE id = ?",
                     {std::int64_t(r.dimensions->first), std::int64_t(r.dimensions->second), r.id});
  if (r.exif_json)
    (void)db.execute("UPDATE photos SET exif_json = ? WHERE id = ?", {*r.exif_json, r.id});
}

void apply_repair(json& record, const Repair& r) {
  if (r.dimensions) {
    record["originalWidth"] = r.dimensions->first;
    record["originalHeight"] = r.dimensions->second;
  }
  if (r.exif_json) record["exifJson"] = *r.exif_json;
}

}  // namespace

Result<json> photo_list_by_session(const host::App& app, CatalogState& state,
                                   const std::string& session_id) {
  const std::uint32_t max_size = proxy_max_size(app);
  settings::perf_span span("photo_list_by_session");
  std::vector<json> records;
  std::vector<Repair> repairs;
  std::shared_ptr<CatalogManager> listed;
  fs::path root;
  {
    ZV_TRY(auto guard, lock_open_catalog(state));
    span.mark_locked();
    listed = *guard;
    root = listed->config.root_path;
    const PhotoMappingContext ctx{root, app, max_size};
    const std::string sql = std::string("SELECT ") + kPhotoRecordColumns + kListTail + kOrder;
    ZV_TRY(records, listed->conn.query_all(sql, {session_id}, [&](const sql::Row& r) {
      return map_photo_record(r, ctx);
    }));
  }
  for (std::size_t i = 0; i < records.size(); ++i)
    if (auto r = repair_of(records[i], i)) repairs.push_back(std::move(*r));

  if (!repairs.empty()) {
    for (auto& r : repairs) run_repair(r, root.string() + '\n' + r.id);
    // Written only into the catalogue that was listed; the answer carries the values anyway.
    if (auto guard = state.inner.lock(); guard && guard->get()->get() == listed.get()) {
      for (const auto& r : repairs) store_repair(listed->conn, r);
    }
    for (const auto& r : repairs) apply_repair(records[r.index], r);
  }
  json out = json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

Result<json> photo_get_by_ids(const host::App& app, CatalogState& state,
                              const std::vector<std::string>& photo_ids) {
  if (photo_ids.empty()) return json::array();
  const std::uint32_t max_size = proxy_max_size(app);
  ZV_TRY(auto guard, lock_open_catalog(state));
  CatalogManager& m = **guard;
  const PhotoMappingContext ctx{m.config.root_path, app, max_size};
  std::string sql = std::string("SELECT ") + kPhotoRecordColumns + kByIdsTail;
  sql::Params params;
  params.reserve(photo_ids.size());
  for (std::size_t i = 0; i < photo_ids.size(); ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(photo_ids[i]);
  }
  sql += std::string(")") + kOrder;
  ZV_TRY(auto records, m.conn.query_all(sql, params, [&](const sql::Row& r) {
    return map_photo_record_with_context(r, ctx);
  }));
  json out = json::array();
  for (auto& r : records) out.push_back(std::move(r));
  return out;
}

}  // namespace zv::catalog
