/*
 * Takes test settings from the environment and records file syncs for tests to compare. A step
 * given to note_sync goes first to the optional log file, then into the shared list while
 * recording is on. A start clears that list and a stop hands it over, so a test puts the calls it
 * watches between the two.
 */
#include "zelvio/core/test_seams.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace zv::test_seams {

void slow_file_step() {
  static const long ms = [] {
    const char* v = std::getenv("ZELVIO_TEST_SLOW_FILE_STEP_MS");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

std::atomic<bool> recording{false};
std::mutex record_mutex;
std::vector<SyncStep> record;

}  // namespace

void start_recording_syncs() {
  std::lock_guard lock(record_mutex);
  record.clear();
  recording = true;
}

std::vector<SyncStep> stop_recording_syncs() {
  std::lock_guard lock(record_mutex);
  recording = false;
  return std::exchange(record, {});
}

void note_release_step(std::string_view step, const std::filesystem::path& path) {
  static const char* log = std::getenv("ZELVIO_TEST_RELEASE_STEPS");
  if (!log || !*log) return;
  static std::mutex m;
  std::lock_guard g(m);
  std::ofstream(log, std::ios::app) << step << '\t' << path.string() << '\n';
}

void note_sync(SyncStep::Kind kind, const std::filesystem::path& path) {
  note_release_step(kind == SyncStep::Kind::File ? "sync" : "sync-dir", path);
  if (!recording.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(record_mutex);
  // The flag is read again under the lock, since a stop may have come after the first look.
  if (recording) record.push_back({kind, path});
}

bool refuse_extended_attributes() {
  const char* v = std::getenv("ZELVIO_TEST_NO_XATTR");
  return v && *v;
}

}  // namespace zv::test_seams
