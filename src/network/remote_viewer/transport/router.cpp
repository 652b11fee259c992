// The tablet routes on the port 9001 server's connections: the three downloads, answered in place
// when nothing waits and from the blocking pool otherwise, and the WebSocket session on the
// connection's strand.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/websocket.hpp>

#include "../remote_internal.h"
#include "zelvio/core/log.h"
#include "zelvio/network/remote_viewer/remote_router.h"
#include "zelvio/network/remote_viewer/remote_routes.h"
#include "zelvio/network/remote_viewer/remote_session.h"
#include "zelvio/network/ws_server/ws_writer.h"

namespace zv::remote_viewer {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using ws_server::IncomingRequest;
using Clock = std::chrono::steady_clock;

namespace {

// Messages above this end the session, as a send that has not finished in time does.
constexpr std::size_t kTabletMessageLimit = 1024 * 1024;
// A hello names a device in a few hundred bytes; a longer one is no hello.
constexpr std::size_t kHelloLimit = 16 * 1024;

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

using SpanResponse = http::response<http::span_body<const char>>;

void fill_response(SpanResponse& res, const RemoteHttpAnswer& a, unsigned version, bool keep) {
  res.result(http::status(a.status));
  res.version(version);
  if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
  if (!a.cache_control.empty()) res.set(http::field::cache_control, a.cache_control);
  if (!a.allow.empty()) res.set(http::field::allow, a.allow);
  const auto body = a.body.view();
  res.body() = beast::span<const char>(body.data(), body.size());
  res.keep_alive(keep);
  res.prepare_payload();
}

void end_answer(const std::shared_ptr<IncomingRequest>& req, bool failed, bool keep) {
  if (failed || !keep) {
    beast::error_code ignored;
    req->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    return;
  }
  req->keep_alive(req);
}

// A cached body's answer to an HTTP/1.1 keep-alive request, head and body as they go on the
// wire, in a sealed in-memory file: sendfile lends its pages to the socket where a write would
// allocate socket pages and copy into them, for every answer. Each image holds a descriptor:
// past this many, answers take the ordinary write.
constexpr int kMaxWireImages = 64;
// Larger bodies rarely fit the socket at once, and a sendfile cut short stalls the answer
// (measured on cached photo renders): they take the ordinary write.
constexpr std::size_t kMaxWireBody = 128 * 1024;
std::atomic<int> wire_images{0};

struct WireImage {
  unsigned status = 0;
  std::string content_type, cache_control;
  std::string head;
  int fd = -1;
  std::size_t size = 0;  // head and body
  WireImage() = default;
  WireImage(const WireImage&) = delete;
  WireImage& operator=(const WireImage&) = delete;
  ~WireImage() {
    if (fd >= 0) ::close(fd);
    wire_images.fetch_sub(1, std::memory_order_relaxed);
  }
};

// The head exactly as the serializer of the ordinary write would send it.
std::string head_bytes(SpanResponse& res) {
  http::serializer<false, http::span_body<const char>> sr{res};
  sr.split(true);
  std::string out;
  beast::error_code ec;
  while (!ec && !sr.is_header_done())
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      out += beast::buffers_to_string(buffers);
      sr.consume(beast::buffer_bytes(buffers));
    });
  return ec ? std::string() : out;
}

bool write_all(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
    at += n;
  }
  return true;
}

