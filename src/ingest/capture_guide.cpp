/*
 * Files each new photo of a session on a step of its shooting scenario, and offers commands to
 * read and steer that choice. Steps and photos live in the catalogue database, the pin and the off
 * switch of each session in CaptureGuideState behind its own lock. A pinned step goes first,
 * otherwise the first step still without a photo. A pin serves one photo: assign_guide_slot takes
 * it out, while capture_guide_status only looks at it.
 */
#include "zelvio/ingest/capture_guide.h"

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/photos/photo_writes.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/cmd/command.h"

namespace zv::ingest {

namespace {

// Columns are read by index, so the queries using this must select id, name and position in that
// order.
Result<GuideStep> read_step(const sql::Row& r) {
  ZV_TRY(auto id, r.get<std::string>(0));
  ZV_TRY(auto name, r.get<std::string>(1));
  ZV_TRY(auto position, r.get<std::int64_t>(2));
  return GuideStep{std::move(id), std::move(name), position};
}

// Matching the scenario as well makes a pin from another scenario find nothing, and the callers
// then fall back to the first missing step.
Result<std::optional<GuideStep>> find_step(sql::Db& conn, const std::string& step_id,
                                           const std::string& scenario_id) {
  return conn.query_optional(
      "SELECT id, name, position FROM shooting_scenario_steps WHERE id = ?1 AND scenario_id = ?2",
      {step_id, scenario_id}, read_step);
}

}  // namespace

ordered_json GuideStep::to_json() const {
  ordered_json j;
  j["stepId"] = id;
  j["stepName"] = name;
  j["position"] = position;
  return j;
}

// A step counts as filled while one undeleted photo of the session is on it, so deleting that
// photo reopens it. With steps at 0, 1 and 2 and photos on 0 and 2, the result is 1; it is empty
// once all are filled. The id settles equal positions.
Result<std::optional<GuideStep>> next_missing_step(sql::Db& conn, const std::string& scenario_id,
                                                   const std::string& session_id) {
  return conn.query_optional(
      "SELECT st.id, st.name, st.position FROM shooting_scenario_steps st\n"
      "WHERE st.scenario_id = ?1\n"
      "AND NOT EXISTS (SELECT 1 FROM photos p\n"
      "WHERE p.session_id = ?2 AND p.scenario_step_id = st.id\n"
      "AND p.deleted_at IS NULL)\n"
      "ORDER BY st.position ASC, st.id ASC LIMIT 1",
      {scenario_id, session_id}, read_step);
}

Result<std::optional<GuideStep>> assign_guide_slot(sql::Db& conn, CaptureGuideState& state,
                                                   const std::string& session_id,
                                                   const std::string& photo_id) {
  ZV_TRY(auto scenario, catalog::find_session_scenario_id(conn, session_id));
  if (!scenario) return std::optional<GuideStep>{};

  std::optional<std::string> pin;
  bool disabled = false;
  {
    // The lock covers this block only, so no query runs under it. Reading and clearing the pin
    // under one lock keeps two photos from using the same pin.
    auto g = state.inner.lock();
    if (!g) return std::optional<GuideStep>{};
    auto& rec = (**g)[session_id];
    pin = std::exchange(rec.pinned_step_id, std::nullopt);
    disabled = rec.disabled;
  }
  // The pin is consumed even when the guide is off.
  if (disabled) return std::optional<GuideStep>{};

  std::optional<GuideStep> pinned;
  if (pin) {
    ZV_TRY(auto p, find_step(conn, *pin, *scenario));
    pinned = std::move(p);
  }
  ZV_TRY(auto missing, next_missing_step(conn, *scenario, session_id));
  // A pinned step wins even when it already holds a photo, which allows a second shot of it.
  std::optional<GuideStep> chosen = pinned ? std::move(pinned) : std::move(missing);
  if (!chosen) return std::optional<GuideStep>{};

  ZV_TRY_VOID(catalog::file_photo_on_step(conn, session_id, chosen->id, photo_id));
  return chosen;
}

namespace {

Result<ordered_json> capture_guide_status(cmd::Ctx& c) {
  auto catalog = c.state<catalog::CatalogState>("catalog");
  auto guide = c.state<CaptureGuideState>("guide");
  auto session_id = c.req<std::string>("sessionId");

  // The catalogue is locked before the guide, the same order as when the import files a photo;
  // reversing it in one place could deadlock.
  ZV_TRY(auto g, catalog::lock_open_catalog(*catalog));
  sql::Db& conn = (*g)->conn;

  ZV_TRY(auto scenario, catalog::find_session_scenario_id(conn, session_id));
  std::optional<GuideStep> current;
  if (scenario) {
    std::optional<std::string> pin;
    if (auto gg = guide->inner.lock()) {
      auto it = (*gg)->find(session_id);
      if (it != (*gg)->end()) pin = it->second.pinned_step_id;
    }
    if (pin) {
      ZV_TRY(auto p, find_step(conn, *pin, *scenario));
      current = std::move(p);
    }
    if (!current) {
      ZV_TRY(auto m, next_missing_step(conn, *scenario, session_id));
      current = std::move(m);
    }
  }

  // These defaults also stand for a session without a record.
  bool enabled = true;
  std::optional<std::string> pinned_id;
  if (auto gg = guide->inner.lock()) {
    auto it = (*gg)->find(session_id);
    if (it != (*gg)->end()) {
      enabled = !it->second.disabled;
      pinned_id = it->second.pinned_step_id;
    }
  }
  ordered_json out;
  out["enabled"] = enabled;
  out["pinnedStepId"] = pinned_id ? ordered_json(*pinned_id) : ordered_json(nullptr);
  out["currentStep"] = current ? current->to_json() : ordered_json(nullptr);
  return out;
}

Result<json> capture_guide_set_enabled(cmd::Ctx& c) {
  auto guide = c.state<CaptureGuideState>("guide");
  auto session_id = c.req<std::string>("sessionId");
  auto enabled = c.req<bool>("enabled");
  ZV_TRY(auto g, guide->inner.lock());
  (*g)[session_id].disabled = !enabled;
  return json(nullptr);
}

Result<json> capture_guide_pin_slot(cmd::Ctx& c) {
  auto guide = c.state<CaptureGuideState>("guide");
  auto session_id = c.req<std::string>("sessionId");
  // Without a stepId the pin is cleared. The id is not checked here; find_step does that when the
  // pin is used.
  auto step_id = c.opt<std::string>("stepId");
  ZV_TRY(auto g, guide->inner.lock());
  (*g)[session_id].pinned_step_id = std::move(step_id);
  return json(nullptr);
}

}  // namespace

void register_capture_guide_commands(cmd::Registry& r) {
  r.add("capture_guide_status", cmd::Mode::Sync, &capture_guide_status);
  r.add("capture_guide_set_enabled", cmd::Mode::Sync, &capture_guide_set_enabled);
  r.add("capture_guide_pin_slot", cmd::Mode::Sync, &capture_guide_pin_slot);
}

}  // namespace zv::ingest
