// The UDP listener, the receive loop and the rule that settles two holders.
#include <array>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "token.h"
#include "zelvio/core/log.h"

namespace zv::capture_token {

namespace {

// Receives datagrams one at a time on the token's own loop and turns them into role changes. A
// parsed message from another station in the same scope goes to handle_token_msg, which updates
// the shared state under the write lock and tells the page. run_capture_token_listener opens the
// socket, queues the first receive and starts the thread that runs the loop; after that, the end
// of each receive starts the next one. Code running on this loop must not wait for work posted to
// it.
struct Receiver : std::enable_shared_from_this<Receiver> {
  Receiver(TokenStatePtr s, std::shared_ptr<udp::socket> sock)
      : state(std::move(s)), socket(std::move(sock)), pause(*state->io) {}
  // Stays declared before `pause`: members are initialised in declaration order, and the timer is
  // built from `state->io`.
  TokenStatePtr state;
  std::shared_ptr<udp::socket> socket;
  boost::asio::steady_timer pause;
  // Bytes past 2048 are lost, and an object cut short then fails the strict parse.
  std::array<char, 2048> buf{};
  udp::endpoint from;

  // `buf` and `from` are reused, so the next receive may start only when the last datagram has
  // been dealt with. The captured pointer keeps this object alive until the handler has run.
  void next() {
    socket->async_receive_from(
        boost::asio::buffer(buf), from,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->on_datagram(ec, n);
        });
  }

  void on_datagram(const boost::system::error_code& ec, std::size_t n) {
    // Closing the socket cancels the pending receive; returning without next() ends the chain.
    if (ec == boost::asio::error::operation_aborted) return;
    if (ec) {
      ZV_WARN(kTokenLog, "[CaptureToken] recv_from erreur: {} — pause 1 s", ec.message());
      // Waits before trying again, so that an error that persists does not spin the loop.
      pause.expires_after(state->timings.receive_pause);
      pause.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e) self->next();
      });
      return;
    }
    if (auto msg = parse_token_msg(std::string_view(buf.data(), n))) consider(*msg);
    next();
  }

  void consider(const TokenMsg& msg) {
    {
      auto d = state->data.read();
      if (msg.device_id != d->device_id) {
        const std::string sender = from.address().to_string() + ":" + std::to_string(from.port());
        if (!d->scope || *d->scope != msg.scope)
          ZV_TRACE(kTokenLog, "[CaptureToken] message de {} ignoré (autre identifiant)", sender);
        else if (msg.type != TokenMsgType::heartbeat)
          ZV_DEBUG(kTokenLog, "[CaptureToken] reçu de {} — émetteur={}", sender, msg.device_id);
      }
      // A station hears its own broadcasts too, hence the test on its own id. Until a scope is
      // configured, nothing gets past this point.
      if (msg.proto != kTokenProto || !d->scope || *d->scope != msg.scope ||
          msg.device_id == d->device_id)
        return;
    }
    // Called after the read lock is dropped, because the handlers take the write lock on the same
    // data.
    handle_token_msg(state, msg);
  }
};

