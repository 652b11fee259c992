// The nine commands of the page.
#include <thread>
#include <vector>

#include "token.h"
#include "zelvio/core/log.h"
#include "zelvio/core/utf8.h"
#include "zelvio/core/uuid.h"

namespace zv::capture_token {

namespace {

using Clock = TokenClock;

// Answers the page's commands by reading and changing one shared state behind its read/write lock.
// Acquire broadcasts a claim, listens for a while, then yields or becomes holder; takeover asks
// the current holder to let go and waits until it has released or fallen silent. Messages are
// built under the lock but sent after it is dropped, because sending waits for the network loop,
// whose handlers take the same lock. The functions at the end fetch the state, unpack the
// arguments and wrap the results as JSON.
bool holding(CaptureTokenRole r) {
  return r == CaptureTokenRole::holder || r == CaptureTokenRole::draining;
}
// Without a socket or a scope there is nobody to coordinate with: capture stays allowed.
bool free_to_capture(const CaptureTokenData& d) {
  return d.degraded || !d.socket || !d.scope || holding(d.role);
}
std::optional<std::string> known_holder_name(const CaptureTokenData& d) {
  if (!d.known_holder) return std::nullopt;
  return d.known_holder->device_name;
}
std::uint64_t ms_since(Clock::time_point t) {
  // `t` must not lie ahead of now: a negative difference would wrap to a huge unsigned value.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
void raise_conflicts(CaptureTokenData& d) {
  // Stays at the maximum instead of wrapping to 0. The caller holds the write lock, which also
  // covers the file write.
  if (d.conflicts_since_report < UINT32_MAX) ++d.conflicts_since_report;
  save_capture_token_config(d);
}
}  // namespace

ordered_json ClaimResult::to_json() const {
  ordered_json j;
  j["acquired"] = acquired;
  j["holderName"] = holder_name ? ordered_json(*holder_name) : ordered_json();
  return j;
}

ClaimResult capture_token_acquire(const TokenStatePtr& s) {
  {
    auto d = s->data.read();
    // The default result is the success answer. A station already holding or draining gets it too,
    // without a new claim.
    if (free_to_capture(*d)) return {};
    if (holder_is_fresh(*d, *s)) return {false, d->known_holder->device_name};
  }
  const std::string nonce = uuid_v4();
  TokenMsg claim;
  std::shared_ptr<udp::socket> sock;
  {
    auto d = s->data.write();
    d->nonce = nonce;
    d->seq = 0;
    claim = build_token_announce(*d, TokenMsgType::claim);
    // Forgets claims heard earlier, so that one found after the wait arrived after this point.
    // `seq` was set to 0 and the announce raises it, so the claim carries 1.
    d->last_claim.reset();
    sock = d->socket;
  }
  send_capture_token_broadcast(s, sock, claim);
  // Sleeps without the lock; otherwise the listener could not record what rivals send meanwhile.
  std::this_thread::sleep_for(s->timings.claim_wait);
  {
    auto d = s->data.write();
    const auto now = Clock::now();
    // on_announce records the sender of a claim as known holder too, so a rival's claim heard
    // while idle or blocked is enough to make this true.
    bool lost = holder_is_fresh(*d, *s, now);
    // Reached when no fresh holder is known. With the default window of 900 ms, a claim seen 800
    // ms ago is compared and one seen 950 ms ago is ignored.
    if (!lost && d->last_claim && now - d->last_claim->seen_at < s->timings.claim_window)
      lost = pair_less(d->last_claim->nonce, d->last_claim->device_id, nonce, d->device_id);
    if (lost) {
      d->nonce.reset();
      d->role = CaptureTokenRole::blocked;
      emit_capture_token_state(*d, *s);
      return {false, known_holder_name(*d)};
    }
  }
  become_capture_token_holder(s);
  return {};
}

void capture_token_release(const TokenStatePtr& s) {
  TokenMsg release;
  std::shared_ptr<udp::socket> sock;
  {
    auto d = s->data.write();
    if (!holding(d->role)) return;
    // Built before the nonce is cleared, since the message carries it.
    release = build_token_release(*d);
    d->role = CaptureTokenRole::idle;
    d->nonce.reset();
    d->takeover_request.reset();
    emit_capture_token_state(*d, *s);
    sock = d->socket;
  }
  send_capture_token_broadcast(s, sock, release);
}

// Both ways end in become_capture_token_holder without a claim round. Forced, it asks nobody;
// otherwise it blocks its thread until the holder is gone or `takeover_limit` has passed, and a
// timeout raises no conflict.
ClaimResult capture_token_takeover(const TokenStatePtr& s, bool force) {
  std::string peer;
  {
    auto d = s->data.read();
    if (free_to_capture(*d)) return {};
    peer = known_holder_name(*d).value_or("");
  }
  if (force) {
    ZV_WARN(kTokenLog, "[CaptureToken] Reprise FORCÉE depuis ce poste (holder gelé ?)");
    raise_conflicts(*s->data.write());
    append_capture_token_log("forced", peer, std::nullopt);
    become_capture_token_holder(s);
    return {};
  }
  TokenMsg request;
  {
    auto d = s->data.read();
    request.type = TokenMsgType::takeoverRequest;
    request.scope = d->scope.value_or("");
    request.device_id = d->device_id;
    request.device_name = d->device_name;
    // One nonce for the whole attempt: each resend repeats the same message.
    request.nonce = uuid_v4();
  }
  const auto start = Clock::now();
  // Set one interval back so that the first pass sends at once; with the defaults the next
  // requests follow about every 2 s.
  auto last_sent = start - s->timings.takeover_resend;
  for (;;) {
    if (Clock::now() - start > s->timings.takeover_limit)
      return {false, known_holder_name(*s->data.read())};
    if (Clock::now() - last_sent >= s->timings.takeover_resend) {
      auto sock = s->data.read()->socket;  // the lock is not held across the send
      send_capture_token_broadcast(s, sock, request);
      last_sent = Clock::now();
    }
    std::this_thread::sleep_for(s->timings.takeover_step);
    // Ends once the holder's release has cleared `known_holder`, or once nothing was heard from it
    // for `holder_ttl`, so a crashed holder is replaced too.
    if (!holder_is_fresh(*s->data.read(), *s)) break;
  }
  raise_conflicts(*s->data.write());
  const auto waited = ms_since(start);
  append_capture_token_log("takeover_in", peer, waited);
  become_capture_token_holder(s);
  ZV_INFO(kTokenLog, "[CaptureToken] Reprise de la capture effective ({} ms)", waited);
  return {};
}

void capture_token_configure(CaptureTokenState& s, const std::string& scope_hash) {
  auto d = s.data.write();
  if (d->scope && *d->scope == scope_hash) return;
  d->scope = scope_hash;
  // The holder known so far belongs to the former scope and must not block captures in the new
  // one.
  d->known_holder.reset();
  wake_capture_token_watch(*d, s);
  ZV_INFO(kTokenLog, "[CaptureToken] Scope configuré");
}

Status capture_token_set_device_name(CaptureTokenState& s, const std::string& name) {
  // A malformed byte counts as one character, and as the space its value may be.
  const std::string_view kept =
      trim_unicode_white_space(name, Utf8Reading::lead_only, StrayByte::as_code_point);
  std::size_t characters = 0;
  // Counts characters, not bytes: 60 two-byte letters pass although they fill 120 bytes. Counting
  // stops at 61, so an overlong name is not decoded to its end.
  for (std::size_t i = 0; i < kept.size() && characters <= 60; ++characters)
    i += decode_utf8_lead(kept, i, Utf8Reading::lead_only).size;
  if (characters < 1 || characters > 60)
    return fail("Le nom du poste doit faire entre 1 et 60 caractères");
  auto d = s.data.write();
  d->device_name = std::string(kept);
  d->name_confirmed = true;
  save_capture_token_config(*d);
  return {};
}

// Subtracts what was reported rather than clearing the count: with 5 taken and 2 raised since,
// confirming 5 leaves 2. A count above the stored one gives 0 instead of wrapping.
void capture_token_confirm_conflict_report(CaptureTokenState& s, std::uint32_t count) {
  auto d = s.data.write();
  d->conflicts_since_report =
      count > d->conflicts_since_report ? 0 : d->conflicts_since_report - count;
  save_capture_token_config(*d);
}

namespace {

using cmd::Ctx;
using cmd::Mode;

TokenStatePtr token(Ctx& c) { return c.state<CaptureTokenState>("state"); }

Result<ordered_json> cmd_acquire(Ctx& c) { return capture_token_acquire(token(c)).to_json(); }
Result<json> cmd_release(Ctx& c) {
  capture_token_release(token(c));
  return json(nullptr);
}
Result<ordered_json> cmd_takeover(Ctx& c) {
  auto s = token(c);
  return capture_token_takeover(s, c.req<bool>("force")).to_json();
}
Result<ordered_json> cmd_status(Ctx& c) {
  auto s = token(c);
  return capture_token_status(*s->data.read(), *s);
}
Result<json> cmd_configure(Ctx& c) {
  auto s = token(c);
  capture_token_configure(*s, c.req<std::string>("scopeHash"));
  return json(nullptr);
}
Result<ordered_json> cmd_get_device_name(Ctx& c) {
  auto s = token(c);
  // One lock for both fields, so that the name and its flag belong together.
  auto d = s->data.read();
  ordered_json j;
  j["name"] = d->device_name;
  j["configured"] = d->name_confirmed;
  return j;
}
Result<json> cmd_set_device_name(Ctx& c) {
  auto s = token(c);
  return cmd::answer(capture_token_set_device_name(*s, c.req<std::string>("name")));
}
// Reads the count without lowering it. The confirm command lowers it, so a report that fails in
// between loses nothing.
Result<json> cmd_take_conflict_report(Ctx& c) {
  return json(token(c)->data.read()->conflicts_since_report);
}
Result<json> cmd_confirm_conflict_report(Ctx& c) {
  auto s = token(c);
  capture_token_confirm_conflict_report(*s, c.req<std::uint32_t>("count"));
  return json(nullptr);
}

}  // namespace

void register_capture_token_commands(cmd::Registry& r) {
  r.add("capture_token_acquire", Mode::Async, &cmd_acquire);
  r.add("capture_token_release", Mode::Async, &cmd_release);
  r.add("capture_token_takeover", Mode::Async, &cmd_takeover);
  r.add("capture_token_status", Mode::Async, &cmd_status);
  r.add("capture_token_configure", Mode::Async, &cmd_configure);
  r.add("capture_token_get_device_name", Mode::Async, &cmd_get_device_name);
  r.add("capture_token_set_device_name", Mode::Async, &cmd_set_device_name);
  r.add("capture_token_take_conflict_report", Mode::Async, &cmd_take_conflict_report);
  r.add("capture_token_confirm_conflict_report", Mode::Async, &cmd_confirm_conflict_report);
}

}  // namespace zv::capture_token
