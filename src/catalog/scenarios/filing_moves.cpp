// Rearranging the filing of a whole session: swap, shift, autofill in capture order, clear.
#include <limits>

#include "scenario_detail.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::catalog {

namespace {

// Shift and autofill fail with this text; clear treats the same case as nothing to do.
constexpr const char* kNoScenario = "La séance ne suit aucun scénario";

struct StepMove {
  std::string photo_id;
  std::optional<std::string> step_id;  // none: unfiled
};

// When several live photos share the step, the most recently updated one is taken. The result is
// none when the step holds no live photo.
Result<std::optional<std::string>> photo_in_step(sql::Db& db, const std::string& session_id,
                                                 const std::string& step_id) {
  return db.query_optional(
      "SELECT id FROM photos WHERE session_id = ?1 AND "
      "scenario_step_id = ?2 AND deleted_at IS NULL "
      "ORDER BY updated_at DESC LIMIT 1",
      {session_id, step_id}, [](const sql::Row& r) { return r.get<std::string>(0); });
}

// Without a photo there is nothing to do, so swapping with an empty step simply moves the one
// photo across.
Status move_photo_to_step(sql::Db& db, const std::optional<std::string>& photo_id,
                          const std::string& step_id) {
  if (!photo_id) return {};
  ZV_TRY_VOID(db.execute(
      "UPDATE photos SET scenario_step_id = ?1, updated_at = datetime('now') WHERE id = ?2",
      step_id, *photo_id));
  return {};
}

// Works in two passes: the photos all leave their steps before any is filed again, so none lands
// in a step that another listed photo has yet to leave. The caller supplies the transaction, since
// a failure between the passes would leave photos unfiled.
Status apply_step_moves(sql::Db& db, const std::vector<StepMove>& moves) {
  for (const auto& m : moves)
    ZV_TRY_VOID(
        db.execute("UPDATE photos SET scenario_step_id = NULL, "
                   "updated_at = datetime('now') WHERE id = ?1",
                   m.photo_id));
  for (const auto& m : moves)
    if (m.step_id)
      ZV_TRY_VOID(db.execute(
          "UPDATE photos SET scenario_step_id = ?1, updated_at = datetime('now') WHERE id = ?2",
          *m.step_id, m.photo_id));
  return {};
}

// Packs the ids into one JSON text, so a single bound parameter serves any number of steps. No
// steps gives [], which matches no photo.
std::string step_ids_json(const std::vector<ScenarioStep>& steps) {
  json ids = json::array();
  for (const auto& s : steps) ids.push_back(s.id);
  return dump_compact(ids);
}

// Touches only photos filed in the given steps; those filed under another scenario stay where they
// are.
Status unfile_session_from(sql::Db& db, const std::string& session_id,
                           const std::vector<ScenarioStep>& steps) {
  ZV_TRY_VOID(
      db.execute("UPDATE photos SET scenario_step_id = NULL, updated_at = datetime('now') "
                 "WHERE session_id = ?1 AND scenario_step_id IN "
                 "(SELECT value FROM json_each(?2))",
                 session_id, step_ids_json(steps)));
  return {};
}

// Files photos[start], photos[start + 1] and so on into the steps in order, until either list runs
// out. Ten photos, start 3 and five steps file photos 3 to 7; with start 8 only two steps are
// filled. Returns the number filed and needs the caller's transaction, because the steps are
// emptied first.
Result<std::int64_t> refill_scenario_steps(sql::Db& db, const std::string& session_id,
                                           const std::vector<std::string>& photos,
                                           std::size_t start,
                                           const std::vector<ScenarioStep>& steps) {
  ZV_TRY_VOID(unfile_session_from(db, session_id, steps));
  // The comparison keeps the unsigned subtraction from wrapping when start lies past the end.
  const std::size_t n = start < photos.size() ? photos.size() - start : 0;
  const std::size_t count = std::min(n, steps.size());
  for (std::size_t i = 0; i < count; ++i)
    ZV_TRY_VOID(db.execute(
        "UPDATE photos SET scenario_step_id = ?1, updated_at = datetime('now') WHERE id = ?2",
        steps[i].id, photos[start + i]));
  return std::int64_t(count);
}

Result<json> session_scenario_swap(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  auto a_step = c.req<std::string>("stepA");
  auto b_step = c.req<std::string>("stepB");
  // Nothing would change, so it returns before taking the lock.
  if (a_step == b_step) return json(nullptr);
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  // Both photos are looked up before either is moved; otherwise the second look-up could find the
  // photo that had just arrived.
  ZV_TRY(auto a, photo_in_step(db, session_id, a_step));
  ZV_TRY(auto b, photo_in_step(db, session_id, b_step));
  ZV_TRY_VOID(move_photo_to_step(db, a, b_step));
  ZV_TRY_VOID(move_photo_to_step(db, b, a_step));
  return json(nullptr);
}

// k + delta in 0 … n − 1, computed without overflow.
std::optional<std::size_t> shifted_index(std::size_t k, std::int64_t delta, std::size_t n) {
  // Needs k < n. With n = 5 and k = 3, delta 1 gives 4 and delta 2 gives none; delta −3 gives 0
  // and delta −4 gives none.
  if (delta >= 0) {
    const auto d = static_cast<std::uint64_t>(delta);
    if (d >= n - k) return std::nullopt;  // k < n
    return k + std::size_t(d);
  }
  // −delta without overflow at the i64 minimum.
  const std::uint64_t back = std::uint64_t(-(delta + 1)) + 1;
  if (back > k) return std::nullopt;
  return k - std::size_t(back);
}

// Moves the photos filed at or after a position by `delta` steps, and unfiles those pushed past
// either end. With four steps, from 1 and delta 1, the photo in step 0 stays, 1 goes to 2, 2 goes
// to 3, and the one in 3 is unfiled.
Result<json> session_scenario_shift(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  auto from = c.req<std::int64_t>("fromPosition");
  auto delta = c.req<std::int64_t>("delta");
  if (delta == 0) return json(0);
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(auto scenario, find_session_scenario_id(db, session_id));
  if (!scenario) return fail(kNoScenario);
  ZV_TRY(auto steps, scenario_steps_in_order(db, *scenario));
  struct Filed {
    std::string id, step;
  };
  ZV_TRY(auto filed, db.query_all("SELECT id, scenario_step_id FROM photos WHERE session_id = ?1 "
                                  "AND scenario_step_id IS NOT NULL AND deleted_at IS NULL",
                                  {session_id}, [](const sql::Row& r) -> Result<Filed> {
                                    ZV_TRY(auto id, r.get<std::string>(0));
                                    ZV_TRY(auto step, r.get<std::string>(1));
                                    return Filed{id, step};
                                  }));
  std::vector<StepMove> moves;
  for (const auto& f : filed) {
    std::size_t k = 0;
    while (k < steps.size() && steps[k].id != f.step) ++k;
    if (k == steps.size()) continue;  // filed under another scenario
    // Compares with the index in the ordered step list, not with the stored position. Testing the
    // sign first keeps a negative start from becoming a huge unsigned number; zero or less takes
    // in the whole list.
    if (from > 0 && k < std::uint64_t(from)) continue;
    const auto target = shifted_index(k, delta, steps.size());
    moves.push_back({f.id, target ? std::optional(steps[*target].id) : std::nullopt});
  }
  ZV_TRY_VOID(detail::in_transaction(db, [&] { return apply_step_moves(db, moves); }));
  // Includes the photos that were unfiled, not just those that reached a new step.
  return json(std::int64_t(moves.size()));
}

Result<json> session_scenario_autofill(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  auto start_photo = c.opt<std::string>("startPhotoId");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  ZV_TRY(auto scenario, find_session_scenario_id(db, session_id));
  if (!scenario) return fail(kNoScenario);
  ZV_TRY(auto steps, scenario_steps_in_order(db, *scenario));
  // Leaves out photos that have a parent or are marked as reference. The id as last sort key makes
  // the order the same on each run.
  ZV_TRY(auto photos,
         db.query_all("SELECT id FROM photos WHERE session_id = ?1 AND deleted_at IS NULL "
                      "AND parent_id IS NULL AND COALESCE(is_reference, 0) = 0 "
                      "ORDER BY COALESCE(captured_at_exif, created_at) ASC, created_at ASC, "
                      "original_filename ASC, id ASC",
                      {session_id}, [](const sql::Row& r) { return r.get<std::string>(0); }));
  // Stays 0, the earliest photo, when no start photo is given or it is not among those selected.
  std::size_t start = 0;
  if (start_photo)
    for (std::size_t i = 0; i < photos.size(); ++i)
      if (photos[i] == *start_photo) {
        start = i;
        break;
      }
  // Emptying and refilling share one transaction, so a failure halfway does not lose the previous
  // filing.
  ZV_TRY(std::int64_t filed, detail::in_transaction(db, [&] {
           return refill_scenario_steps(db, session_id, photos, start, steps);
         }));
  return json(filed);
}

Result<json> session_scenario_clear(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  auto scenario_id = c.opt<std::string>("scenarioId");
  ZV_TRY(auto guard, lock_open_catalog(*state));
  sql::Db& db = (*guard)->conn;
  // An explicit scenario id can clear filings of a scenario the session does not follow; without
  // one, the session's own scenario is used.
  if (!scenario_id) {
    ZV_TRY(scenario_id, find_session_scenario_id(db, session_id));
    if (!scenario_id) return json(nullptr);
  }
  // An unknown scenario has no steps, so the update below then changes nothing.
  ZV_TRY(auto steps, scenario_steps_in_order(db, *scenario_id));
  ZV_TRY_VOID(unfile_session_from(db, session_id, steps));
  return json(nullptr);
}

}  // namespace

// The handlers have internal linkage, so other code reaches them through the names registered
// here.
void register_filing_move_commands(cmd::Registry& r) {
  r.add("session_scenario_swap", cmd::Mode::Sync, &session_scenario_swap);
  r.add("session_scenario_shift", cmd::Mode::Sync, &session_scenario_shift);
  r.add("session_scenario_autofill", cmd::Mode::Sync, &session_scenario_autofill);
  r.add("session_scenario_clear", cmd::Mode::Sync, &session_scenario_clear);
}

}  // namespace zv::catalog
