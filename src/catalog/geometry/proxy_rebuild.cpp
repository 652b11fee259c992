/*
 * Serialises proxy migrations, rebuilds a proxy from its original and announces the new one. The
 * permit is a process-wide flag guarded by a mutex: acquire waits until it is clear and sets it,
 * and the destructor clears it and wakes one waiter. The rebuild does not take the permit itself,
 * so a caller that must not overlap with another acquires it first.
 */
#include "proxy_rebuild.h"

#include "geometry_common.h"
#include "zelvio/core/json.h"
#include "zelvio/host/runtime.h"
#include "zelvio/imaging/proxy.h"

namespace zv::geometry {

namespace {

struct Semaphore {
  std::mutex m;
  std::condition_variable cv;
  bool taken = false;
};

Semaphore& migration_semaphore() {
  static Semaphore* s = new Semaphore;  // lives until the process ends, never closed
  return *s;
}

}  // namespace

MigrationPermit MigrationPermit::acquire() {
  Semaphore& s = migration_semaphore();
  std::unique_lock l(s.m);
  s.cv.wait(l, [&] { return !s.taken; });
  s.taken = true;
  return MigrationPermit();
}

MigrationPermit::~MigrationPermit() {
  // A permit that was moved from has held_ false and must not clear the flag, which the new owner
  // still relies on.
  if (!held_) return;
  Semaphore& s = migration_semaphore();
  {
    std::lock_guard g(s.m);
    s.taken = false;
  }
  s.cv.notify_one();
}

void emit_proxy_regenerated(const host::App& app, const std::string& photo_id,
                            std::int64_t generation, const char* reason) {
  ordered_json payload;
  payload["photoId"] = photo_id;
  payload["generation"] = generation;
  payload["reason"] = reason;
  (void)app.emit("proxy-regenerated", payload);
}

Result<std::pair<std::uint32_t, std::uint32_t>> rebuild_proxy(
    const host::App& app, const fs::path& original, const fs::path& proxy, std::uint32_t max_size,
    std::uint8_t quality, std::int32_t orientation) {
  auto done = app.runtime()
                  .spawn_blocking([=] {
                    return imaging::write_proxy_file(original, proxy, max_size, quality,
                                                     std::uint32_t(orientation), nullptr);
                  })
                  .get();
  // The outer result tells whether the task ran, the inner one whether the file was written.
  if (!done) return fail("Erreur spawn_blocking: " + done.error());
  if (!*done) return fail("Erreur régénération proxy: " + done->error());
  auto size = image_size(proxy);
  if (!size) return fail("Erreur lecture proxy régénéré: " + size.error());
  return *size;
}

}  // namespace zv::geometry
