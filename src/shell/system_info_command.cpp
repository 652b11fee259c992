// The system information command: the workstation's make-up with the GPU in use and the open
// catalogue's disk, which only the shell sees together.
#include <filesystem>
#include <optional>

#include "shell.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/settings/system_info.h"

namespace zv::shell {

namespace {

namespace fs = std::filesystem;
using settings::GpuTexts;

// The open catalogue's root folder. The catalogue manager does not expose its configuration
// yet, so an open catalogue reports its disk as unknown until it does.
std::optional<fs::path> open_catalog_root(const catalog::CatalogManager& m) {
  return m.config.root_path;
}

const char* gpu_type_text(gpu::DeviceType t) {
  switch (t) {
    case gpu::DeviceType::IntegratedGpu:
      return "intégré";
    case gpu::DeviceType::DiscreteGpu:
      return "dédié";
    case gpu::DeviceType::VirtualGpu:
      return "virtuel";
    case gpu::DeviceType::Cpu:
      return "logiciel (CPU)";
    case gpu::DeviceType::Other:
      break;
  }
  return "autre";
}

// The adapter of the thumbnail GPU processor.
std::optional<GpuTexts> gpu_texts(const gpu::GpuProcessor& p) {
  const gpu::GpuContext& c = p.context();
  return GpuTexts{c.adapter_name, gpu::backend_name(c.backend), gpu_type_text(c.device_type)};
}

Result<ordered_json> get_system_info(cmd::Ctx& c) {
  auto gpu_state = c.state<gpu::GpuState>("gpu_state");
  auto catalog_state = c.state<catalog::CatalogState>("catalog_state");
  const settings::CpuMemory cpu = settings::read_cpu_memory();

  std::optional<GpuTexts> gpu;
  {
    ZV_TRY(auto guard, gpu_state->inner.lock());
    if (*guard) gpu = gpu_texts(**guard);
  }
  std::optional<fs::path> root;
  {
    // A poisoned catalogue lock reads as no catalogue open.
    auto guard = catalog_state->inner.lock();
    if (guard && **guard) root = open_catalog_root(***guard);
  }
  auto volumes = settings::VolumeList::read();
  return settings::build_system_info(cpu, gpu, root, volumes).to_json();
}

}  // namespace

void register_system_info_command(cmd::Registry& r) {
  r.add("get_system_info", cmd::Mode::Sync, &get_system_info);
}

}  // namespace zv::shell
