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
#include "zelvio/core/text.h"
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

export_records::ExportRecipe mirror_recipe() {
  auto r = export_records::default_export_recipe("Miroir scénario");
  r.quality = 85;
  r.scale_mode = export_records::ScaleMode::long_edge;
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
  std::string d(trim_ascii(dir));
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d;
}

std::string mirror_file_name(std::size_t number, std::size_t step_count, const std::string& name) {
  std::string label;
  if (trim_ascii(name).empty()) {
    label = "Vue";
  } else {
    label = export_queue::sanitize_path_component(name);
    for (char& c : label)
      if (c == '_') c = ' ';
    label = std::string(trim_ascii(label));
    while (!label.empty() && label.back() == '.') label.pop_back();
  }
  const std::size_t width = std::max<std::size_t>(2, std::to_string(step_count).size());
  std::string num = std::to_string(number);
  if (num.size() < width) num.insert(0, width - num.size(), '0');
  return num + " - " + label + ".jpg";
}

namespace {

// What one pass carries from step to step; the status is published as it goes.
struct MirrorPass {
  MirrorPass(const host::App& a, ScenarioMirrorManifest& m, std::map<std::string, std::string>& p)
      : app(a), manifest(m), pending(p) {}

  const host::App& app;
  ScenarioMirrorManifest& manifest;
  std::map<std::string, std::string>& pending;
  ScenarioMirrorStatus status;
  std::string dir_text;
  fs::path folder;
  std::string followed;
  bool changed = false;
  std::size_t deferred = 0;
  std::vector<std::string> errors;
};

std::optional<std::string> followed_session(const host::App& app) {
  auto state = app.try_state<ScenarioMirrorState>();
  auto guard = state ? state->followed.lock()
                     : Result<Mutex<std::optional<std::string>>::Guard>(fail(kPoisonedLock));
  if (guard) return **guard;
  return std::nullopt;
}

// What to mirror: the folder of the settings and the followed session. False when there is
// nothing to mirror; an error when the folder is refused. A new folder starts a new manifest.
Result<bool> choose_target(MirrorPass& pass) {
  const auto settings = settings::get_vdds_settings();
  pass.dir_text = settings.scenario_mirror_dir
                      ? std::string(trim_ascii(*settings.scenario_mirror_dir))
                      : std::string();
  if (!settings.scenario_mirror_enabled || pass.dir_text.empty()) return false;
  const std::optional<std::string> followed = followed_session(pass.app);
  if (!followed) return false;
  pass.followed = *followed;
  ScenarioMirrorStatus& s = pass.status;
  s.state = "syncing";
  s.session_id = followed;
  s.dir = pass.dir_text;
  pass.folder = fs::path(pass.dir_text);
  std::error_code ec;
  // Only an absolute path to an existing folder: a relative one would follow the working folder.
  if (!pass.folder.is_absolute() || !fs::is_directory(pass.folder, ec)) {
    s.state = "error";
    s.error = "dossier " + pass.dir_text + " introuvable";
    publish_mirror_status(pass.app, s);
    return fail(*s.error);
  }
  if (normalize_mirror_dir(pass.manifest.dir) != normalize_mirror_dir(pass.dir_text)) {
    pass.manifest = ScenarioMirrorManifest{pass.dir_text, std::nullopt, {}};
    pass.pending.clear();
  }
  return true;
}

// Removes the manifest's files the plan no longer holds (all of them when the followed session
// changed). Moving to another session fails while any of the old files stays.
Status remove_stale_files(MirrorPass& pass, const std::vector<MirrorEntry>& plan) {
  ScenarioMirrorManifest& manifest = pass.manifest;
  const bool same_session = manifest.session_id == pass.followed;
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
      pass.changed = true;
      continue;
    }
    const fs::path target = pass.folder / name;
    if (::unlink(target.c_str()) == 0) {
      ZV_INFO(kLogTarget, "[Miroir scénario] retiré : {}", name);
      manifest.files.erase(name);
      pass.changed = true;
    } else if (errno == ENOENT) {
      manifest.files.erase(name);
      pass.changed = true;
    } else {
      pass.errors.push_back("suppression de " + name + " impossible : " + sys_error(errno));
    }
  }
  if (same_session) return {};
  if (!manifest.files.empty()) {
    write_mirror_manifest(manifest);
    pass.status.state = "error";
    pass.status.error = pass.errors.front();
    pass.status.done = 0;
    publish_mirror_status(pass.app, pass.status);
    return fail(join_errors(pass.errors));
  }
  manifest.session_id = pass.followed;
  pass.pending.clear();
  pass.changed = true;
  return {};
}