std::shared_ptr<const WireImage> make_wire_image(const RemoteHttpAnswer& a) {
  SpanResponse res;
  fill_response(res, a, 11, true);
  const std::string head = head_bytes(res);
  if (head.empty()) return nullptr;
  if (wire_images.fetch_add(1, std::memory_order_relaxed) >= kMaxWireImages) {
    wire_images.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto img = std::make_shared<WireImage>();  // counted from here
  img->fd = ::memfd_create("zelvio-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (img->fd < 0) return nullptr;
  const auto body = a.body.view();
  if (!write_all(img->fd, head, 0) || !write_all(img->fd, body, off_t(head.size()))) return nullptr;
  if (::fcntl(img->fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
    return nullptr;
  img->status = a.status;
  img->content_type = a.content_type;
  img->cache_control = a.cache_control;
  img->size = head.size() + body.size();
  img->head = head;
  return img;
}

// The image of a cached answer, made on its first use; null when there is none (a body of its
// own, or no in-memory files on this system).
const WireImage* wire_image(const RemoteHttpAnswer& a) {
  const CachedBody* c = a.body.cached();
  if (!c || a.body.size() > kMaxWireBody) return nullptr;
  std::call_once(c->wire_once, [&] { c->wire = make_wire_image(a); });
  const auto* img = static_cast<const WireImage*>(c->wire.get());
  if (!img || img->status != a.status || img->content_type != a.content_type ||
      img->cache_control != a.cache_control)
    return nullptr;
  return img;
}

struct ImageSend {
  std::shared_ptr<IncomingRequest> req;
  RemoteHttpAnswer answer;  // keeps the cache entry, and so the image, alive
  const WireImage* img = nullptr;
  off_t sent = 0;
};

// sendfile has no MSG_NOSIGNAL: writing to a peer that is gone would raise SIGPIPE, whose default
// ends the process. The threads that send images (the server's) block it once; a signal raised
// for a thread that blocks it stays pending there, and the call reports EPIPE.
bool sigpipe_blocked_here() {
  thread_local const bool blocked = [] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    return ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr) == 0;
  }();
  return blocked;
}

// One sendfile takes what the socket has room for; the rest, if any, leaves by Asio's own write,
// which waits for room without losing a wake-up.
void send_image(std::shared_ptr<ImageSend> s) {
  auto& sock = s->req->stream.socket();
  const WireImage& img = *s->img;
  ssize_t n;
  do n = ::sendfile(sock.native_handle(), img.fd, &s->sent, img.size - std::size_t(s->sent));
  while (n < 0 && errno == EINTR);
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return end_answer(s->req, true, false);
  const std::size_t sent = std::size_t(s->sent);
  if (sent == img.size) return end_answer(s->req, false, true);
  const std::size_t in_head = std::min(sent, img.head.size());
  const auto body = s->answer.body.view();
  const std::array<asio::const_buffer, 2> rest{
      asio::buffer(img.head.data() + in_head, img.head.size() - in_head),
      asio::buffer(body.data() + (sent - in_head), body.size() - (sent - in_head))};
  asio::async_write(sock, rest,
                    [s](beast::error_code ec, std::size_t) { end_answer(s->req, bool(ec), true); });
}

// The head and the body leave in one gathered write, or in one sendfile of a cached answer's
// image; the body is the answer's own bytes or those of a cache, never copied.
void write_answer(std::shared_ptr<IncomingRequest> req, RemoteHttpAnswer a) {
  const unsigned version = req->head().version();
  const bool keep = req->head().keep_alive() && !body_pending(*req);
  if (version == 11 && keep && sigpipe_blocked_here()) {
    if (const WireImage* img = wire_image(a)) {
      // Asio's own reads made the socket non-blocking already; asking again costs a system call.
      beast::error_code ec;
      auto& sock = req->stream.socket();
      if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
      if (!ec) {
        auto s = std::make_shared<ImageSend>();
        s->req = std::move(req);
        s->answer = std::move(a);
        s->img = img;
        return send_image(std::move(s));
      }
    }
  }
  struct Out {
    RemoteHttpAnswer answer;
    SpanResponse res;
  };
  auto out = std::make_shared<Out>();
  out->answer = std::move(a);
  fill_response(out->res, out->answer, version, keep);
  http::async_write(req->stream, out->res, [req, out, keep](beast::error_code ec, std::size_t) {
    end_answer(req, bool(ec), keep);
  });
}

std::optional<std::string> token_header(const http::request<http::empty_body>& head) {
  auto it = head.find("x-zelvio-token");
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

class TabletWsSession : public std::enable_shared_from_this<TabletWsSession> {
 public:
  TabletWsSession(std::shared_ptr<RemoteViewerState> state, beast::tcp_stream stream,
                  TabletSession s)
      : state_(std::move(state)),
        ws_(std::move(stream)),
        tick_(ws_.get_executor()),
        hello_timer_(ws_.get_executor()),
        writer_(
            ws_, [this](Kind kind, unsigned, beast::error_code ec) { return written(kind, ec); },
            timings_.send),
        s_(std::move(s)) {}

  void accept(const http::request<http::empty_body>& head) {
    writer_.attach(weak_from_this());
    ws_.read_message_max(kHelloLimit);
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
    if (!known_role(*hello)) {
      ZV_INFO(kLogTarget, "[Remote] {} : rôle inconnu, fermeture", s_.peer);
      send(Kind::Text, role_error_message());
      send(Kind::Close);
      return;
    }
    ws_.read_message_max(kTabletMessageLimit);
    s_.queue = std::make_shared<RemoteQueue>();
    auto out = register_tablet_session(*state_, s_, *hello);
    if (!out) return send(Kind::Close);
    for (auto& m : *out) send(Kind::Text, std::move(m));
    s_.queue->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock())
        asio::post(self->ws_.get_executor(), [self] { self->drain_queue(); });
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

void open_tablet_session(const std::shared_ptr<RemoteViewerState>& state,
                         std::shared_ptr<IncomingRequest> req, std::optional<std::string> header,
                         std::optional<std::string> t) {
  const auto& head = req->head();
  if (!websocket::is_upgrade(head)) {
    write_answer(
        req, {400, "text/plain; charset=utf-8", "", "Connection header did not include 'upgrade'"});
    return;
  }
  const std::string token = remote_request_token(header, t);
  bool known = false;
  {
    auto g = state->write();
    known = check_remote_token(*g, token).has_value();
  }
  if (!known) {
    ZV_INFO(kLogTarget, "[Remote] Connexion refusée depuis {} : jeton inconnu ou expiré",
            req->peer_ip);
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
    out.emplace_back(
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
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
    const std::string query(q == std::string_view::npos ? std::string_view()
                                                        : target.substr(q + 1));
    auto parts = split_path(path);
    if (parts.size() < 2 || parts[0] != "remote") return false;
    const std::string& kind = parts[1];
    const bool shape = (kind == "ws" && parts.size() == 2) ||
                       ((kind == "photo" || kind == "thumb") && parts.size() == 3) ||
                       (kind == "outbox" && parts.size() == 4);
    if (!shape) return false;
    for (std::size_t i = 2; i < parts.size(); ++i)
      if (parts[i].empty()) return false;
    auto request = req;
    if (head.method() != http::verb::get) {
      write_answer(request, {405, "", "", "", "GET"});
      return true;
    }
    std::vector<std::string> params;
    for (std::size_t i = 2; i < parts.size(); ++i) {
      auto p = percent_decode(parts[i], false);
      if (!p) {
        write_answer(request,
                     {400, "text/plain; charset=utf-8", "", "Invalid URL: Cannot parse path"});
        return true;
      }
      params.push_back(std::move(*p));
    }
    RemoteRequest rr{token_header(head), query};
    if (kind == "ws") {
      auto parsed = parse_query(query);
      if (!parsed) {
        write_answer(request,
                     {400, "text/plain; charset=utf-8", "", "Failed to deserialize query string"});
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
    if (kind == "photo")
      now = remote_photo_at_once(*shared, params[0], rr);
    else if (kind == "thumb")
      now = remote_thumb_at_once(*shared, params[0], rr);
    if (now) {
      write_answer(request, std::move(*now));
      return true;
    }
    host::App app = shared->inner->read()->app_handle;
    auto work = [shared, request, kind, params, rr]() {
      RemoteHttpAnswer a = kind == "photo"   ? serve_remote_photo(*shared, params[0], rr)
                           : kind == "thumb" ? serve_remote_thumb(*shared, params[0], rr)
                                             : serve_outbox_file(*shared, params[0], params[1], rr);
      asio::post(request->stream.get_executor(),
                 [request, a = std::move(a)]() mutable { write_answer(request, std::move(a)); });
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

}  // namespace zv::remote_viewer
