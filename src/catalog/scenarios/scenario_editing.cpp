// Creating, changing, duplicating scenarios and replacing their step lists; the built-in
// scenarios' reset.
#include <algorithm>
#include <set>

#include "scenario_detail.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/seeds/predefined_scenarios.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

// Stores a blank hint as NULL, so "no hint" has a single form in the table: "  Face  " becomes
// "Face", and "   " becomes NULL.
std::optional<std::string> apply_hint_rule(const std::optional<std::string>& hint) {
  if (!hint) return std::nullopt;
  std::string t = detail::trim_unicode(*hint);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

// The key list gives the order in which the values of an array are read, so reordering it changes
// the meaning of records sent in that form.
Result<StepInput> StepInput::from_json(const json& j) {
  ZV_TRY(json o, detail::record_object(j, {"id", "name", "hint"}));
  StepInput s;
  FieldReader r(o, "struct StepInput");
  r.opt("id", s.id).req("name", s.name).opt("hint", s.hint);
  return r.finish(std::move(s));
}

// Makes the scenario's steps match the given list, in its order, while known steps keep their ids
// and so their filed photos. With steps a, b, c stored and the list c, (new), a, the result is c
// at 0, the new step at 1 and a at 2, and b is removed. An empty list removes every step. It opens
// no transaction itself: a name refused halfway returns after earlier steps were written, so
// callers wrap it in in_transaction.
Status replace_scenario_steps(sql::Db& db, const std::string& scenario_id,
                              const std::vector<StepInput>& steps) {
  ZV_TRY(auto current,
         db.query_all("SELECT id FROM shooting_scenario_steps WHERE scenario_id = ?1",
                      {scenario_id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  // Taken before any write, so it holds only the steps the scenario had on entry. The removal loop
  // below walks the same snapshot and never meets the rows inserted here.
  const std::set<std::string> existing(current.begin(), current.end());
  std::set<std::string> kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const StepInput& e = steps[i];
    ZV_TRY(std::string name, apply_name_rule(e.name));
    const auto hint = apply_hint_rule(e.hint);
    // Positions come from the place in the list, so they run from 0 without gaps whatever they
    // were before.
    const auto position = std::int64_t(i);
    // An id counts only if it already belongs to this scenario. One that is unknown or comes from
    // another scenario is treated as a new step and gets a fresh id, so another scenario's step is
    // never changed from here.
    if (e.id && existing.count(*e.id)) {
      ZV_TRY_VOID(
          db.execute("UPDATE shooting_scenario_steps SET name = ?1, hint = ?2, "
                     "position = ?3, updated_at = datetime('now') "
                     "WHERE id = ?4 AND scenario_id = ?5",
                     name, hint, position, *e.id, scenario_id));
      kept.insert(*e.id);
    } else {
      const std::string id = uuid_v4();
      ZV_TRY_VOID(
          db.execute("INSERT INTO shooting_scenario_steps (id, scenario_id, name, hint, "
                     "position) VALUES (?1, ?2, ?3, ?4, ?5)",
                     id, scenario_id, name, hint, position));
      kept.insert(id);
    }
  }
  for (const std::string& id : current) {
    if (kept.count(id)) continue;
    // The photos are unfiled before the step goes, so none keeps pointing at a row that no longer
    // exists. The photos themselves stay, and deleted ones are unfiled too.
    ZV_TRY_VOID(
        db.execute("UPDATE photos SET scenario_step_id = NULL, "
                   "updated_at = datetime('now') WHERE scenario_step_id = ?1",
                   id));
    ZV_TRY_VOID(db.execute("DELETE FROM shooting_scenario_steps WHERE id = ?1", id));
  }
  return {};
}

struct ScenarioCreateParams {
  std::string name;
  std::optional<std::string> specialty_id;
  std::optional<std::string> description;
  std::vector<StepInput> steps;
  static Result<ScenarioCreateParams> from_json(const json& j) {
    ZV_TRY(json o, detail::record_object(j, {"name", "specialtyId", "description", "steps"}));
    ScenarioCreateParams p;
    FieldReader r(o, "struct ScenarioCreateParams");
    r.req("name", p.name)
        .opt("specialtyId", p.specialty_id)
        .opt("description", p.description)
        .opt("steps", p.steps);
    return r.finish(std::move(p));
  }
};

// A change set: a field without a value leaves its column as it is. Only the id is required.
struct ScenarioUpdateParams {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> specialty_id;
  // An empty specialty_id already means "leave unchanged", so removing the specialty needs a flag
  // of its own.
  bool clear_specialty = false;
  std::optional<std::string> description;
  std::optional<bool> is_archived;
  std::optional<std::int64_t> sort_order;
  static Result<ScenarioUpdateParams> from_json(const json& j) {
    ZV_TRY(json o, detail::record_object(j, {"id", "name", "specialtyId", "clearSpecialty",
                                             "description", "isArchived", "sortOrder"}));
    ScenarioUpdateParams p;
    FieldReader r(o, "struct ScenarioUpdateParams");
    r.req("id", p.id)
        .opt("name", p.name)
        .opt("specialtyId", p.specialty_id)
        .opt("clearSpecialty", p.clear_specialty, false)
        .opt("description", p.description)
        .opt("isArchived", p.is_archived)
        .opt("sortOrder", p.sort_order);
    return r.finish(std::move(p));
  }
};

namespace {

// Creates a scenario with its steps and answers the new id. The name is checked before the
// transaction opens, the step names inside it.
Result<json> scenario_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<ScenarioCreateParams>("params");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(std::string name, apply_name_rule(params.name));
  const std::string id = uuid_v4();
  // Places the scenario after all others, archived ones included. With a highest sort_order of 4
  // it gets 5; in an empty table MAX is NULL, so -1 + 1 gives 0.
  const std::int64_t order =
      db.query_value<std::int64_t>(
            "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM shooting_scenarios")
          .value_or(0);
  // The scenario row goes in first because the steps refer to its id. A refused step name rolls
  // both back, so no scenario is left with half its steps.
  ZV_TRY_VOID(detail::in_transaction(db, [&]() -> Status {
    ZV_TRY_VOID(
        db.execute("INSERT INTO shooting_scenarios (id, name, specialty_id, description, "
                   "is_predefined, sort_order) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                   id, name, params.specialty_id, params.description, order));
    return replace_scenario_steps(db, id, params.steps);
  }));
  return json(id);
}

// Writes each given field with its own statement. An id that matches no scenario changes nothing
// and is still answered with null.
Result<json> scenario_update(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto p = c.req<ScenarioUpdateParams>("params");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  // The name is the only field with a rule to pass, and it comes before the other writes, so a
  // refused name leaves the scenario untouched.
  if (p.name) {
    ZV_TRY(std::string name, apply_name_rule(*p.name));
    ZV_TRY_VOID(db.execute(
        "UPDATE shooting_scenarios SET name = ?1, updated_at = datetime('now') WHERE id = ?2", name,
        p.id));
  }
  // Clearing wins: with both clearSpecialty and a specialtyId given, the column becomes NULL and
  // the id is ignored.
  if (p.clear_specialty) {
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET specialty_id = NULL, "
                   "updated_at = datetime('now') WHERE id = ?1",
                   p.id));
  } else if (p.specialty_id) {
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET specialty_id = ?1, "
                   "updated_at = datetime('now') WHERE id = ?2",
                   *p.specialty_id, p.id));
  }
  // An empty string is a value, not an absence, so it replaces the stored description.
  if (p.description)
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET description = ?1, "
                   "updated_at = datetime('now') WHERE id = ?2",
                   *p.description, p.id));
  if (p.is_archived)
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET is_archived = ?1, "
                   "updated_at = datetime('now') WHERE id = ?2",
                   *p.is_archived ? 1 : 0, p.id));
  if (p.sort_order)
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET sort_order = ?1, "
                   "updated_at = datetime('now') WHERE id = ?2",
                   *p.sort_order, p.id));
  return json(nullptr);
}

