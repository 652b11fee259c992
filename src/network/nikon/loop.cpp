/*
 * Runs one coroutine per camera link: it lists the card, drains the transfer queue, then waits for
 * events until a stop, an abort or a link error. The session coroutine hands back a reason for a
 * failure and none for a stop, and the outer coroutine turns that into a reconnection or the
 * closing events for the app. Both share a LoopControl with the stopping side, which sets its
 * flags first and then posts the cancellation to the I/O context. The loop publishes its current
 * connection and timer there and clears each pointer before the object dies.
 */
#include "loop.h"

#include <fmt/format.h>

#include "link.h"
#include "nikon_log.h"
#include "timings.h"

namespace zv::nikon {

namespace {

using Clock = std::chrono::steady_clock;
// Errors land in ec instead of being thrown, so a cancelled wait resumes normally.
auto with_ec(boost::system::error_code& ec) {
  return asio::redirect_error(asio::use_awaitable, ec);
}

// The session ends with a reason (a failure) or without one (a stop request).
using Reason = std::optional<std::string>;

// Passed by value into the coroutine, whose frame keeps it alive for the whole loop. The state is
// held by plain pointer and has to outlive the loop.
struct LoopInputs {
  host::App app;
  NikonStateImpl* state;
  fs::path upload;
  std::optional<PostPairingContext> ctx;
  std::shared_ptr<LoopControl> ctl;
};

Aw<void> close_session(PtpIpConnection& c, std::uint32_t txn, std::optional<ms> deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Watchdog> wd;
  // Without a deadline nothing here limits the wait for the answer. On a stop the limit comes from
  // stop_nikon_event_loop, which closes the connection once its grace has passed.
  if (deadline) wd.emplace(ex, *deadline, &c.cmd);
  auto r = co_await run_transaction(c.cmd, request(op::CloseSession, txn, 1, 1));
  if (!r)
    ZV_WARN(kNikonTarget, "[nikon] CloseSession transport error: {} (ignoring)", r.error().text());
  else if (r.value().code == kRcOk)
    ZV_INFO(kNikonTarget, "[nikon] CloseSession OK");
  else
    ZV_WARN(kNikonTarget, "[nikon] CloseSession rc=0x{:04X} (ignoring, dropping transport)",
            r.value().code);
}

// True when a stop came before the delay passed.
Aw<bool> pause_or_stop(LoopControl& ctl, ms d) {
  // A signal that came before the timer is published finds nothing to cancel, so the flag has to
  // be tested first.
  if (ctl.signalled) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex, d);
  ctl.pause = &t;
  boost::system::error_code ec;
  co_await t.async_wait(with_ec(ec));
  // The timer is local: without this, a later signal would cancel a dead object.
  ctl.pause = nullptr;
  co_return ctl.signalled.load();
}

std::string params_list(const std::vector<std::uint32_t>& p) {
  std::string s = "[";
  for (std::size_t i = 0; i < p.size(); ++i) s += (i ? ", " : "") + std::to_string(p[i]);
  return s + "]";
}

// Counts the snapshot handles above the last one recorded for this camera. With 120 recorded and
// 118, 121 and 125 on the card, the estimate is 2 and 125 becomes the new record. Without a record
// the estimate stays empty, which is not the same as 0. The old record must be read before the new
// one is written, or the count would be 0.
void buffer_estimate(LoopInputs& in, PtpIpConnection& c,
                     const std::unordered_set<std::uint32_t>& snap) {
  auto dir = nikon_buffer_dir(in.app);
  if (!dir) return;
  auto last = last_camera_handle(*dir, c.camera_name);
  std::optional<std::uint64_t> estimate;
  if (last) {
    std::uint64_t n = 0;
    for (auto h : snap)
      if (h > *last) ++n;
    estimate = n;
  }
  ZV_INFO(kNikonTarget, "[nikon] tampon — file estimée : {} photo(s)",
          estimate ? fmt::format("Some({})", *estimate) : std::string("None"));
  in.state->fields.lock()->buffer_queue_estimate = estimate;
  if (!snap.empty()) {
    std::uint32_t top = *std::max_element(snap.begin(), snap.end());
    auto r = record_camera_handle(*dir, c.camera_name, top);
    if (!r) ZV_WARN(kNikonTarget, "[nikon] tampon — dernier handle non retenu : {}", r.error());
  }
}

Aw<Reason> run_session(LoopInputs& in, PtpIpConnection& c) {
  auto& ctl = *in.ctl;
  // Pairing numbers its requests from 1 on the same connection, so this starts well above them.
  // Each session begins again at 1000.
  std::uint32_t txn = 1000;
  ZV_INFO(kNikonTarget, "[nikon] event loop started for camera '{}'", c.camera_name);
  auto listing = co_await run_transaction_with_data(
      c.cmd, request(op::GetObjectHandles, txn++, 3, 0xFFFFFFFF, 0, 0));
  std::optional<TransferError> failed;
  std::vector<std::uint32_t> handles;
  if (!listing)
    failed = TransferError::of(listing.error());
  else if (listing.value().response.code != kRcOk)
    failed = TransferError::rejected(op::GetObjectHandles, listing.value().response.code);
  else if (!listing.value().data.empty()) {
    // A listing accepted with no data never gets here: it counts as an empty card, not as a
    // failure.
    auto arr = read_u32_array(listing.value().data);
    if (!arr)
      failed = arr.error();
    else
      handles = std::move(arr.value());
  }
  if (failed)
    co_return fmt::format("Impossible de lister le contenu de la carte ({}). Reconnecte la caméra.",
                          failed->text());
  std::unordered_set<std::uint32_t> snapshot(handles.begin(), handles.end());
  ZV_INFO(kNikonTarget,
          "[nikon] snapshot: {} pre-existing object(s) on card — handles dispensed by "
          "NIKON_AdvancedTransfer "
          "that match this set will be ack'd-without-download",
          snapshot.size());
  buffer_estimate(in, c, snapshot);
  // Holds references to the snapshot and to txn, both living in this frame. The drain therefore
  // draws its transaction numbers from the same counter as CloseSession.
  DrainInputs drain{c, in.upload, *in.state, in.app, snapshot, ctl, txn};
  // One drain before the first event, so that what the camera has already queued does not wait for
  // the next ObjectAdded.
  co_await run_buffer_drain(drain);
  for (;;) {
    // Tested before signalled, since an abort follows a signal and both are then set. An aborted
    // session skips CloseSession because its connection is being closed.
    if (ctl.aborted) co_return std::nullopt;
    if (ctl.signalled) break;
    auto ev = co_await read_event(c);
    // A stop wakes read_event by cancelling the event channel, and the error this gives must not
    // pass for a camera drop. The same tests at the top of the loop catch a stop that came during
    // a drain.
    if (ctl.aborted) co_return std::nullopt;
    if (ctl.signalled) break;
    if (!ev) {
      std::string reason = ev.error().text();
      // The link has just failed and may never answer, hence a deadline here.
      co_await close_session(c, txn++, timings().close_session_after_error);
      co_return reason;
    }
    const auto& e = ev.value();
    switch (e.kind) {
      case CameraEvent::Kind::ObjectAdded:
        ZV_DEBUG(kNikonTarget,
                 "[nikon] ObjectAdded handle={} received (used only as wake-up; actual handle "
                 "comes from AdvancedTransfer)",
                 e.value);
        co_await run_buffer_drain(drain);
        break;
      case CameraEvent::Kind::CaptureComplete:
        emit(in.app, "nikon-capture-complete", ordered_json(e.value));
        break;
      case CameraEvent::Kind::DevicePropChanged:
        emit(in.app, "nikon-property-changed", ordered_json(e.value));
        break;
      case CameraEvent::Kind::Other:
        ZV_INFO(kNikonTarget, "[nikon event] vendor 0x{:04X} (unclassified, params={})", e.raw.code,
                params_list(e.raw.params));
        break;
    }
  }
  ZV_INFO(kNikonTarget, "[nikon] event loop shutdown — sending CloseSession");
  co_await close_session(c, txn++, std::nullopt);
  co_return std::nullopt;
}

enum class Next { Exit, Resume };

// After a drop right after the pairing: pause, then up to three reconnections.
Aw<Next> reconnect_after_drop(LoopInputs& in, const std::string& reason, unsigned& drops,
                              const Guid& paired, ConnectionPtr& conn, Reason& exit_reason) {
  auto& ctl = *in.ctl;
  const auto& t = timings();
  auto elapsed = std::chrono::duration_cast<ms>(Clock::now() - in.ctx->confirmed_at);
  // Set up front so that giving up reports this drop. A stop noticed during one of the waits
  // clears it again, which makes the ending a clean one.
  exit_reason = reason;
  // Counts the earlier drops: the first four use pauses 0 to 3 and the fifth ends the loop. This
  // also keeps the index below 4.
  if (drops >= 4) {
    ZV_WARN(kNikonTarget, "[nikon] post-pairing: {} coupures depuis l'appairage, abandon ({})",
            drops, reason);
    co_return Next::Exit;
  }
  // The window runs from the confirmation, not from the last reconnection.
  if (elapsed > t.post_pairing_window || ctl.stop_flag) co_return Next::Exit;
  ms pause = t.post_pairing_pauses[drops];
  ++drops;
  ZV_WARN(kNikonTarget,
          "[nikon] post-pairing: coupure n°{} à {} ms après la confirmation ({}) → pause de {} ms "
          "puis reconnexion",
          drops, elapsed.count(), reason, pause.count());
  if (co_await pause_or_stop(ctl, pause)) {
    ZV_INFO(kNikonTarget, "[nikon] post-pairing: arrêt demandé pendant la pause");
    exit_reason.reset();
    co_return Next::Exit;
  }
  for (std::size_t i = 0; i < 3; ++i) {
    // A wait of 0 skips the timer, but the signal is still tested before connecting.
    if ((t.reconnect_waits[i].count() > 0 && co_await pause_or_stop(ctl, t.reconnect_waits[i])) ||
        ctl.signalled) {
      ZV_INFO(kNikonTarget, "[nikon] post-pairing: arrêt demandé pendant la reconnexion");
      exit_reason.reset();
      co_return Next::Exit;
    }
    auto r = co_await connect_and_open_session(in.ctx->identity.hostname, in.ctx->addr,
                                               in.ctx->identity.guid, paired);
    // While connecting, ctl.conn is null, so an abort has no connection to close. This test keeps
    // the loop from resuming on the new one.
    if (ctl.aborted) co_return Next::Exit;
    if (!r) {
      ZV_WARN(kNikonTarget, "[nikon] post-pairing: reconnexion {}/{} échouée : {}", i + 1, 3,
              r.error().message);
      continue;
    }
    auto since = std::chrono::duration_cast<ms>(Clock::now() - in.ctx->confirmed_at).count();
    ZV_INFO(kNikonTarget,
            "[nikon] post-pairing: reconnexion {}/{} réussie à {} ms après la confirmation, "
            "reprise de la boucle",
            i + 1, 3, since);
    conn = std::move(r.value());
    co_return Next::Resume;
  }
  co_return Next::Exit;
}

Aw<void> run_nikon_event_loop(LoopInputs in, ConnectionPtr conn) {
  auto& ctl = *in.ctl;
  // Copied now because conn is reset after each session, while every reconnection must find this
  // same camera.
  const Guid paired = conn->camera_guid;
  unsigned drops = 0;
  Reason exit_reason;
  for (;;) {
    ctl.conn = conn.get();
    Reason reason = co_await run_session(in, *conn);
    // Cleared before conn is destroyed, since the handlers posted by a signal or an abort go
    // through this pointer.
    ctl.conn = nullptr;
    conn.reset();
    // An aborted loop leaves the registration alone and emits no closing event.
    if (ctl.aborted) co_return;
    if (!reason) {
      exit_reason.reset();
      break;
    }
    if (!in.ctx) {
      exit_reason = reason;
      break;
    }
    auto next = co_await reconnect_after_drop(in, *reason, drops, paired, conn, exit_reason);
    if (ctl.aborted) co_return;
    if (next == Next::Exit) break;
  }
  {
    auto f = in.state->fields.lock();
    // Only this loop's own registration: a newer loop may already be there.
    if (f->event_loop && f->event_loop->control() == in.ctl) {
      auto old = std::move(f->event_loop);
      // Moving from an optional leaves it engaged, so without the reset a loop would still seem
      // registered.
      f->event_loop.reset();
      f->camera_name.reset();
    }
  }
  close_buffer_recovery(*in.state, in.app);
  if (exit_reason) {
    ZV_WARN(kNikonTarget, "[nikon event loop] terminated: {}", *exit_reason);
    emit(in.app, "nikon-event-loop-error", ordered_json(*exit_reason));
  } else {
    ZV_INFO(kNikonTarget, "[nikon event loop] exited cleanly");
  }
  emit(in.app, "nikon-event-loop-ended", ordered_json(nullptr));
}

}  // namespace

