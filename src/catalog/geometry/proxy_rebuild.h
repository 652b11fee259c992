// What the proxy rebuilds share: the one-permit semaphore that serialises the colour and the
// geometry migrations, the event "proxy-regenerated", and the rebuild of a proxy from its
// original on the blocking pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::geometry {

namespace fs = std::filesystem;

// Held from before a migration's file work until its answer. The wait blocks the calling task
// (the runtime gives each task its own thread).
class MigrationPermit {
 public:
  static MigrationPermit acquire();
  MigrationPermit(MigrationPermit&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  MigrationPermit& operator=(MigrationPermit&&) = delete;
  ~MigrationPermit();

 private:
  MigrationPermit() : held_(true) {}
  bool held_;
};

// {"photoId", "generation", "reason"}; a failure to emit is ignored.
void emit_proxy_regenerated(const host::App& app, const std::string& photo_id,
                            std::int64_t generation, const char* reason);

// write_proxy_file from `original` to `proxy` on the blocking pool, then the new file's size.
// "Erreur spawn_blocking: …", "Erreur régénération proxy: …", "Erreur lecture proxy régénéré: …".
Result<std::pair<std::uint32_t, std::uint32_t>> rebuild_proxy(
    const host::App& app, const fs::path& original, const fs::path& proxy, std::uint32_t max_size,
    std::uint8_t quality, std::int32_t orientation);

}  // namespace zv::geometry