// Copies a scenario and its steps under a new name and answers the new id. The copy is never
// marked predefined, even when the source is, so scenario_reset_predefined does not apply to it.
Result<json> scenario_duplicate(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto source = c.req<std::string>("id");
  auto new_name = c.req<std::string>("name");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(std::string name, apply_name_rule(new_name));
  const std::string id = uuid_v4();
  ZV_TRY_VOID(detail::in_transaction(db, [&]() -> Status {
    // INSERT ... SELECT reads the source and writes the copy in one statement. An unknown source
    // selects no row, so nothing is added and the count below tells it apart. The copy gets the
    // next free sort_order rather than the source's.
    ZV_TRY(std::int64_t added,
           db.execute("INSERT INTO shooting_scenarios (id, name, specialty_id, description, "
                      "is_predefined, sort_order) "
                      "SELECT ?1, ?2, specialty_id, description, 0, "
                      "(SELECT COALESCE(MAX(sort_order), -1) + 1 FROM shooting_scenarios) "
                      "FROM shooting_scenarios WHERE id = ?3",
                      id, name, source));
    if (added == 0) return fail("Scénario introuvable");
    struct Row {
      std::string name;
      std::optional<std::string> hint;
      std::int64_t position;
    };
    ZV_TRY(auto steps, db.query_all("SELECT name, hint, position FROM shooting_scenario_steps "
                                    "WHERE scenario_id = ?1 ORDER BY position, id",
                                    {source}, [](const sql::Row& r) -> Result<Row> {
                                      ZV_TRY(auto n, r.get<std::string>(0));
                                      ZV_TRY(auto h, r.get<std::optional<std::string>>(1));
                                      ZV_TRY(auto p, r.get<std::int64_t>(2));
                                      return Row{n, h, p};
                                    }));
    // Each copied step gets its own id, so photos filed in the source's views stay with the source
    // and the copy starts with none. Positions are copied as they stand, gaps included.
    for (const Row& s : steps)
      ZV_TRY_VOID(
          db.execute("INSERT INTO shooting_scenario_steps (id, scenario_id, name, hint, "
                     "position) VALUES (?1, ?2, ?3, ?4, ?5)",
                     uuid_v4(), id, s.name, s.hint, s.position));
    return {};
  }));
  return json(id);
}