// The entries to write: new, missing from the folder, or changed. A photo whose rendering
// changed waits one pass (counted as deferred) unless the same key was seen the pass before.
std::vector<const MirrorEntry*> files_to_write(MirrorPass& pass,
                                               const std::vector<MirrorEntry>& plan) {
  std::vector<const MirrorEntry*> to_write;
  std::error_code ec;
  for (const auto& e : plan) {
    const fs::path target = pass.folder / e.name;
    const bool present = fs::is_regular_file(target, ec);
    auto old = pass.manifest.files.find(e.name);
    if (old == pass.manifest.files.end()) {
      to_write.push_back(&e);
    } else if (old->second == e.key) {
      if (present)
        pass.pending.erase(e.name);
      else
        to_write.push_back(&e);
    } else if (photo_of_key(old->second) && photo_of_key(old->second) == photo_of_key(e.key)) {
      auto seen = pass.pending.find(e.name);
      if (!present || (seen != pass.pending.end() && seen->second == e.key)) {
        to_write.push_back(&e);
      } else {
        pass.pending[e.name] = e.key;  // written once the signature holds for a pass
        ++pass.deferred;
      }
    } else {
      to_write.push_back(&e);
    }
  }
  return to_write;
}

// One file produced and copied in through "<name>.part".
Status write_file(catalog::CatalogState& catalog, const fs::path& folder, const MirrorEntry& e) {
  if (!is_plain_name(e.name)) return fail("nom de fichier refusé");
  ZV_TRY(auto produced, produce(catalog, e));
  const fs::path target = folder / e.name;
  const fs::path part = folder / (e.name + ".part");
  const std::string copying = "copie vers " + part.string() + " : ";
  auto staged = StagedFile::create(target, {.durable = false, .temp = part, .describe = sys_error});
  if (!staged) return fail(copying + staged.error());
  if (auto c = staged->copy_from(produced.first); !c) return fail(copying + c.error());
  if (auto m = staged->commit(); !m)
    return fail("renommage vers " + target.string() + " : " + m.error());
  if (produced.second) ::unlink(produced.second->c_str());
  return {};
}

// Writes each entry, without the catalogue lock, publishing the one under way; a failure is
// kept and the next entry goes on.
void write_files(MirrorPass& pass, catalog::CatalogState& catalog,
                 const std::vector<const MirrorEntry*>& to_write) {
  for (const MirrorEntry* e : to_write) {
    pass.status.current = e->name;
    publish_mirror_status(pass.app, pass.status);
    if (auto written = write_file(catalog, pass.folder, *e); written) {
      ZV_INFO(kLogTarget, "[Miroir scénario] écrit : {}", e->name);
      pass.manifest.files[e->name] = e->key;
      pass.pending.erase(e->name);
      ++pass.status.done;
      pass.changed = true;
    } else {
      ZV_WARN(kLogTarget, "[Miroir scénario] {} : {}", e->name, written.error());
      pass.errors.push_back(e->name + " : " + written.error());
    }
  }
}

// The manifest kept if anything changed, and the pass's last status.
void end_pass(MirrorPass& pass) {
  if (pass.changed) write_mirror_manifest(pass.manifest);
  ScenarioMirrorStatus& s = pass.status;
  s.state = !pass.errors.empty() ? "error" : pass.deferred ? "syncing" : "done";
  s.current.reset();
  if (!pass.errors.empty()) s.error = pass.errors.front();
  publish_mirror_status(pass.app, s);
}

}  // namespace

Status run_mirror_pass(const host::App& app, ScenarioMirrorManifest& manifest,
                       std::map<std::string, std::string>& pending) {
  const ScenarioMirrorStatus off;
  MirrorPass pass(app, manifest, pending);
  ZV_TRY(bool mirrored, choose_target(pass));
  if (!mirrored) {
    publish_mirror_status(app, off);
    return {};
  }
  auto catalog = app.try_state<catalog::CatalogState>();
  if (!catalog) {
    publish_mirror_status(app, off);
    return {};
  }
  ZV_TRY(auto planned, make_plan(*catalog, pass.followed));
  if (!planned) {
    publish_mirror_status(app, off);
    return {};
  }
  const std::vector<MirrorEntry>& plan = *planned;
  pass.status.total = plan.size();
  ZV_TRY_VOID(remove_stale_files(pass, plan));
  const std::vector<const MirrorEntry*> to_write = files_to_write(pass, plan);
  pass.status.done = pass.status.total - to_write.size() - pass.deferred;
  if (!to_write.empty())
    ZV_INFO(kLogTarget, "[Miroir scénario] {} fichier(s) à écrire dans {}", to_write.size(),
            pass.dir_text);
  write_files(pass, *catalog, to_write);
  end_pass(pass);
  return {};
}

}  // namespace zv::scenario_mirror
