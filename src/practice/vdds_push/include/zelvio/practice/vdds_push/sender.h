// The push of photos to the practice programs of the workstation: the sender, the deletion
// announcer, the queue flush and the hooks the import and the deletions call. All of it runs on
// the blocking pool; the push lock serialises flushes, announcements and manual sends, and is
// always taken before the catalogue lock.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"
#include "zelvio/practice/vdds_push/records.h"
#include "zelvio/practice/vdds_push/runner.h"
#include "zelvio/settings/vdds_settings.h"

namespace zv::vdds_push {

std::mutex& push_lock();

// The programs of `targets` taking pushes for the external system (trimmed, lower case), not
// excluded, in list order; none for an empty system.
std::vector<Target> targets_for_system(const std::vector<Target>& targets,
                                       const settings::VddsSettings& settings,
                                       const std::string& system);
bool has_push_target(const settings::VddsSettings& settings);

// Delivers the photos to the programs of their patients and removes from the queue what was
// dealt with; photos a program needed and did not get stay queued. The caller holds the push
// lock.
PushSummary send_photos_to_practice_software(const host::App& app, sql::Db& queue,
                                             const settings::VddsSettings& settings,
                                             const std::vector<std::string>& ids, bool manual);
// Tells each program that received a since-deleted photo to drop it. Caller holds the push lock.
void announce_deleted_photos(const host::App& app, const settings::VddsSettings& settings);

// The work of vdds_push_flush: "sessionExit" always flushes (with its session), another reason
// unless the moment is "sessionExit".
void request_push_flush(const host::App& app, const std::string& reason,
                        const std::optional<std::string>& session_id);
void flush_push_queue(const host::App& app, const std::optional<std::string>& session_id);

// The hooks: both return at once and work on the blocking pool.
void vdds_push_enqueue_photo(const host::App& app, const std::string& photo_id);
void vdds_push_announce_deletions(const host::App& app);
// Installs both hooks into the import routine and the deletions.
void install_push_hooks();

// The six push commands and vdds_log_status.
void register_commands(cmd::Registry& r);

}  // namespace zv::vdds_push
