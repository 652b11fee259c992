// The tablet routes on the port 9001 server's connections: the three downloads, answered in place
// when nothing waits and from the blocking pool otherwise, and the WebSocket session on the
// connection's strand.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>

#include "../remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/network/remote_router.h"
#include "zelvio/network/remote_routes.h"
#include "zelvio/network/remote_session.h"
#include "zelvio/network/ws_writer.h"

namespace zv::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ws_server::IncomingRequest;
using Clock = std::chrono::steady_clock;

namespace {

// Messages above this end the session, as a send that has not finished in time does.
constexpr std::size_t kTabletMessageLimit = 1024 * 1024;

std::chrono::milliseconds env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::chrono::milliseconds(fallback);
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return std::chrono::milliseconds(end && !*end && n > 0 ? n : fallback);
}

struct SessionTimings {
  std::chrono::milliseconds hello = env_ms("ZELVIO_REMOTE_HELLO_MS", 10000);
  std::chrono::milliseconds ping = env_ms("ZELVIO_REMOTE_PING_MS", 15000);
  std::chrono::milliseconds idle = env_ms("ZELVIO_REMOTE_IDLE_MS", 45000);
  std::chrono::milliseconds send = env_ms("ZELVIO_REMOTE_SEND_MS", 30000);
};

// A request with a body (no tablet route reads one) cannot keep its connection: what follows
// the head would be read as the next request.
bool body_pending(const IncomingRequest& req) {
  const auto& p = *req.parser;
  const auto len = p.content_length();
  return p.chunked() || (len && *len > 0);
}

// The head and the body leave in one gathered write; the body is the answer's own bytes or those
// of a cache, never copied.
void write_answer(std::shared_ptr<IncomingRequest> req, RemoteHttpAnswer a) {
  struct Out {
    RemoteHttpAnswer answer;
    http::response<http::span_body<const char>> res;
  };
  auto out = std::make_shared<Out>();
  out->answer = std::move(a);
  auto& res = out->res;
  res.result(http::status(out->answer.status));
  res.version(req->head().version());
  if (!out->answer.content_type.empty()) res.set(http::field::content_type, out->answer.content_type);
  if (!out->answer.cache_control.empty()) res.set(http::field::cache_control, out->answer.cache_control);
  const auto body = out->answer.body.view();
  res.body() = beast::span<const char>(body.data(), body.size());
  const bool keep = req->head().keep_alive() && !body_pending(*req);
  res.keep_alive(keep);
  res.prepare_payload();
  http::async_write(req->stream, res, [req, out, keep](beast::error_code ec, std::size_t) {
    if (ec || !keep) {
      beast::error_code ignored;
      req->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
      return;
    }
    req->keep_alive(req);
  });
}

std::optional<std::string> token_header(const http::request<http::empty_body>& head) {
  auto it = head.find("x-zelvio-token");
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

class TabletWsSession : public std::enable_shared_from_this<TabletWsSession> {
 public:
  TabletWsSession(std::shared_ptr<RemoteViewerState> state, beast::tcp_stream stream, TabletSession s)
      : state_(std::move(state)), ws_(std::move(stream)), tick_(ws_.get_executor()),
        hello_timer_(ws_.get_executor()),
        writer_(ws_, [this](Kind kind, unsigned, beast::error_code ec) { return written(kind, ec); },
                timings_.send),
        s_(std::move(s)) {}

  void accept(const http::request<http::empty_body>& head) {
    writer_.attach(weak_from_this());
    ws_.read_message_max(kTabletMessageLimit);
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(5);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.control_callback([weak = weak_from_this()](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      self->last_frame_ = Clock::now();
      // A ping or pong before the hello is a first frame that is no hello.
      if (!self->hello_done_ && kind != websocket::frame_type::close) {
        self->hello_done_ = true;
        self->hello_timer_.cancel();
        asio::post(self->ws_.get_executor(), [self] { self->no_hello(); });
      }
    });
    ws_.async_accept(head, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->wait_hello();
    });
  }

 private:
  using Kind = ws_server::WsWriter::Kind;

  void wait_hello() {
    hello_timer_.expires_after(timings_.hello);
    hello_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->hello_done_) return;
      self->hello_done_ = true;
      self->no_hello();
    });
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->hello_done_) return;
      self->hello_done_ = true;
      self->hello_timer_.cancel();
      if (ec || !self->ws_.got_text()) return self->no_hello();
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->on_hello(text);
    });
  }

  void no_hello() {
    ZV_INFO(kLogTarget, "[Remote] {} : pas de hello valide, fermeture", s_.peer);
    send(Kind::Close);
  }

  void on_hello(const std::string& text) {
    auto hello = read_hello(text);
    if (!hello) return no_hello();
    if (hello->v != 1) {
      ZV_INFO(kLogTarget, "[Remote] {} : protocole {} au lieu de {}", s_.peer, hello->v, 1);
      send(Kind::Text, version_error_message(hello->v));
      send(Kind::Close);
      return;
    }
    s_.queue = std::make_shared<RemoteQueue>();
    auto out = register_tablet_session(*state_, s_, *hello);
    if (!out) return send(Kind::Close);
    for (auto& m : *out) send(Kind::Text, std::move(m));
    s_.queue->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock()) asio::post(self->ws_.get_executor(), [self] { self->drain_queue(); });
    });
    drain_queue();
    last_frame_ = Clock::now();
    on_tick();
    read();
  }

  void send(Kind kind, std::string text = {}) { writer_.send(kind, std::move(text)); }

  bool written(Kind kind, beast::error_code ec) {
    if (ended_) return false;
    if (ec || kind == Kind::Close) {
      end();
      return false;
    }
    return true;
  }

  void drain_queue() {
    if (ended_ || !s_.queue) return;
    while (auto m = s_.queue->try_pop()) {
      if (m->close) {
        send(Kind::Close);
        return;
      }
      send(Kind::Text, std::move(m->text));
    }
  }

  void on_tick() {
    if (ended_) return;
    if (Clock::now() - last_frame_ > timings_.idle) {
      ZV_INFO(kLogTarget, "[Remote] {} inactif, connexion considérée morte", s_.display_name);
      return end();
    }
    send(Kind::Ping);
    tick_.expires_after(timings_.ping);
    tick_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->on_tick();
    });
  }

  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->ended_) return;
      if (ec) return self->end();
      self->last_frame_ = Clock::now();
      if (self->ws_.got_text()) {
        const std::string text = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.consume(self->buffer_.size());
        handle_tablet_text(*self->state_, self->s_, text);
      } else {
        self->buffer_.consume(self->buffer_.size());
      }
      self->read();
    });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    writer_.stop();
    tick_.cancel();
    hello_timer_.cancel();
    end_tablet_session(*state_, s_);
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  std::shared_ptr<RemoteViewerState> state_;
  SessionTimings timings_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer tick_, hello_timer_;
  ws_server::WsWriter writer_;
  beast::flat_buffer buffer_;
  TabletSession s_;
  bool ended_ = false, hello_done_ = false;
  Clock::time_point last_frame_ = Clock::now();
};

