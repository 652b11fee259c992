// Reading edit records from command arguments, inside a command body. A missing or unreadable
// argument ends the body with the framework's invalid-arguments text, which names the argument,
// the command and the reader's message.
#pragma once

#include <optional>

#include "zelvio/cmd/command.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/legacy_preview_params.h"
#include "zelvio/gpu/model/local_mask.h"

namespace zv::gpu {

inline FrontendAdjustments parse_frontend_adjustments(cmd::Ctx& c,
                                                      const char* key = "adjustments") {
  return c.req<FrontendAdjustments>(key);
}

inline LegacyPreviewParams parse_legacy_preview_params(cmd::Ctx& c) {
  return c.req<LegacyPreviewParams>("params");
}

// A missing argument "mask" and a null both give no mask.
inline std::optional<LocalMask> parse_local_mask(cmd::Ctx& c) { return c.opt<LocalMask>("mask"); }

}  // namespace zv::gpu
