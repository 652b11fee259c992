// The scenario mirror: the views of one followed session kept as JPEG files in a folder of the
// user's choice, by a thread of its own that wakes every second or when the page changes the
// followed session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"
#include "zelvio/host/app.h"

namespace zv::scenario_mirror {

inline constexpr const char* kLogTarget = "zelvio_lib::scenario_mirror";

// Registered by the shell before setup runs. Memory only: no session is followed after a start.
struct ScenarioMirrorState {
  Mutex<std::optional<std::string>> followed;
};

struct ScenarioMirrorStatus {
  std::string state = "off";  // "off", "syncing", "done", "error"
  std::optional<std::string> session_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::string> current;
  std::optional<std::string> dir;
  std::optional<std::string> error;

  ordered_json to_json() const;
  bool operator==(const ScenarioMirrorStatus&) const = default;
};

// What the mirror wrote, kept in scenario_mirror.json of the configuration folder.
struct ScenarioMirrorManifest {
  std::string dir;
  std::optional<std::string> session_id;
  std::map<std::string, std::string> files;  // file name → content key, in byte order

  // Two-space indented, keys dir, sessionId, files.
  std::string to_text() const;
  // None for anything but an object with a text "dir" (no key twice).
  static std::optional<ScenarioMirrorManifest> from_text(std::string_view text);
};

void register_commands(cmd::Registry& r);

// Starts the thread "scenario-mirror"; a failure is logged and the application goes on.
void start_scenario_mirror(const host::App& app);

// Records the status and emits "scenario_mirror:status" when it differs from the last one.
void publish_mirror_status(const host::App& app, const ScenarioMirrorStatus& status);
ScenarioMirrorStatus last_mirror_status();
void wake_scenario_mirror();
void wait_for_mirror_wake(std::chrono::milliseconds d);

ScenarioMirrorManifest load_mirror_manifest();
void write_mirror_manifest(const ScenarioMirrorManifest& m);

// Two ways of writing one folder compare equal: trimmed, trailing "/" removed. Letter case is
// kept: on this system another case names another folder.
std::string normalize_mirror_dir(std::string_view dir);

// "01 - Visage Face.jpg": the step's number padded to the digits of the step count (at least
// 2), and its name made safe as a file name ("Vue" when blank).
std::string mirror_file_name(std::size_t number, std::size_t step_count, const std::string& name);

// One pass; the manifest and the table of deferred edits (file name → content key) are kept by
// the caller between passes. The error is logged by the loop.
Status run_mirror_pass(const host::App& app, ScenarioMirrorManifest& manifest,
                       std::map<std::string, std::string>& pending);

}  // namespace zv::scenario_mirror
