// The shared GPU handle: a lock around the optional thumbnail GPU processor, filled by the
// GPU initialisation and emptied before a restart.
#pragma once

#include <memory>

#include "zelvio/core/sync.h"

namespace zv::gpu {

class GpuProcessor;

struct GpuState {
  Mutex<std::shared_ptr<GpuProcessor>> inner;
};

}  // namespace zv::gpu
