// The handle's side of the channel: posting, the two request-and-wait routines, the start of the
// engine thread, and the six pane commands.
#include <pthread.h>

#include <cstring>
#include <thread>

#include "engine_images.h"
#include "engine_internal.h"
#include "zelvio/gpu/model/command_args.h"

namespace zv::preview::engine {

// Linux limits a thread name to 15 characters plus the terminator. "zelvio-preview-engine" has 21,
// so it loses its prefix and becomes "preview-engine" (14). Names still too long are cut, and the
// zeroed buffer keeps the result terminated.
void name_this_thread(const char* name) {
  const char* kernel =
      std::strlen(name) > 15 && std::strncmp(name, "zelvio-", 7) == 0 ? name + 7 : name;
  char buf[16] = {};
  std::strncpy(buf, kernel, 15);
  pthread_setname_np(pthread_self(), buf);
}

// Success means the message was queued, not handled. It fails if the lock reports an error or the
// engine's receiving end is gone. The mutex is held during the send, so posts from several threads
// go in one at a time.
Status send_engine_message(PreviewEngine& engine, EngineMessage msg) {
  auto guard = engine.core->sender.lock();
  if (!guard) return std::move(guard).take_error();
  if (!(*guard)->send(std::move(msg))) return fail("moteur d'aperçu arrêté");
  return {};
}

// Blocks until the engine has handled the message. It must not be called on the engine thread,
// which would then wait for an answer that only it can give.
Result<SourceInfo> engine_set_source(PreviewEngine& engine, std::string pane, std::string photo_id,
                                     std::string proxy_path,
                                     std::optional<std::string> original_path,
                                     std::int32_t orientation) {
  auto [tx, rx] = make_channel<Result<SourceInfo>>();
  ZV_TRY_VOID(send_engine_message(
      engine, SetSourceMsg{std::move(tx), std::move(pane), std::move(photo_id),
                           std::move(proxy_path), std::move(original_path), orientation}));
  auto answer = rx.recv();
  // No answer at all means the reply channel closed unused. A refusal by the engine, such as an
  // unreadable proxy, arrives inside `answer` instead.
  if (!answer) return fail("moteur d'aperçu sans réponse");
  return std::move(*answer);
}

// Does not wait: the engine drops an older version without telling the caller. The parameters
// travel through a pointer because a variant is as large as its largest alternative.
Status engine_set_adjustments(PreviewEngine& engine, std::string pane, LegacyPreviewParams params,
                              std::uint64_t version) {
  return send_engine_message(
      engine, SetAdjustmentsMsg{std::move(pane),
                                std::make_unique<LegacyPreviewParams>(std::move(params)), version});
}

// Waits like engine_set_source, so the figures reflect the messages queued before it.
Result<EngineStats> engine_stats(PreviewEngine& engine) {
  auto [tx, rx] = make_channel<EngineStats>();
  ZV_TRY_VOID(send_engine_message(engine, StatsMsg{std::move(tx)}));
  auto answer = rx.recv();
  if (!answer) return fail("moteur d'aperçu sans réponse");
  return *answer;
}

Result<std::shared_ptr<PreviewEngine>> spawn_preview_engine(host::App app) {
  auto [tx, rx] = make_channel<EngineMessage>();
  // The engine thread gets its own sender besides the handle's; it goes into the engine state.
  Sender<EngineMessage> own = tx;
  try {
    // The lambda is mutable so that its captures can be moved on into the loop.
    std::thread t([rx = std::move(rx), own = std::move(own), app]() mutable {
      name_this_thread("zelvio-preview-engine");
      run_preview_engine(std::move(rx), std::move(own), std::move(app));
    });
    // Destroying a std::thread that is still joinable ends the process, so it is detached before
    // it leaves scope.
    t.detach();
  } catch (const std::system_error&) {
    return fail("thread du moteur d'aperçu");
  }
  auto core = std::make_shared<EngineHandleCore>();
  *core->sender.lock_ignoring_poison() = std::move(tx);
  return std::make_shared<PreviewEngine>(PreviewEngine{std::move(core)});
}

namespace {

// Answers once the request is queued. prefetch_source may still decline it silently.
Result<json> prefetch_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  auto path = c.req<std::string>("proxyPath");
  return cmd::answer(send_engine_message(*engine, PrefetchMsg{std::move(path)}));
}

Result<ordered_json> set_source_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  auto pane = c.req<std::string>("pane");
  auto photo = c.req<std::string>("photoId");
  auto proxy = c.req<std::string>("proxyPath");
  auto original = c.opt<std::string>("originalPath");
  // A missing orientation becomes 1, which in EXIF means upright.
  auto orientation = c.opt<std::int32_t>("orientation").value_or(1);
  ZV_TRY(auto info, engine_set_source(*engine, std::move(pane), std::move(photo), std::move(proxy),
                                      std::move(original), orientation));
  return info.to_json();
}

Result<json> set_adjustments_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  auto pane = c.req<std::string>("pane");
  // The parameters are read from the whole call rather than from one named argument.
  auto params = gpu::parse_legacy_preview_params(c);
  auto version = c.req<std::uint64_t>("version");
  return cmd::answer(engine_set_adjustments(*engine, std::move(pane), std::move(params), version));
}

// The name is not checked against the open panes; the engine just records it.
Result<json> set_active_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  auto pane = c.req<std::string>("pane");
  return cmd::answer(send_engine_message(*engine, SetActiveMsg{std::move(pane)}));
}

// Closing a pane that does not exist still succeeds, since erasing an absent key does nothing.
Result<json> close_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  auto pane = c.req<std::string>("pane");
  return cmd::answer(send_engine_message(*engine, ClosePaneMsg{std::move(pane)}));
}

Result<ordered_json> stats_cmd(cmd::Ctx& c) {
  auto engine = c.state<PreviewEngine>("engine");
  ZV_TRY(auto st, engine_stats(*engine));
  return st.to_json();
}

}  // namespace

// These strings are the names callers use, so renaming one breaks its callers. Set-source and
// stats wait for the engine; the other four return after queuing.
void register_preview_commands(cmd::Registry& r) {
  r.add("preview_prefetch_source", cmd::Mode::Async, &prefetch_cmd);
  r.add("preview_pane_set_source", cmd::Mode::Async, &set_source_cmd);
  r.add("preview_pane_set_adjustments", cmd::Mode::Async, &set_adjustments_cmd);
  r.add("preview_pane_set_active", cmd::Mode::Async, &set_active_cmd);
  r.add("preview_pane_close", cmd::Mode::Async, &close_cmd);
  r.add("preview_engine_stats", cmd::Mode::Async, &stats_cmd);
}

}  // namespace zv::preview::engine
