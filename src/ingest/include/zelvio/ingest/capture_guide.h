// The capture guide: on which step of the session's capture scenario each newly imported photo
// is filed. Pins and switched-off guides live in memory only, per session, until the process
// ends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/core/sync.h"

namespace zv::ingest {

struct GuideSession {
  std::optional<std::string> pinned_step_id;  // taken out by the next assignment
  bool disabled = false;
};

struct CaptureGuideState {
  Mutex<std::map<std::string, GuideSession>> inner;
};

struct GuideStep {
  std::string id;
  std::string name;
  std::int64_t position = 0;

  // {"stepId", "stepName", "position"}.
  ordered_json to_json() const;
};

// The lowest-positioned step (ties by id) that no live photo of the session holds.
Result<std::optional<GuideStep>> next_missing_step(sql::Db& conn, const std::string& scenario_id,
                                                   const std::string& session_id);

// Files a just-inserted photo on the pinned step or the next missing one; the caller holds the
// catalogue lock. Nothing when the session has no scenario, its guide is off or no step is left.
Result<std::optional<GuideStep>> assign_guide_slot(sql::Db& conn, CaptureGuideState& state,
                                                   const std::string& session_id,
                                                   const std::string& photo_id);

}  // namespace zv::ingest
