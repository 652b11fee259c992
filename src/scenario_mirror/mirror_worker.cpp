// One pass of the mirror: plan the folder's files under the catalogue lock, remove what no
// longer belongs, then write what is new or changed, each file through "<name>.part".
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/scenarios/series_order.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/export/processor/processor.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/host/paths.h"
#include "zelvio/imaging/missing_view.h"
#include "zelvio/practice/vdds_push/edited_render.h"
#include "zelvio/scenario_mirror/scenario_mirror.h"
#include "zelvio/settings/vdds_settings.h"

namespace zv::scenario_mirror {

namespace fs = std::filesystem;

namespace {

struct MirrorEntry {
  std::string name;
  std::string key;
  bool is_photo = false;
  std::string photo_id;  // photo
  std::optional<fs::path> proxy, raw;
  std::string step_id, step_name;  // placeholder
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// One plain file-name component: nothing a removal or a write could leave the folder through.
bool is_plain_name(const std::string& n) {
  return !n.empty() && n != "." && n != ".." &&
         n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string sys_error(int e) { return std::strerror(e); }

// "photo:<id>:<signature>" and "photo:<id>:<other>" name the same photo.
std::optional<std::string> photo_of_key(const std::string& key) {
  if (key.rfind("photo:", 0) != 0) return std::nullopt;
  const auto end = key.find(':', 6);
  return key.substr(6, end == std::string::npos ? std::string::npos : end - 6);
}

// The history cursor, the proxy generation and the newest history row of a photo; a change of
// any of them means the photo was edited. Empty when the photo cannot be read.
class EditSignatures {
 public:
  explicit EditSignatures(sql::Db& db)
      : stmt_(db.prepare(
            "SELECT COALESCE(p.current_sequence, -1) || '|' || COALESCE(p.proxy_generation, 1) "
            "|| '|' || COALESCE((SELECT MAX(h.id) FROM photo_adjustments_history h "
            "WHERE h.photo_id = p.id), 0) FROM photos p WHERE p.id = ?1")) {}
  std::string of(const std::string& photo_id) {
    if (!stmt_) return {};
    stmt_->reset();
    if (!stmt_->bind(1, photo_id)) return {};
    auto has_row = stmt_->step();
    if (!has_row || !*has_row) return {};
    return stmt_->row().get<std::string>(0).value_or({});
  }

 private:
  Result<sql::Stmt> stmt_;
};

export_queue::ExportRecipe mirror_recipe() {
  auto r = export_queue::default_export_recipe("Miroir scénario");
  r.quality = 85;
  r.scale_mode = export_queue::ScaleMode::long_edge;
  r.scale_value = 2048;
  r.include_metadata = true;
  r.strip_gps = true;
  return r;
}

// The JPEG to copy for one entry, and the temporary export to drop afterwards (photos only).
Result<std::pair<fs::path, std::optional<fs::path>>> produce(catalog::CatalogState& catalog,
                                                             const MirrorEntry& e) {
  if (!e.is_photo) {
    ZV_TRY(fs::path p,
           imaging::render_missing_view_placeholder(e.step_id, e.step_name, 1600, 1067));
    return std::pair{p, std::optional<fs::path>{}};
  }
  ZV_TRY(auto inputs, vdds_push::render_edited_photo(catalog, e.photo_id, e.proxy, e.raw));
  ZV_TRY(fs::path root, host::private_temp_dir());
  const fs::path folder = root / "zelvio-scenario-mirror";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("dossier " + folder.string() + " : " + ec.message());
  std::string name;
  for (char c : e.photo_id)
    name += ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ? c : '_';
  const fs::path tmp = folder / (name + ".jpg");
  ZV_TRY(auto written,
         export_processor::export_photo_file(inputs.source, tmp, mirror_recipe(),
                                             &inputs.adjustments, &inputs.transforms, nullptr, {},
                                             std::nullopt, std::nullopt, std::nullopt));
  fs::path produced(written.path);
  return std::pair{produced, std::optional<fs::path>(produced)};
}

// The files the folder should hold for the session, read under the catalogue lock; none when
// there is nothing to mirror (no catalogue, no such live session, no scenario).
Result<std::optional<std::vector<MirrorEntry>>> make_plan(catalog::CatalogState& state,
                                                          const std::string& session_id) {
  using Out = std::optional<std::vector<MirrorEntry>>;
  auto locked = state.inner.lock();
  if (!locked) return std::move(locked).take_error();
  auto& guard = *locked;
  if (!*guard) return Out{};
  catalog::CatalogManager& m = **guard;
  sql::Db& db = m.conn;
  ZV_TRY(auto patient,
         db.query_optional("SELECT s.patient_id FROM sessions s WHERE s.id = ?1 AND "
                           "s.deleted_at IS NULL",
                           {session_id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  if (!patient) return Out{};
  ZV_TRY(auto scenario, catalog::find_session_scenario_id(db, session_id));
  if (!scenario) return Out{};
  ZV_TRY(auto steps, catalog::scenario_steps_in_order(db, *scenario));
  ZV_TRY(auto photos, catalog::patient_photos_in_series_order(m, *patient, session_id));
  std::vector<const catalog::SeriesOrderPhoto*> chosen(steps.size(), nullptr);
  std::vector<bool> filled(steps.size(), false);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (const auto& p : photos)
      if (p.step_id == steps[i].id && (!chosen[i] || p.created_at >= chosen[i]->created_at))
        chosen[i] = &p;
    filled[i] = chosen[i] != nullptr;
  }
  const auto missing = catalog::missing_step_flags(filled);
  EditSignatures signatures(db);
  std::vector<MirrorEntry> plan;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!filled[i] && !missing[i]) continue;
    MirrorEntry e;
    e.name = mirror_file_name(i + 1, steps.size(), steps[i].name);
    if (filled[i]) {
      const auto& p = *chosen[i];
      e.is_photo = true;
      e.photo_id = p.id;
      e.proxy = p.proxy_path;
      e.raw = p.original_path;
      e.key = "photo:" + p.id + ":" + signatures.of(p.id);
    } else {
      e.step_id = steps[i].id;
      e.step_name = steps[i].name;
      e.key = "vide:" + steps[i].id + ":" + steps[i].name;
    }
    plan.push_back(std::move(e));
  }
  return Out{std::move(plan)};
}

std::string join_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += " ; ";
    out += e;
  }
  return out;
}

}  // namespace

std::string normalize_mirror_dir(std::string_view dir) {
  std::string d = trim(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string mirror_file_name(std::size_t number, std::size_t step_count, const std::string& name) {
  std::string label;
  if (trim(name).empty()) {
    label = "Vue";
  } else {
    label = export_queue::sanitize_path_component(name);
    for (char& c : label)
      if (c == '_') c = ' ';
    label = trim(label);
    while (!label.empty() && label.back() == '.') label.pop_back();
  }
  const std::size_t width = std::max<std::size_t>(2, std::to_string(step_count).size());
  std::string num = std::to_string(number);
  if (num.size() < width) num.insert(0, width - num.size(), '0');
  return num + " - " + label + ".jpg";
}

Status run_mirror_pass(const host::App& app, ScenarioMirrorManifest& manifest,
                       std::map<std::string, std::string>& pending) {
  const ScenarioMirrorStatus off;
  // Phase 1: what to mirror.
  const auto settings = settings::get_vdds_settings();
  const std::string dir_text =
      settings.scenario_mirror_dir ? trim(*settings.scenario_mirror_dir) : std::string();
  if (!settings.scenario_mirror_enabled || dir_text.empty()) {
    publish_mirror_status(app, off);
    return {};
  }
  std::optional<std::string> followed;
  {
    auto state = app.try_state<ScenarioMirrorState>();
    auto guard = state ? state->followed.lock()
                       : Result<Mutex<std::optional<std::string>>::Guard>(fail(kPoisonedLock));
    if (guard) followed = **guard;
  }
  if (!followed) {
    publish_mirror_status(app, off);
    return {};
  }
  ScenarioMirrorStatus s;
  s.state = "syncing";
  s.session_id = followed;
  s.dir = dir_text;
  const fs::path folder(dir_text);
  std::error_code ec;
  // Only an absolute path to an existing folder: a relative one would follow the working folder.
  if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
    s.state = "error";
    s.error = "dossier " + dir_text + " introuvable";
    publish_mirror_status(app, s);
    return fail(*s.error);
  }
  if (normalize_mirror_dir(manifest.dir) != normalize_mirror_dir(dir_text)) {
    manifest = ScenarioMirrorManifest{dir_text, std::nullopt, {}};
    pending.clear();
  }

  // Phase 2: the plan.
  auto catalog = app.try_state<catalog::CatalogState>();
  if (!catalog) {
    publish_mirror_status(app, off);
    return {};
  }
  ZV_TRY(auto planned, make_plan(*catalog, *followed));
  if (!planned) {
    publish_mirror_status(app, off);
    return {};
  }
  const std::vector<MirrorEntry>& plan = *planned;
  s.total = plan.size();

  // Phase 3: removals.
  bool changed = false;
  std::vector<std::string> errors;
  const bool same_session = manifest.session_id == followed;
  std::vector<std::string> to_remove;
  for (const auto& [name, key] : manifest.files) {
    if (same_session &&
        std::any_of(plan.begin(), plan.end(), [&](const MirrorEntry& e) { return e.name == name; }))
      continue;
    to_remove.push_back(name);
  }
  for (const auto& name : to_remove) {
    if (!is_plain_name(name)) {
      // Not a name this mirror writes: forgotten, never followed out of the folder.
      ZV_WARN(kLogTarget, "[Miroir scénario] nom ignoré : {}", name);
      manifest.files.erase(name);
      changed = true;
      continue;
    }
    const fs::path target = folder / name;
    if (::unlink(target.c_str()) == 0) {
      ZV_INFO(kLogTarget, "[Miroir scénario] retiré : {}", name);
      manifest.files.erase(name);
      changed = true;
    } else if (errno == ENOENT) {
      manifest.files.erase(name);
      changed = true;
    } else {
      errors.push_back("suppression de " + name + " impossible : " + sys_error(errno));
    }
  }
  if (!same_session) {
    if (!manifest.files.empty()) {
      write_mirror_manifest(manifest);
      s.state = "error";
      s.error = errors.front();
      s.done = 0;
      publish_mirror_status(app, s);
      return fail(join_errors(errors));
    }
    manifest.session_id = followed;
    pending.clear();
    changed = true;
  }

  // Phase 4: what to write.
  std::vector<const MirrorEntry*> to_write;
  std::size_t deferred = 0;
  for (const auto& e : plan) {
    const fs::path target = folder / e.name;
    const bool present = fs::is_regular_file(target, ec);
    auto old = manifest.files.find(e.name);
    if (old == manifest.files.end()) {
      to_write.push_back(&e);
    } else if (old->second == e.key) {
      if (present)
        pending.erase(e.name);
      else
        to_write.push_back(&e);
    } else if (photo_of_key(old->second) && photo_of_key(old->second) == photo_of_key(e.key)) {
      auto seen = pending.find(e.name);
      if (!present || (seen != pending.end() && seen->second == e.key)) {
        to_write.push_back(&e);
      } else {
        pending[e.name] = e.key;  // written once the signature holds for a pass
        ++deferred;
      }
    } else {
      to_write.push_back(&e);
    }
  }
  s.done = s.total - to_write.size() - deferred;
  if (!to_write.empty())
    ZV_INFO(kLogTarget, "[Miroir scénario] {} fichier(s) à écrire dans {}", to_write.size(),
            dir_text);

  // Phase 5: writing, without the catalogue lock.
  for (const MirrorEntry* e : to_write) {
    s.current = e->name;
    publish_mirror_status(app, s);
    auto written = [&]() -> Status {
      if (!is_plain_name(e->name)) return fail("nom de fichier refusé");
      ZV_TRY(auto produced, produce(*catalog, *e));
      const fs::path target = folder / e->name;
      const fs::path part = folder / (e->name + ".part");
      const std::string copying = "copie vers " + part.string() + " : ";
      auto staged =
          StagedFile::create(target, {.durable = false, .temp = part, .describe = sys_error});
      if (!staged) return fail(copying + staged.error());
      if (auto c = staged->copy_from(produced.first); !c) return fail(copying + c.error());
      if (auto m = staged->commit(); !m)
        return fail("renommage vers " + target.string() + " : " + m.error());
      if (produced.second) ::unlink(produced.second->c_str());
      return {};
    }();
    if (written) {
      ZV_INFO(kLogTarget, "[Miroir scénario] écrit : {}", e->name);
      manifest.files[e->name] = e->key;
      pending.erase(e->name);
      ++s.done;
      changed = true;
    } else {
      ZV_WARN(kLogTarget, "[Miroir scénario] {} : {}", e->name, written.error());
      errors.push_back(e->name + " : " + written.error());
    }
  }

  // Phase 6: end of pass.
  if (changed) write_mirror_manifest(manifest);
  s.state = !errors.empty() ? "error" : deferred ? "syncing" : "done";
  s.current.reset();
  if (!errors.empty()) s.error = errors.front();
  publish_mirror_status(app, s);
  return {};
}

}  // namespace zv::scenario_mirror
