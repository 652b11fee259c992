// The application's side of the bridge program "zelvio-vdds", installed beside the
// application's executable: running it hidden with a deadline, the work folders in which files
// are exchanged with it, and the practice programs of the workstation it lists. Every function
// but locate_vdds_bridge_exe blocks and belongs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::vdds_push {

namespace fs = std::filesystem;

inline constexpr const char* kPushTarget = "zelvio_lib::vdds_push";
inline constexpr const char* kBridgeTarget = "zelvio_lib::vdds_bridge";

// One practice program of the workstation, as the bridge program lists it.
struct Target {
  std::string section;
  std::string token;
  std::string name;
  std::string stages;
  bool has_import = false;
  bool module_present = false;
  bool direct_image = false;
  bool want_thumbnails = false;
  std::optional<std::uint32_t> thumb_x;
  std::optional<std::uint32_t> thumb_y;

  // Takes pushes: an import module that is present on this workstation.
  bool takes_pushes() const { return has_import && module_present; }
  static Result<Target> from_json(const json& j);
  ordered_json to_json() const;  // the ten keys in order, thumbX/thumbY null when none
};

// The practice programs, and whether the list could be read at all: an unreadable list is no
// proof that no program takes pushes.
struct TargetList {
  std::vector<Target> targets;
  bool readable = true;
};

// "zelvio-vdds" beside the running executable when it is a regular file (links followed).
std::optional<fs::path> locate_vdds_bridge_exe();

// Runs the bridge program (output to the null device) and answers whether it ended with
// code 0. "passerelle VDDS absente de ce poste", "passerelle VDDS non lancée : …",
// "passerelle VDDS : …" or, after killing it at the deadline, "passerelle VDDS sans réponse".
Result<bool> run_vdds_bridge_program(const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline);

// "zelvio-vdds/envoi" under the private per-user temporary root (nothing created but the root).
Result<fs::path> push_work_base_folder();
// A new folder named by 32 hex digits under the base; "dossier d'envoi {path} : …".
Result<fs::path> make_push_work_folder();
// Removes the base's entries modified more than an hour ago; follows no link; ignores failures.
void purge_stale_push_work_folders();

// The programs listed by "targets", cached for 300 s (a failed listing too, as unreadable).
// No bridge program: an empty, readable list, cache untouched.
TargetList practice_targets(bool refresh);
inline std::vector<Target> list_practice_targets(bool refresh) {
  return practice_targets(refresh).targets;
}

// Has the bridge program write its status report to its own log: true when it ran and ended
// with code 0 within 5 s.
bool log_vdds_bridge_status();

// Section `section` matches an entry of the exclusion list (both trimmed, ASCII case ignored).
bool section_excluded(const std::string& section, const std::vector<std::string>& excluded);

}  // namespace zv::vdds_push
