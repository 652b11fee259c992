// The preview engine: one thread that owns the preview's GPU sources and panes, reached only by
// messages. The handle is the application's shared state; the commands drive the panes and the
// `preview` scheme serves frames and histograms from the engine's thread.
#pragma once

#include <memory>
#include <string>

#include "zelvio/cmd/command.h"
#include "zelvio/host/app.h"
#include "zelvio/host/call.h"

namespace zv::preview::engine {

struct EngineHandleCore;

// The sending end of the engine's channel, behind a mutex. Any thread may post through it.
struct PreviewEngine {
  std::shared_ptr<EngineHandleCore> core;
};

// Starts the thread "zelvio-preview-engine" (detached) and answers its handle; fails with
// "thread du moteur d'aperçu" when the thread cannot be started.
Result<std::shared_ptr<PreviewEngine>> spawn_preview_engine(host::App app);

// The scheme handler of `preview`: queues /frame and /histogram to the engine without waiting.
// Answers 503 while no engine is registered.
void handle_preview_protocol(host::App app, host::SchemeRequest request,
                             host::SchemeResponder responder);

// The six pane commands.
void register_preview_commands(cmd::Registry& r);

}  // namespace zv::preview::engine
