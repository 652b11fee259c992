// Switches the end-to-end tests turn on through the environment; inert otherwise.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace zv::test_seams {

// Sleeps ZELVIO_TEST_SLOW_FILE_STEP_MS milliseconds (read once) after each file step of the
// operations that must survive a kill (moves, purges, the files of an import), after each piece
// of a package written or picked up, and before an export file takes its name, so that a test
// can kill or cancel in the middle of one. Nothing when the variable is unset.
void slow_file_step();

// One sync as a test sees it: a file's content, by the name it has or is about to take, or a
// folder's entries.
struct SyncStep {
  enum class Kind { File, Folder };
  Kind kind;
  std::filesystem::path path;
  bool operator==(const SyncStep&) const = default;
};

// Records every sync of every thread from now on (an earlier record is dropped), so that a test
// can tell what reached the disk before a step answered.
void start_recording_syncs();
// Stops the record and answers it, in the order the syncs happened.
std::vector<SyncStep> stop_recording_syncs();
// Told by the syncs themselves; nothing unless a record runs or ZELVIO_TEST_RELEASE_STEPS is set.
void note_sync(SyncStep::Kind kind, const std::filesystem::path& path);

// With ZELVIO_TEST_RELEASE_STEPS naming a file (read once), appends "<step><TAB><path>" to it:
// every sync ("sync" for a file, "sync-dir" for a folder) and every removal of a handed-over
// source ("remove"), in the order they happened, for the end-to-end tests that hold that a
// source goes only after its copy is on disk. Nothing when it is unset.
void note_release_step(std::string_view step, const std::filesystem::path& path);

// True while ZELVIO_TEST_NO_XATTR is set to a non-empty value (read at each call): extended
// attributes are then refused as a file system without them refuses them.
bool refuse_extended_attributes();

}  // namespace zv::test_seams
