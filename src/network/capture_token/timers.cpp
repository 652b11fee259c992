// Holder periods with their heartbeats, the watch of a silent holder, the hand-over after a
// drain and the event log.
#include <filesystem>
#include <fstream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "token.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/settings/config_path.h"

namespace zv::capture_token {

namespace {

using Timer = boost::asio::steady_timer;
using boost::system::error_code;

// A draining workstation still owns the token and must go on sending heartbeats, or the others
// would take it for silent before the hand-over.
bool holding(CaptureTokenRole r) {
  return r == CaptureTokenRole::holder || r == CaptureTokenRole::draining;
}

// One chain of timer waits per holder period. The chain is never cancelled; it ends when it finds
// another generation or a role that no longer holds. Without the generation, a release followed by
// a new acquire within one beat would leave two chains sending.
void heartbeat_tick(TokenStatePtr s, std::shared_ptr<Timer> timer, std::uint64_t generation) {
  timer->expires_after(s->timings.heartbeat);
  timer->async_wait([s, timer, generation](const error_code& ec) {
    if (ec) return;
    TokenMsg beat;
    std::shared_ptr<udp::socket> sock;
    {
      // The write lock is needed because building the announce raises seq. Message and socket are
      // copied out so that the send happens after the lock is gone.
      auto d = s->data.write();
      if (d->generation != generation || !holding(d->role)) return;
      beat = build_token_announce(*d, TokenMsgType::heartbeat);
      sock = d->socket;
    }
    if (sock) send_capture_token_broadcast_here(*s, *sock, beat);
    heartbeat_tick(s, timer, generation);
  });
}

// The watch passes on a 2 s beat but sleeps while no pass could see a change: without a fresh
// holder until `known_holder` changes, with one until that holder turns stale.
TokenClock::time_point next_beat(TokenClock::time_point origin, TokenClock::time_point after,
                                 TokenClock::duration beat) {
  if (after < origin) return origin;
  // Gives a beat strictly later than `after`. With beats every 100 ms from the origin, 250 ms
  // leads to 300 and exactly 300 leads to 400.
  return origin + ((after - origin) / beat + 1) * beat;
}

// `had_fresh_holder` carries the result of the previous pass, so the state is emitted when
// freshness changes and not on each beat.
void watch_tick(TokenStatePtr s, std::shared_ptr<Timer> timer, TokenClock::time_point origin,
                TokenClock::time_point at, bool had_fresh_holder) {
  timer->expires_at(at);
  timer->async_wait([s, timer, origin, had_fresh_holder](const error_code& ec) {
    const TokenClock::duration beat = s->timings.watch;
    // Cancelling wakes the watch and does not end it: the wait is set up again for the next beat
    // with the previous result kept.
    if (ec == boost::asio::error::operation_aborted) {  // woken: a pass on the next beat
      watch_tick(s, timer, origin, next_beat(origin, TokenClock::now(), beat), had_fresh_holder);
      return;
    }
    if (ec) return;
    bool fresh;
    // The largest time means sleeping until woken. With a fresh holder it becomes the first beat
    // at or after the end of its time-to-live. One clock tick is taken off below because next_beat
    // goes strictly past its argument: an end at 1500 ms, with beats every 100, gives 1500 and not
    // 1600.
    TokenClock::time_point next = TokenClock::time_point::max();
    {
      auto d = s->data.read();
      fresh = holder_is_fresh(*d, *s);
      if (fresh != had_fresh_holder) emit_capture_token_state(*d, *s);
      // The first beat at which the holder is no longer fresh.
      if (fresh)
        next = next_beat(
            origin, d->known_holder->last_seen + s->timings.holder_ttl - TokenClock::duration(1),
            beat);
    }
    watch_tick(s, timer, origin, next, fresh);
  });
}

// One running hand-over, kept alive by its pending timer handler. `state` must be declared before
// `timer`, whose constructor reads the loop through it.
struct Drain {
  TokenStatePtr state;
  Timer timer;
  TokenClock::time_point start = TokenClock::now();
  explicit Drain(TokenStatePtr s) : state(std::move(s)), timer(*state->io) {}
};

void hand_over(const std::shared_ptr<Drain>& drain) {
  const auto& s = drain->state;
  const auto drain_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TokenClock::now() - drain->start)
          .count());
  TokenMsg release;
  PendingTakeover to;
  std::shared_ptr<udp::socket> sock;
  {
    auto d = s->data.write();
    // Checked again under the write lock, since a release or a lost conflict can come in after
    // drain_tick let go of its read lock.
    if (d->role != CaptureTokenRole::draining || !d->takeover_request) return;
    to = *d->takeover_request;
    // Has to come before the nonce is cleared, because the release carries it.
    release = build_token_release(*d);
    d->role = CaptureTokenRole::blocked;
    d->nonce.reset();
    d->takeover_request.reset();
    // The successor's nonce is not known yet, so it is left empty, which ranks ahead of any other
    // nonce. Counting it as seen now gives it a full time-to-live to send its first heartbeat.
    d->known_holder = TokenHolder{to.device_id, to.device_name, "", TokenClock::now()};
    wake_capture_token_watch(*d, *s);
    // Stops at the maximum instead of wrapping to 0.
    if (d->conflicts_since_report < UINT32_MAX) ++d->conflicts_since_report;
    save_capture_token_config(*d);
    append_capture_token_log("takeover_out", to.device_name, drain_ms);
    emit_capture_token_state(*d, *s);
    sock = d->socket;
  }
  // The outside callback, the send and the event run without the lock, on the copies taken above.
  // The phone is told before the release goes out.
  if (auto phone = s->app_handle.try_state<PhoneCaptureMovedState>())
    if (phone->push_capture_moved) phone->push_capture_moved(to.device_name);
  if (sock) send_capture_token_broadcast_here(*s, *sock, release);
  ordered_json payload;
  payload["byDeviceName"] = to.device_name;
  (void)s->app_handle.emit("capture-token:released", payload);
  ZV_INFO(kTokenLog, "[CaptureToken] Jeton libéré après drain ({} ms)", drain_ms);
}

