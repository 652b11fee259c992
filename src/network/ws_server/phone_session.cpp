#include <algorithm>
#include <set>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>

#include "server_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/network/ws_server/ws_writer.h"

namespace zv::ws_server {

namespace asio = boost::asio;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

namespace {

// Distinct phones one connection may pair as viewers: a phone is one, and each pairing makes a
// registry entry with a token of its own.
constexpr std::size_t kViewerPairingsPerConnection = 3;

class PhoneSession : public std::enable_shared_from_this<PhoneSession> {
 public:
  PhoneSession(std::shared_ptr<ServerContext> ctx, beast::tcp_stream stream, std::string ip)
      : ctx_(std::move(ctx)),
        ws_(std::move(stream)),
        tick_(ws_.get_executor()),
        writer_(ws_, [this](Kind kind, unsigned tag,
                            beast::error_code ec) { return written(kind, tag, ec); }),
        session_id_(uuid_v4()),
        ip_(std::move(ip)) {}

  void accept(const http::request<http::empty_body>& head) {
    writer_.attach(weak_from_this());
    ws_.read_message_max(kPhoneMessageLimit);
    // Idleness is the session's own rule (the ping timer), not the library's.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->last_activity_ = Clock::now();
    });
    ws_.async_accept(head, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->start();
    });
  }

 private:
  using Kind = WsWriter::Kind;
  // Frames the push channel brought: their failure ends the session.
  static constexpr unsigned kPushed = 1;

  void start() {
    channel_ = std::make_shared<PushChannel>([weak = weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->ws_.get_executor(), [self] { self->drain_push(); });
    });
    ZV_INFO(kMobileLog, "[MobileServer] Nouvelle session WebSocket: {} depuis {}", session_id_,
            ip_);
    send(Kind::Text, ws_connection_message());
    last_activity_ = Clock::now();
    on_tick();
    read();
  }

  void send(Kind kind, std::string text = {}, unsigned tag = 0) {
    writer_.send(kind, std::move(text), tag);
  }

  bool written(Kind kind, unsigned tag, beast::error_code ec) {
    if (ended_) return false;
    const bool pushed = tag == kPushed;
    if (ec && kind == Kind::Ping) {
      ZV_WARN(kMobileLog, "[MobileServer] Ping impossible (session {}), fermeture", session_id_);
      end();
      return false;
    }
    if (ec && pushed) {
      ZV_WARN(kMobileLog, "[MobileServer] Envoi push impossible (session {}), fermeture",
              session_id_);
      end();
      return false;
    }
    if (kind == Kind::Close) {
      if (pushed)
        ZV_INFO(kMobileLog, "[MobileServer] Fermeture pilotée de la session {}", session_id_);
      end();
      return false;
    }
    return true;
  }

  void drain_push() {
    for (auto& f : channel_->take())
      send(f.close ? Kind::Close : Kind::Text, std::move(f.text), kPushed);
  }

  void on_tick() {
    if (ended_) return;
    const auto idle = Clock::now() - last_activity_;
    if (idle > ctx_->timings.idle) {
      ZV_WARN(kMobileLog,
              "[MobileServer] Mobile inactif depuis {} (session {}), socket considéré mort",
              format_duration_debug(std::chrono::duration_cast<std::chrono::nanoseconds>(idle)),
              session_id_);
      return end();
    }
    send(Kind::Ping);
    // A late tick pushes the next one back rather than bunching them.
    tick_.expires_after(ctx_->timings.ping);
    tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_tick();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->received(ec);
    });
  }

  void received(beast::error_code ec) {
    if (ended_) return;
    if (ec == asio::error::eof || ec == beast::error::timeout) return end();
    last_activity_ = Clock::now();
    if (ec == websocket::error::closed) {
      ZV_INFO(kMobileLog, "[MobileServer] WebSocket fermé par le client");
      return end();
    }
    if (ec) {
      ZV_WARN(kMobileLog, "[MobileServer] Erreur WebSocket: {}", ec.message());
      return end();
    }
    if (ws_.got_text() && !closing_) {
      std::string text = beast::buffers_to_string(buffer_.data());
      handle_text(text);
    }
    buffer_.consume(buffer_.size());
    if (!ended_) read();
  }

  void handle_text(const std::string& text) {
    std::optional<IncomingWsMessage::Type> named;
    auto m = read_incoming_ws_message(text, &named);
    if (!m) {
      ZV_WARN(kMobileLog, "[MobileServer] Message WS invalide: {} - {}", m.error(), text);
      // A phone left without an answer to its identification cannot tell what it got wrong.
      if (named == IncomingWsMessage::Type::Identify)
        send(Kind::Text, ws_identify_unreadable_message(m.error()));
      return;
    }
    if (m->type == IncomingWsMessage::Type::Status) return status_reply();
    identify(m->identify);
  }

  void status_reply() {
    MobileStatus s;
    {
      auto f = ctx_->state->inner.read();
      if (const auto& c = f->connected_mobile)
        s = {true, c->device_id, c->device_name, c->model, c->os, c->ip_address, c->connected_at};
    }
    send(Kind::Text, ws_status_message(s));
  }

  void identify(const MobileIdentifyPayload& p) {
    bool accepted;
    {
      auto f = ctx_->state->inner.read();
      const bool known = f->accepted_device_ids.count(p.device_id) > 0;
      accepted = f->capture_session_active && (known || f->pairing_allowed);
    }
    if (!accepted) {
      ZV_INFO(kMobileLog,
              "[MobileServer] Appairage refusé ({} depuis {}) : pas de session de capture mobile "
              "active",
              p.device_name, ip_);
      send(Kind::Text, ws_capture_inactive_message());
      send(Kind::Close);
      closing_ = true;
      return;
    }
    ZV_INFO(kMobileLog, "[MobileServer] Mobile s'identifie: {} (IP: {}, session: {})",
            p.device_name, ip_, session_id_);
    identified_device_id_ = p.device_id;
    ConnectedMobile c{p.device_id, p.device_name, p.model, p.os, ip_, format_rfc3339(wall_now()),
                      session_id_};
    {
      auto f = ctx_->state->inner.write();
      f->connected_mobile = c;
      f->push_sender = channel_;
      f->accepted_device_ids.insert(p.device_id);
      (void)ctx_->state->app_handle.emit("mobile:connected", c.to_json());
    }
    send(Kind::Text, ws_identified_message());
    if (std::find(p.features.begin(), p.features.end(), "remote-pairing") != p.features.end()) {
      if (!viewer_paired_.count(p.device_id) &&
          viewer_paired_.size() >= kViewerPairingsPerConnection) {
        ZV_WARN(kMobileLog,
                "[MobileServer] Appairage visionneuse refusé ({} depuis {}) : {} appareils déjà "
                "appairés par cette connexion",
                p.device_name, ip_, viewer_paired_.size());
        send(Kind::Text, ws_viewer_pairing_refused_message(kViewerPairingsPerConnection));
      } else if (auto pairing = ctx_->state->app_handle.try_state<PhoneViewerPairing>();
                 pairing && pairing->pair_phone_as_viewer) {
        viewer_paired_.insert(p.device_id);
        auto self = shared_from_this();
        pairing->pair_phone_as_viewer(*ctx_->state, p, [self](std::string text) {
          asio::dispatch(self->ws_.get_executor(), [self, t = std::move(text)]() mutable {
            self->send(Kind::Text, std::move(t));
          });
        });
      }
    }
    ZV_INFO(kMobileLog, "[MobileServer] Mobile connecté: {} @ {} (session: {})", p.device_name, ip_,
            session_id_);
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    writer_.stop();
    channel_->close();
    tick_.cancel();
    ZV_INFO(kMobileLog, "[MobileServer] Fermeture session WebSocket: {}", session_id_);
    if (identified_device_id_) {
      auto f = ctx_->state->inner.write();
      if (f->connected_mobile && f->connected_mobile->session_id == session_id_) {
        ZV_INFO(kMobileLog, "[MobileServer] Nettoyage: session {} correspond, déconnexion de {}",
                session_id_, f->connected_mobile->device_name);
        f->connected_mobile.reset();
        f->push_sender.reset();
        (void)ctx_->state->app_handle.emit("mobile:disconnected", json(nullptr));
      } else if (f->connected_mobile) {
        ZV_INFO(kMobileLog, "[MobileServer] Ignore: session {} != session active {}", session_id_,
                f->connected_mobile->session_id);
      }
    }
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<ServerContext> ctx_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer tick_;
  WsWriter writer_;
  beast::flat_buffer buffer_;
  bool ended_ = false;
  bool closing_ = false;
  std::shared_ptr<PushChannel> channel_;
  const std::string session_id_;
  const std::string ip_;
  std::optional<std::string> identified_device_id_;
  std::set<std::string> viewer_paired_;  // device ids this connection asked a viewer pairing for
  Clock::time_point last_activity_ = Clock::now();
};

}  // namespace

void serve_phone_ws(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req) {
  if (!websocket::is_upgrade(req->head())) {
    write_answer(
        req,
        phone_answer(*req, http::status::bad_request, "Connection header did not include 'upgrade'",
                     "text/plain; charset=utf-8"),
        false);
    return;
  }
  ZV_INFO(kMobileLog, "[MobileServer] Nouvelle connexion WebSocket depuis {}", req->peer_ip);
  auto session = std::make_shared<PhoneSession>(ctx, std::move(req->stream), req->peer_ip);
  session->accept(req->head());
}

}  // namespace zv::ws_server
