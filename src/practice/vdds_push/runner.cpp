/*
 * Finds and runs the bridge program installed beside the application, and through it learns which
 * practice programs the workstation has. Each run of the bridge is bounded by a deadline, and
 * answers come back in files inside a fresh work folder. The list of programs is cached for the
 * whole process under its own mutex, failures included, so that repeated calls do not start the
 * bridge each time.
 */
#include "zelvio/practice/vdds_push/runner.h"

#include <sys/stat.h>

#include <mutex>

#include "zelvio/core/ascii.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/process.h"
#include "zelvio/practice/vdds_push/text.h"

namespace zv::vdds_push {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTargetsFile = 4 * 1024 * 1024;

// The mutex guards both fields; filled stays empty until the first attempt to read the list ends.
struct TargetCache {
  std::mutex m;
  std::optional<Clock::time_point> filled;
  TargetList list;
};

TargetCache& cache() {
  static TargetCache c;
  return c;
}

// One malformed entry fails the whole list, so a partial list is never taken for the full one.
Result<std::vector<Target>> parse_targets(std::string_view text) {
  ZV_TRY(json j, parse_json(text));
  if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
  std::vector<Target> out;
  for (const auto& e : j) {
    ZV_TRY(Target t, Target::from_json(e));
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<Target> Target::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct Target"));
  Target t;
  FieldReader r(j, "struct Target");
  r.req("section", t.section)
      .req("token", t.token)
      .req("name", t.name)
      .opt("stages", t.stages)
      .req("hasImport", t.has_import)
      .req("modulePresent", t.module_present)
      .req("directImage", t.direct_image)
      .req("wantThumbnails", t.want_thumbnails)
      .opt("thumbX", t.thumb_x)
      .opt("thumbY", t.thumb_y);
  return r.finish(std::move(t));
}

ordered_json Target::to_json() const {
  ordered_json o;
  o["section"] = section;
  o["token"] = token;
  o["name"] = name;
  o["stages"] = stages;
  o["hasImport"] = has_import;
  o["modulePresent"] = module_present;
  o["directImage"] = direct_image;
  o["wantThumbnails"] = want_thumbnails;
  o["thumbX"] = thumb_x ? ordered_json(*thumb_x) : ordered_json(nullptr);
  o["thumbY"] = thumb_y ? ordered_json(*thumb_y) : ordered_json(nullptr);
  return o;
}

// Looks only in the folder of the running executable. No result means that the bridge is not
// installed, which practice_targets treats as having no programs.
std::optional<fs::path> locate_vdds_bridge_exe() {
  auto exe = host::current_exe();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  fs::path p = exe->parent_path() / "zelvio-vdds";
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// Two levels of result: an error means that the bridge is absent, did not start or overran the
// deadline; the value tells whether it exited with code 0. Testing the Result alone does not show
// that the run succeeded.
Result<bool> run_vdds_bridge_program(const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline) {
  auto exe = locate_vdds_bridge_exe();
  if (!exe) return fail("passerelle VDDS absente de ce poste");
  host::ChildOptions o;
  o.args = args;
  o.deadline = deadline;
  o.poll = std::chrono::milliseconds(50);
  o.capture_output = false;
  auto r = host::run_child(exe->string(), o);
  if (!r) return fail("passerelle VDDS non lancée : " + r.error());
  if (r->timed_out) return fail("passerelle VDDS sans réponse");
  return r->exit_code == 0;
}

Result<fs::path> push_work_base_folder() {
  ZV_TRY(fs::path root, host::private_temp_dir());
  return root / "zelvio-vdds" / "envoi";
}

// A new random name for each call keeps simultaneous pushes apart, since the files inside have
// fixed names.
Result<fs::path> make_push_work_folder() {
  ZV_TRY(fs::path base, push_work_base_folder());
  std::string name;
  for (char c : uuid_v4())
    if (c != '-') name += c;
  fs::path p = base / name;
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail("dossier d'envoi " + p.string() + " : " + error_code_text(ec));
  return p;
}

// Removes work folders left behind, for example after a push that timed out. Errors are passed
// over; what could not be removed is met again on the next call.
void purge_stale_push_work_folders() {
  auto base = push_work_base_folder();
  if (!base) return;
  std::error_code ec;
  // The base itself must be a real folder: a link there would lead the purge elsewhere.
  if (fs::is_symlink(*base, ec) || !fs::is_directory(fs::symlink_status(*base, ec))) return;
  fs::directory_iterator it(*base, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    struct stat st {};
    // lstat reads the entry's own time, not that of what a link points to.
    if (::lstat(p.c_str(), &st) != 0) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Exactly one hour is still kept. The limit is far above the run time of a push, so folders in
    // use are not taken for leftovers.
    if (now - mtime <= std::chrono::seconds(3600)) continue;
    std::error_code rm;
    fs::remove_all(p, rm);  // remove_all unlinks links, never what they name
  }
}

// Gives the cached list for up to 300 seconds unless refresh is set. Callers must look at readable
// before concluding anything from an empty list.
TargetList practice_targets(bool refresh) {
  if (!locate_vdds_bridge_exe()) return {};
  TargetCache& c = cache();
  // Held while the bridge runs, so callers arriving together wait for one answer instead of each
  // starting the bridge. The wait can last some ten seconds.
  std::lock_guard<std::mutex> lock(c.m);
  if (!refresh && c.filled && Clock::now() - *c.filled < std::chrono::seconds(300)) return c.list;
  TargetList out;
  std::string error;
  if (auto folder = make_push_work_folder(); !folder) {
    error = folder.error();
  } else {
    const fs::path file = *folder / "cibles.json";
    // Only the failure to run is tested here; after a non-zero exit, the missing or malformed file
    // makes the list unreadable.
    auto ran = run_vdds_bridge_program({"targets", file.string()}, std::chrono::seconds(10));
    if (!ran) {
      error = ran.error();
    } else if (auto text = read_regular_file(file, kMaxTargetsFile); !text) {
      error = text.error();
    } else if (auto list = parse_targets(*text); !list) {
      error = list.error();
    } else {
      out.targets = std::move(*list);
    }
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  if (!error.empty()) {
    ZV_WARN(kPushTarget, "[VDDS envoi] logiciels de gestion du poste illisibles : {}", error);
    // Marks the list as unreadable, which the sender tells apart from a workstation without
    // programs: photos stay queued instead of being dropped.
    out = TargetList{{}, false};
  }
  // Set after the run and also after a failure, so a broken bridge is tried again only after five
  // minutes or on a refresh.
  c.filled = Clock::now();
  c.list = out;
  return out;
}

bool log_vdds_bridge_status() {
  if (!locate_vdds_bridge_exe()) return false;
  auto r = run_vdds_bridge_program({"--status"}, std::chrono::seconds(5));
  if (!r) {
    ZV_WARN(kBridgeTarget, "[VDDS] rapport d'état du wrapper : {}", r.error());
    return false;
  }
  return *r;
}

// Sections are compared trimmed and without regard to ASCII case, so an entry " Abc " excludes the
// section "ABC".
bool section_excluded(const std::string& section, const std::vector<std::string>& excluded) {
  const std::string s = trimmed(section);
  for (const auto& e : excluded)
    if (eq_ignore_ascii_case(s, trimmed(e))) return true;
  return false;
}

}  // namespace zv::vdds_push