void drain_tick(std::shared_ptr<Drain> drain) {
  drain->timer.expires_after(drain->state->timings.drain_step);
  drain->timer.async_wait([drain](const error_code& ec) {
    if (ec) return;
    const auto& s = drain->state;
    {
      auto d = s->data.read();
      if (d->role != CaptureTokenRole::draining) return;
      // A photo still pending holds the token until the limit has passed. With nothing pending,
      // the hand-over comes at the first step, so one drain_step always goes by.
      if (!d->pending_phone_photos.empty() &&
          TokenClock::now() - drain->start <= s->timings.drain_limit) {
        drain_tick(drain);
        return;
      }
    }
    // Called after the read lock's block has closed, because hand_over takes the write lock on the
    // same data.
    hand_over(drain);
  });
}

}  // namespace

// Starts a new holder period with a fresh nonce and seq at 0, so its first announce carries 1. The
// raised generation ends any heartbeat chain left from an earlier period.
void become_capture_token_holder(const TokenStatePtr& s) {
  std::uint64_t generation;
  {
    auto d = s->data.write();
    d->role = CaptureTokenRole::holder;
    d->nonce = uuid_v4();
    d->seq = 0;
    d->known_holder.reset();
    wake_capture_token_watch(*d, *s);
    d->takeover_request.reset();
    generation = ++d->generation;
    emit_capture_token_state(*d, *s);
  }
  // With no loop the role is still taken, but no heartbeats are sent.
  if (!s->io) return;
  heartbeat_tick(s, std::make_shared<Timer>(*s->io), generation);
}

void start_capture_token_watch(const TokenStatePtr& s) {
  auto timer = std::make_shared<Timer>(*s->io);
  // Kept as a weak pointer: the pending handler owns the timer, so once the loop drops its
  // handlers there is nothing left to wake.
  s->data.write()->watch = timer;
  const auto origin = TokenClock::now() + s->timings.watch;
  watch_tick(s, timer, origin, origin, false);
}

void wake_capture_token_watch(const CaptureTokenData& d, const CaptureTokenState& s) {
  // Posted to the loop because a steady_timer must not be used from two threads at once, and
  // callers may be on another one. Before the watch has started the lock gives null and nothing
  // happens.
  if (auto timer = d.watch.lock(); timer && s.io)
    boost::asio::post(*s.io, [timer] { timer->cancel(); });
}

// Expects the role to be draining and takeover_request to be filled already; otherwise the chain
// ends without handing anything over.
void release_capture_token_after_drain(const TokenStatePtr& s) {
  if (!s->io) return;
  drain_tick(std::make_shared<Drain>(s));
}

// Logging is best effort: a missing folder or a failed open is passed over so that it cannot hold
// up a token change.
void append_capture_token_log(const std::string& kind, const std::string& peer,
                              std::optional<std::uint64_t> drain_ms) {
  auto dir = settings::config_dir();
  if (!dir) return;
  const auto path = *dir / "capture_token_log.jsonl";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing file sets the error code and skips the move. The size is tested before writing, so a
  // file can end up over the limit by its last line.
  if (!ec && size > 1048576) {
    // Replaces an earlier moved file, so one older log is kept. If the move fails, the line is
    // appended to the large file.
    std::filesystem::rename(path, *dir / "capture_token_log.jsonl.1", ec);
  }
  ordered_json line;
  line["drainMs"] = drain_ms ? ordered_json(*drain_ms) : ordered_json();
  line["kind"] = kind;
  line["peer"] = peer;
  line["ts"] = format_rfc3339(wall_now(), SecondsFormat::AutoSi);
  std::ofstream out(path, std::ios::app | std::ios::binary);
  if (out) out << dump_compact(line) << '\n';
}

}  // namespace zv::capture_token
