// The receiving service's one record for the whole application: what a reception was started
// for, its status, and what it loaded at start. Created stopped; lives until the process ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/sync.h"
#include "zelvio/ingest/pipeline.h"

namespace zv::ingest {

enum class IngestStatus { Stopped, Starting, Running, Paused };

// "stopped", "starting", "running", "paused".
inline const char* ingest_status_word(IngestStatus s) {
  switch (s) {
    case IngestStatus::Stopped:
      return "stopped";
    case IngestStatus::Starting:
      return "starting";
    case IngestStatus::Running:
      return "running";
    case IngestStatus::Paused:
      return "paused";
  }
  return "stopped";
}

struct IngestSessionConfig {
  std::string method;
  std::string session_id;
  std::string patient_id;
};

struct IngestState {
  IngestStatus status = IngestStatus::Stopped;
  std::optional<IngestSessionConfig> session_config;  // present whenever not stopped
  std::vector<std::string> known_hashes;              // emptied at stop
  std::optional<PipelineConfig> pipeline_config;      // made at start, dropped at stop
};

struct IngestStateWrapper {
  Mutex<IngestState> inner;
};

}  // namespace zv::ingest
