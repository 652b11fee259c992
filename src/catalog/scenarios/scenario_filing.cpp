// The scenario a session follows, the filing of its photos into the views, the skipped views
// with their placeholders, and the reading commands of the store and the series lists.
#include "scenario_detail.h"
#include "zelvio/catalog/scenario_lists/scenario_lists.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/imaging/missing_view.h"
#include "zelvio/settings/perf_trace.h"

namespace zv::catalog {

// The id settles ties, so two steps with the same position come out in the same order on each
// call.
Result<std::vector<ScenarioStep>> scenario_steps_in_order(sql::Db& db,
                                                          const std::string& scenario_id) {
  return db.query_all(
      "SELECT id, name, position FROM shooting_scenario_steps "
      "WHERE scenario_id = ?1 ORDER BY position ASC, id ASC",
      {scenario_id}, [](const sql::Row& r) -> Result<ScenarioStep> {
        ZV_TRY(auto id, r.get<std::string>(0));
        ZV_TRY(auto name, r.get<std::string>(1));
        ZV_TRY(auto position, r.get<std::int64_t>(2));
        return ScenarioStep{id, name, position};
      });
}

// Flags the views that were skipped: empty ones that come before the last filled one. Empty views
// after it are not flagged, as the session may simply not have got there yet. Filled, empty,
// filled, empty gives only the second as missing.
std::vector<bool> missing_step_flags(const std::vector<bool>& filled) {
  std::vector<bool> missing(filled.size(), false);
  // The size serves as "no view filled", since no index can reach it. It also covers an empty
  // list.
  std::size_t last = filled.size();
  // The test lowers i before the body uses it, so the unsigned index goes from size - 1 down to 0
  // without wrapping.
  for (std::size_t i = filled.size(); i-- > 0;)
    if (filled[i]) {
      last = i;
      break;
    }
  if (last == filled.size()) return missing;
  for (std::size_t i = 0; i < last; ++i) missing[i] = !filled[i];
  return missing;
}

// Built from the two ids alone, so the same skipped view has the same id on each call without
// anything being stored.
std::string missing_slot_id(const std::string& session_id, const std::string& step_id) {
  return "missing:" + session_id + ":" + step_id;
}

namespace {

ordered_json step_assignment(const ScenarioStep& s) {
  ordered_json o;
  o["stepId"] = s.id;
  o["stepName"] = s.name;
  o["position"] = s.position;
  return o;
}

// Without a scenarioId the session follows no scenario any more.
struct SetSessionScenarioParams {
  std::string session_id;
  std::optional<std::string> scenario_id;
  static Result<SetSessionScenarioParams> from_json(const json& j) {
    ZV_TRY(json o, detail::record_object(j, {"sessionId", "scenarioId"}));
    SetSessionScenarioParams p;
    FieldReader r(o, "struct SetSessionScenarioParams");
    r.req("sessionId", p.session_id).opt("scenarioId", p.scenario_id);
    return r.finish(std::move(p));
  }
};

// Changes the session row only. Photos keep the step they were filed in, so those filed under the
// former scenario still count for it in the session lists, while scenario_missing_slots looks at
// the new scenario alone.
Result<json> session_set_scenario(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto p = c.req<SetSessionScenarioParams>("params");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  auto r = (*guard)->conn.execute(
      "UPDATE sessions SET scenario_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      p.scenario_id, p.session_id);
  if (!r) return fail("Erreur changement de scénario : " + r.error());
  return json(nullptr);
}

// Files a photo in a view and answers that view, or unfiles it and answers null when no stepId is
// given. A photo holds a single step id, so filing it also takes it out of its former view.
Result<ordered_json> photo_set_scenario_step(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto step_id = c.opt<std::string>("stepId");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  auto session =
      db.query_value<std::string>("SELECT session_id FROM photos WHERE id = ?1", {photo_id});
  if (!session) return fail("Photo introuvable");
  if (!step_id) {
    ZV_TRY_VOID(
        db.execute("UPDATE photos SET scenario_step_id = NULL, "
                   "updated_at = datetime('now') WHERE id = ?1",
                   photo_id));
    return ordered_json(nullptr);
  }
  // The step is looked up before any write, so an unknown id leaves the current filing as it was.
  auto step = db.query_row("SELECT id, name, position FROM shooting_scenario_steps WHERE id = ?1",
                           {*step_id}, [](const sql::Row& r) -> Result<ScenarioStep> {
                             ZV_TRY(auto id, r.get<std::string>(0));
                             ZV_TRY(auto name, r.get<std::string>(1));
                             ZV_TRY(auto position, r.get<std::int64_t>(2));
                             return ScenarioStep{id, name, position};
                           });
  if (!step) return fail("Étape introuvable");
  // One photo of a session per view.
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET scenario_step_id = NULL, updated_at = datetime('now') "
                 "WHERE session_id = ?1 AND scenario_step_id = ?2 AND id != ?3",
                 *session, *step_id, photo_id));
  // Runs after the view has been emptied of the session's other photos. The photo itself was
  // spared there by id != ?3, so filing it again in the same view is harmless.
  ZV_TRY_VOID(db.execute(
      "UPDATE photos SET scenario_step_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      *step_id, photo_id));
  return step_assignment(*step);
}

// Lists the skipped views of the session's current scenario, each with the path of a placeholder
// image. A session without a scenario, or with no photo filed in it, gives an empty array. One
// placeholder that cannot be rendered fails the whole call.
Result<ordered_json> scenario_missing_slots(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ordered_json out = ordered_json::array();
  ZV_TRY(auto scenario, find_session_scenario_id(db, session_id));
  if (!scenario) return out;
  ZV_TRY(auto steps, scenario_steps_in_order(db, *scenario));
  // Runs parallel to steps: one flag is pushed per step, so index i means the same view in steps,
  // filled and missing.
  std::vector<bool> filled;
  for (const auto& s : steps) {
    // Deleted photos do not fill a view, so deleting the only photo of a view in the middle makes
    // it show up as missing.
    ZV_TRY(auto row, db.query_optional("SELECT 1 FROM photos WHERE session_id = ?1 AND "
                                       "scenario_step_id = ?2 AND deleted_at IS NULL LIMIT 1",
                                       {session_id, s.id},
                                       [](const sql::Row& r) { return r.get<std::int64_t>(0); }));
    filled.push_back(row.has_value());
  }
  const auto missing = missing_step_flags(filled);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!missing[i]) continue;
    ZV_TRY(auto path,
           imaging::render_missing_view_placeholder(steps[i].id, steps[i].name, 1600, 1067));
    ordered_json slot;
    slot["id"] = missing_slot_id(session_id, steps[i].id);
    slot["stepId"] = steps[i].id;
    slot["stepName"] = steps[i].name;
    slot["position"] = steps[i].position;
    slot["path"] = path.string();
    out.push_back(std::move(slot));
  }
  return out;
}

Result<ordered_json> scenario_list(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto include_archived = c.opt<bool>("includeArchived").value_or(false);
  settings::perf_span span("scenario_list");
  // The span starts before the lock is requested and is marked once it is held, so the wait for
  // the lock falls before the mark. Keep these steps in this order.
  ZV_TRY(auto guard, lock_open_catalog(*state));
  span.mark_locked();
  return detail::list_scenarios((*guard)->conn, include_archived);
}

Result<ordered_json> scenario_get(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  ZV_TRY(auto record, load_scenario((*guard)->conn, id));
  return record ? std::move(*record) : ordered_json(nullptr);
}

Result<ordered_json> list_scenario_sessions(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.opt<std::string>("patientId");
  auto specialty_id = c.opt<std::string>("specialtyId");
  settings::perf_span span("list_scenario_sessions");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  span.mark_locked();
  // No entry filter is passed. Both ids are optional: with neither, the sessions of all live
  // patients are listed.
  return read_session_list_entry((*guard)->conn, patient_id, specialty_id, std::nullopt);
}

}  // namespace

void register_scenario_filing_commands(cmd::Registry& r) {
  r.add("scenario_list", cmd::Mode::Sync, &scenario_list);
  r.add("scenario_get", cmd::Mode::Sync, &scenario_get);
  r.add("session_set_scenario", cmd::Mode::Sync, &session_set_scenario);
  r.add("photo_set_scenario_step", cmd::Mode::Sync, &photo_set_scenario_step);
  r.add("scenario_missing_slots", cmd::Mode::Sync, &scenario_missing_slots);
  r.add("list_scenario_sessions", cmd::Mode::Sync, &list_scenario_sessions);
}

}  // namespace zv::catalog