// Replaces the whole step list and answers the scenario as it now stands. A step left out of the
// list is removed, so the caller must send the ones to keep with their ids.
Result<ordered_json> scenario_steps_replace(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto scenario_id = c.req<std::string>("scenarioId");
  auto steps = c.req<std::vector<StepInput>>("steps");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY_VOID(detail::in_transaction(db, [&]() -> Status {
    ZV_TRY_VOID(replace_scenario_steps(db, scenario_id, steps));
    // Replacing steps writes only to the step and photo tables, so the scenario's own updated_at
    // has to be moved here.
    ZV_TRY_VOID(db.execute(
        "UPDATE shooting_scenarios SET updated_at = datetime('now') WHERE id = ?1", scenario_id));
    return {};
  }));
  // Read after the commit, so the answer carries the ids given to new steps.
  ZV_TRY(auto record, load_scenario(db, scenario_id));
  return record ? std::move(*record) : ordered_json(nullptr);
}

// Brings a built-in scenario back to its seed: name, specialty, description and steps, and out of
// the archive. Steps the user added are removed and their photos unfiled, while photos filed in
// the built-in steps stay filed.
Result<ordered_json> scenario_reset_predefined(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  const auto& seeds = predefined_scenarios();
  auto seed = std::find_if(seeds.begin(), seeds.end(),
                           [&](const PredefinedScenario& s) { return s.id == id; });
  if (seed == seeds.end()) return fail("Ce scénario n'est pas un scénario prédéfini");
  ZV_TRY_VOID(detail::in_transaction(db, [&]() -> Status {
    // Recreates the row if it is gone. When it exists the insert is ignored and the update that
    // follows does the work; sort_order is not in that update, so the user's ordering survives.
    ZV_TRY_VOID(
        db.execute("INSERT OR IGNORE INTO shooting_scenarios (id, name, specialty_id, "
                   "description, is_predefined) VALUES (?1, ?2, ?3, ?4, 1)",
                   seed->id, seed->name, kPredefinedSpecialty, seed->description));
    ZV_TRY_VOID(
        db.execute("UPDATE shooting_scenarios SET name = ?1, specialty_id = ?2, "
                   "description = ?3, is_archived = 0, updated_at = datetime('now') "
                   "WHERE id = ?4",
                   seed->name, kPredefinedSpecialty, seed->description, seed->id));
    std::vector<StepInput> list;
    for (std::size_t p = 0; p < seed->steps.size(); ++p) {
      const std::string step_id = predefined_step_id(seed->id, p);
      // The built-in steps must exist under their fixed ids before replace_scenario_steps runs,
      // since it gives a new random id to any step it does not find. A removed step would
      // otherwise come back under an id that differs from its seed's.
      ZV_TRY_VOID(
          db.execute("INSERT OR IGNORE INTO shooting_scenario_steps (id, scenario_id, "
                     "name, position) VALUES (?1, ?2, ?3, ?4)",
                     step_id, seed->id, seed->steps[p], std::int64_t(p)));
      // No hint is passed, so a hint the user wrote on a built-in step is cleared.
      list.push_back(StepInput{step_id, std::string(seed->steps[p]), std::nullopt});
    }
    return replace_scenario_steps(db, std::string(seed->id), list);
  }));
  ZV_TRY(auto record, load_scenario(db, id));
  return record ? std::move(*record) : ordered_json(nullptr);
}

}  // namespace

void register_scenario_editing_commands(cmd::Registry& r) {
  r.add("scenario_create", cmd::Mode::Sync, &scenario_create);
  r.add("scenario_update", cmd::Mode::Sync, &scenario_update);
  r.add("scenario_duplicate", cmd::Mode::Sync, &scenario_duplicate);
  r.add("scenario_steps_replace", cmd::Mode::Sync, &scenario_steps_replace);
  r.add("scenario_reset_predefined", cmd::Mode::Sync, &scenario_reset_predefined);
}

}  // namespace zv::catalog