// The flag is set before the cancellation is posted, so the coroutine finds it set when it wakes.
// The pointers are read on the I/O context, where the loop changes them, and the captured ctl
// keeps the control alive until the handler has run.
void signal_loop(asio::io_context& io, const std::shared_ptr<LoopControl>& ctl) {
  ctl->signalled = true;
  asio::post(io, [ctl] {
    boost::system::error_code ec;
    if (ctl->conn) ctl->conn->evt.cancel(ec);
    if (ctl->pause) ctl->pause->cancel();
  });
}

void start_nikon_event_loop(const host::App& app, NikonStateImpl& state, ConnectionPtr conn,
                            fs::path upload, std::optional<PostPairingContext> ctx) {
  auto ctl = std::make_shared<LoopControl>();
  std::string name = conn->camera_name;
  LoopInputs in{app, &state, std::move(upload), std::move(ctx), ctl};
  EventLoopHandle handle(state.io, ctl);
  // Declared outside the lock's block so that the previous handle is destroyed, and its loop
  // stopped, after the lock is released.
  std::optional<EventLoopHandle> dropped;
  {
    auto f = state.fields.lock();
    f->camera_name = name;
    dropped = std::move(f->event_loop);
    f->event_loop.emplace(std::move(handle));
  }
  // Spawned after the registration, so that a loop ending at once still finds its own handle to
  // remove. The completion handler runs even when the coroutine ends by an exception.
  asio::co_spawn(state.io, run_nikon_event_loop(std::move(in), std::move(conn)),
                 [ctl](std::exception_ptr) { ctl->done.set_value(); });
}

bool stop_nikon_event_loop(NikonStateImpl& state, EventLoopHandle handle) {
  auto ctl = handle.control();
  ctl->stop_flag = true;
  signal_loop(state.io, ctl);
  if (ctl->finished.wait_for(timings().stop_grace) == std::future_status::ready) return false;
  // Set before the close is posted: the loop woken by the closed sockets must see an abort, not a
  // link error.
  ctl->aborted = true;
  asio::post(state.io, [ctl] {
    if (ctl->conn) ctl->conn->close();
    if (ctl->pause) ctl->pause->cancel();
  });
  ZV_WARN(kNikonTarget,
          "[nikon] event loop didn't stop gracefully within 2s — aborted (transport dropped, "
          "sockets closed)");
  return true;
}

}  // namespace zv::nikon