void open_tablet_session(const std::shared_ptr<RemoteViewerState>& state, std::shared_ptr<IncomingRequest> req,
                         std::optional<std::string> header, std::optional<std::string> t) {
  const auto& head = req->head();
  if (!websocket::is_upgrade(head)) {
    write_answer(req, {400, "text/plain; charset=utf-8", "", "Connection header did not include 'upgrade'"});
    return;
  }
  const std::string token = remote_request_token(header, t);
  bool known = false;
  {
    auto g = state->write();
    known = check_remote_token(*g, token).has_value();
  }
  if (!known) {
    ZV_INFO(kLogTarget, "[Remote] Connexion refusée depuis {} : jeton inconnu ou expiré", req->peer_ip);
    write_answer(req, {401, "text/plain; charset=utf-8", "", kNotPaired});
    return;
  }
  TabletSession s;
  s.token = token;
  s.peer = req->peer_ip;
  auto session = std::make_shared<TabletWsSession>(state, std::move(req->stream), std::move(s));
  session->accept(head);
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 1;
  while (i <= path.size()) {
    const auto slash = path.find('/', i);
    out.emplace_back(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

}  // namespace

ws_server::TabletRoutes remote_router(std::shared_ptr<RemoteViewerState> state) {
  RemoteRouteState routes;
  routes.inner = state;
  routes.on_blocking_pool = true;
  auto shared = std::make_shared<RemoteRouteState>(std::move(routes));
  ws_server::TabletRoutes r;
  r.handle = [shared](std::shared_ptr<IncomingRequest>& req) -> bool {
    const auto& head = req->head();
    const std::string_view target(head.target().data(), head.target().size());
    const auto q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    auto parts = split_path(path);
    if (parts.size() < 2 || parts[0] != "remote") return false;
    const std::string& kind = parts[1];
    const bool shape = (kind == "ws" && parts.size() == 2) || ((kind == "photo" || kind == "thumb") && parts.size() == 3) ||
                       (kind == "outbox" && parts.size() == 4);
    if (!shape) return false;
    for (std::size_t i = 2; i < parts.size(); ++i)
      if (parts[i].empty()) return false;
    auto request = req;
    if (head.method() != http::verb::get) {
      write_answer(request, {405, "", "", ""});
      return true;
    }
    std::vector<std::string> params;
    for (std::size_t i = 2; i < parts.size(); ++i) {
      auto p = percent_decode(parts[i], false);
      if (!p) {
        write_answer(request, {400, "text/plain; charset=utf-8", "", "Invalid URL: Cannot parse path"});
        return true;
      }
      params.push_back(std::move(*p));
    }
    RemoteRequest rr{token_header(head), query};
    if (kind == "ws") {
      auto parsed = parse_query(query);
      if (!parsed) {
        write_answer(request, {400, "text/plain; charset=utf-8", "", "Failed to deserialize query string"});
        return true;
      }
      std::optional<std::string> t;
      for (const auto& [k, v] : *parsed)
        if (k == "t") t = v;
      open_tablet_session(shared->inner, request, rr.token_header, t);
      return true;
    }
    // Refusals and cache hits are answered here: only renders and file reads go to the pool.
    std::optional<RemoteHttpAnswer> now;
    if (kind == "photo") now = remote_photo_at_once(*shared, params[0], rr);
    else if (kind == "thumb") now = remote_thumb_at_once(*shared, params[0], rr);
    if (now) {
      write_answer(request, std::move(*now));
      return true;
    }
    host::App app = shared->inner->read()->app_handle;
    auto work = [shared, request, kind, params, rr]() {
      RemoteHttpAnswer a = kind == "photo"   ? serve_remote_photo(*shared, params[0], rr)
                           : kind == "thumb" ? serve_remote_thumb(*shared, params[0], rr)
                                             : serve_outbox_file(*shared, params[0], params[1], rr);
      asio::post(request->stream.get_executor(), [request, a = std::move(a)]() mutable { write_answer(request, std::move(a)); });
    };
    // The photo route waits for the gate and a render: never on the server's own threads.
    if (app)
      app.runtime().spawn_blocking_detached(std::move(work));
    else
      work();
    return true;
  };
  return r;
}

}  // namespace zv::remote