void on_announce(const TokenStatePtr& s, const TokenMsg& msg) {
  std::optional<TokenMsg> answer;
  std::shared_ptr<udp::socket> sock;
  {
    auto d = s->data.write();
    const auto now = TokenClock::now();
    // Recorded whatever the role, for an acquire that may be waiting in another thread.
    if (msg.type == TokenMsgType::claim) d->last_claim = SeenClaim{msg.device_id, msg.nonce, now};
    if (d->role == CaptureTokenRole::idle || d->role == CaptureTokenRole::blocked) {
      const bool was_known = d->known_holder.has_value();
      d->known_holder = TokenHolder{msg.device_id, msg.device_name, msg.nonce, now};
      wake_capture_token_watch(*d, *s);
      // Emits when a holder becomes known, not at each later heartbeat, which merely refreshes
      // `last_seen`.
      if (!was_known) emit_capture_token_state(*d, *s);
      return;
    }
    // Two holders settle by the smaller nonce: one with "a1" yields to one with "3f", since '3'
    // sorts before 'a'. Both sides apply the same order, so they do not both yield.
    if (pair_less(msg.nonce, msg.device_id, d->nonce.value_or(""), d->device_id)) {
      ZV_INFO(kTokenLog,
              "[CaptureToken] Conflit de jeton perdu face à {} — ce poste passe en attente",
              msg.device_name);
      d->role = CaptureTokenRole::blocked;
      d->nonce.reset();
      d->takeover_request.reset();
      d->known_holder = TokenHolder{msg.device_id, msg.device_name, msg.nonce, now};
      wake_capture_token_watch(*d, *s);
      emit_capture_token_state(*d, *s);
      return;
    }
    // The winner answers at once with a heartbeat, so that the sender learns of it and can compare
    // in turn.
    answer = build_token_announce(*d, TokenMsgType::heartbeat);
    sock = d->socket;
  }
  // Sends directly because this already runs on the loop; the posting variant would wait for
  // itself forever.
  if (sock) send_capture_token_broadcast_here(*s, *sock, *answer);
}

}  // namespace

void handle_token_msg(const TokenStatePtr& s, const TokenMsg& msg) {
  switch (msg.type) {
    case TokenMsgType::claim:
    case TokenMsgType::heartbeat:
      on_announce(s, msg);
      return;
    case TokenMsgType::release: {
      auto d = s->data.write();
      // A release counts from the known holder's device alone. Clearing the entry is also what
      // ends the wait of a takeover on this station.
      if (d->known_holder && d->known_holder->device_id == msg.device_id) {
        d->known_holder.reset();
        wake_capture_token_watch(*d, *s);
        emit_capture_token_state(*d, *s);
      }
      return;
    }
    case TokenMsgType::takeoverRequest: {
      {
        auto d = s->data.write();
        // Repeated requests find the role already `draining` and stop here, so the resends of one
        // takeover start a single drain.
        if (d->role != CaptureTokenRole::holder) return;
        ZV_INFO(kTokenLog,
                "[CaptureToken] Reprise demandée par « {} » — gel des nouvelles captures, drain en "
                "cours",
                msg.device_name);
        d->role = CaptureTokenRole::draining;
        d->takeover_request = PendingTakeover{msg.device_id, msg.device_name};
        ordered_json payload;
        payload["byDeviceName"] = msg.device_name;
        (void)s->app_handle.emit("capture-token:takeover-requested", payload);
        emit_capture_token_state(*d, *s);
      }
      release_capture_token_after_drain(s);
      return;
    }
  }
}

void run_capture_token_listener(const TokenStatePtr& state) {
  const std::string address =
      state->network.bind_address + ":" + std::to_string(state->network.port);
  auto sock = std::make_shared<udp::socket>(*state->io);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(state->network.bind_address, ec);
  // Each step runs if the one before succeeded, so `ec` keeps the first error for the warning
  // below.
  if (!ec) sock->open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) sock->bind(udp::endpoint(ip, state->network.port), ec);
  // Without this option the system refuses to send to a broadcast address.
  if (!ec) sock->set_option(boost::asio::socket_base::broadcast(true), ec);
  if (ec) {
    ZV_WARN(kTokenLog,
            "[CaptureToken] Bind UDP {} impossible ({}) — mode dégradé : la capture reste toujours "
            "autorisée sur ce poste",
            address, ec.message());
    // free_to_capture then lets each acquire through. Neither the watch nor the loop thread is
    // started.
    state->data.write()->degraded = true;
    return;
  }
  state->data.write()->socket = sock;
  ZV_INFO(kTokenLog, "[CaptureToken] Écoute broadcast UDP sur {}", address);
  auto receiver = std::make_shared<Receiver>(state, sock);
  boost::asio::post(*state->io, [receiver] { receiver->next(); });
  start_capture_token_watch(state);
  state->io_thread = std::thread([io = state->io.get()] {
    // Keeps run() from returning when no handler is pending; stop_capture_token ends it.
    auto work = boost::asio::make_work_guard(*io);
    io->run();
  });
}

}  // namespace zv::capture_token
