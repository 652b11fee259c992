/*
 * Offers the GPU to the command registry: one command builds a new processor and swaps it into the
 * shared state, the other three report whether gpu_context() gives a device. A failed build leaves
 * the current processor in place, since the swap comes last.
 */
#include "zelvio/gpu/vulkan/gpu_commands.h"

#include <memory>
#include <utility>

#include "zelvio/gpu/gpu_state.h"
#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"

namespace zv::gpu {
namespace {

Result<json> init_gpu_cmd(cmd::Ctx& c) {
  auto state = c.state<GpuState>("state");
  // Built without the lock: a thumbnail render may hold it for a while.
  auto job = c.app().runtime().spawn_blocking(
      [] { return std::shared_ptr<GpuProcessor>(create_gpu_processor()); });
  Result<std::shared_ptr<GpuProcessor>> joined = job.get();
  if (!joined) return fail("Erreur thread GPU: " + joined.error());
  std::shared_ptr<GpuProcessor> fresh = std::move(joined).value();
  // Two failures are told apart: `joined` holds an error when the job itself failed, and a null
  // pointer when the job ran but made no processor.
  if (!fresh) return fail("Impossible d'initialiser le GPU");
  std::shared_ptr<GpuProcessor> previous;
  {
    ZV_TRY(auto guard, state->inner.lock());
    previous = std::exchange(*guard, std::move(fresh));
  }
  return json(true);  // `previous` is released here, outside the lock
}

// The first call in the process may have to create the Vulkan device; later ones reuse that
// outcome, even a failed one.
Result<json> check_gpu_available_cmd(cmd::Ctx&) { return json(gpu_context() != nullptr); }

Result<json> get_gpu_info_cmd(cmd::Ctx& c) {
  (void)c.state<GpuState>("state");
  return json(gpu_context() ? "GPU disponible" : "GPU non disponible");
}

Result<ordered_json> get_gpu_status_cmd(cmd::Ctx&) {
  const bool available = gpu_context() != nullptr;
  ordered_json j;
  j["available"] = available;
  j["message"] =
      available ? "GPU disponible pour l'accélération" : "Fallback CPU - GPU non disponible";
  return j;
}

}  // namespace

void register_gpu_commands(cmd::Registry& r) {
  r.add("init_gpu", cmd::Mode::Async, &init_gpu_cmd);
  r.add("check_gpu_available", cmd::Mode::Sync, &check_gpu_available_cmd);
  r.add("get_gpu_info", cmd::Mode::Sync, &get_gpu_info_cmd);
  r.add("get_gpu_status", cmd::Mode::Sync, &get_gpu_status_cmd);
}

}  // namespace zv::gpu
