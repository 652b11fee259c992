#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "server_internal.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/host/paths.h"
#include "zelvio/ingest/ingest_service.h"
#include "zelvio/network/capture_token/capture_token.h"

namespace zv::ws_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Each server thread runs an event loop of its own, and accepted connections are dealt out
// among them: one shared loop would hand every ready socket from thread to thread.
unsigned server_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores / 2, 2u, 8u);
}

long env_ms(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end && *end == '\0' && n > 0 ? n : fallback;
}

constexpr std::uint16_t kDefaultMobilePort = 9001;

std::string bind_setting() {
  const char* v = std::getenv("ZELVIO_MOBILE_SERVER_BIND");
  return v && *v ? std::string(v) : "0.0.0.0:" + std::to_string(kDefaultMobilePort);
}

std::string path_of(const IncomingRequest& req) {
  std::string_view t(req.head().target().data(), req.head().target().size());
  return std::string(t.substr(0, t.find('?')));
}

bool body_pending(const IncomingRequest& req) {
  const auto& p = *req.parser;
  if (p.chunked()) return true;
  auto len = p.content_length();
  return len && *len > 0;
}

// Phone routes: the method each one serves.
const char* phone_route_method(const std::string& path) {
  if (path == "/health" || path == "/status" || path == "/ws") return "GET";
  if (path == "/upload") return "POST";
  return nullptr;
}

void status_handler(ServerContext& ctx, std::shared_ptr<IncomingRequest> req) {
  MobileStatus s;
  {
    auto f = ctx.state->inner.read();
    ZV_DEBUG(kMobileLog, "[MobileServer] GET /status - connected_mobile: {}",
             f->connected_mobile ? "true" : "false");
    if (const auto& m = f->connected_mobile) {
      ZV_DEBUG(kMobileLog, "[MobileServer] Mobile connecté: {} @ {}", m->device_name,
               m->ip_address);
      s = {true, m->device_id, m->device_name, m->model, m->os, m->ip_address, m->connected_at};
    }
  }
  auto a = api_answer(*req, http::status::ok, true, mobile_status_json(s));
  write_answer(req, std::move(a), !body_pending(*req));
}

void route(const std::shared_ptr<ServerContext>& ctx, std::shared_ptr<IncomingRequest> req) {
  const std::string path = path_of(*req);
  const auto& head = req->head();
  if (const char* method = phone_route_method(path)) {
    if (head.method() == http::verb::options &&
        head.find("Access-Control-Request-Method") != head.end()) {
      auto a = phone_answer(*req, http::status::ok, "", nullptr);
      a.set("Access-Control-Allow-Methods", "*");
      a.set("Access-Control-Allow-Headers", "*");
      write_answer(req, std::move(a), !body_pending(*req));
      return;
    }
    auto declared = req->parser->content_length();
    if (declared && *declared > kBodyLimit) {
      write_answer(req,
                   phone_answer(*req, http::status::payload_too_large, "length limit exceeded",
                                "text/plain; charset=utf-8"),
                   false);
      return;
    }
    if (head.method_string() != method) {
      auto a = phone_answer(*req, http::status::method_not_allowed, "", nullptr);
      a.set(http::field::allow, method);
      write_answer(req, std::move(a), !body_pending(*req));
      return;
    }
    if (path == "/health") {
      write_answer(req, api_answer(*req, http::status::ok, true), !body_pending(*req));
    } else if (path == "/status") {
      status_handler(*ctx, req);
    } else if (path == "/ws") {
      serve_phone_ws(ctx, req);
    } else {
      handle_mobile_upload(ctx, req);
    }
    return;
  }
  if (ctx->tablets && ctx->tablets->handle && path.rfind("/remote/", 0) == 0) {
    if (ctx->tablets->handle(req)) return;
  }
  Answer a{http::status::not_found, head.version()};
  write_answer(req, std::move(a), !body_pending(*req));
}

// The head timeout costs no timer change per request: the timer, armed once, moves itself on to
// the latest deadline when it fires early, and ends the connection only while a head is awaited
// past its deadline.
void watch_head(const std::shared_ptr<IncomingRequest>& req) {
  req->head_timer->expires_at(req->head_deadline);
  req->head_timer->async_wait([weak = std::weak_ptr<IncomingRequest>(req)](beast::error_code ec) {
    auto r = weak.lock();
    if (!r) return;
    if (!ec && r->awaiting_head && std::chrono::steady_clock::now() < r->head_deadline)
      return watch_head(r);
    r->head_timer_armed = false;
    if (ec || !r->awaiting_head) return;
    beast::error_code ignored;
    r->stream.socket().close(ignored);
  });
}

}  // namespace

void read_request(std::shared_ptr<ServerContext> ctx, std::shared_ptr<IncomingRequest> req) {
  req->parser = std::make_unique<http::request_parser<http::empty_body>>();
  // The body limit is the routes' own: a declared length is judged after the head is read.
  // (An empty limit is not "no limit" in this Boost: it compares below every length.)
  req->parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  req->stream.expires_never();  // what a route may have left
  req->head_deadline = std::chrono::steady_clock::now() + ctx->timings.head;
  req->awaiting_head = true;
  if (!req->head_timer_armed) {
    if (!req->head_timer) req->head_timer.emplace(req->stream.get_executor());
    req->head_timer_armed = true;
    watch_head(req);
  }
  http::async_read_header(req->stream, req->buffer, *req->parser,
                          [ctx = std::move(ctx), req](beast::error_code ec, std::size_t) {
                            req->awaiting_head = false;
                            if (ec) {
                              beast::error_code ignored;
                              req->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                              return;
                            }
                            route(ctx, req);
                          });
}

namespace {

struct Loops {
  std::vector<std::unique_ptr<asio::io_context>> io;
  std::size_t next = 0;  // the loop of the next connection; touched by the accepting thread only
};

void accept_loop(std::shared_ptr<ServerContext> ctx, std::shared_ptr<tcp::acceptor> acceptor,
                 std::shared_ptr<asio::steady_timer> backoff, std::shared_ptr<Loops> loops) {
  auto& io = *loops->io[loops->next];
  loops->next = (loops->next + 1) % loops->io.size();
  acceptor->async_accept(asio::make_strand(io), [ctx, acceptor, backoff, loops](
                                                    beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // Out of descriptors and the like: try again shortly.
      backoff->expires_after(std::chrono::milliseconds(100));
      backoff->async_wait([ctx, acceptor, backoff, loops](beast::error_code) {
        accept_loop(ctx, acceptor, backoff, loops);
      });
      return;
    }
    beast::error_code pe;
    auto peer = socket.remote_endpoint(pe);
    auto req = std::make_shared<IncomingRequest>(beast::tcp_stream(std::move(socket)));
    req->peer_ip = pe ? std::string() : peer.address().to_string();
    req->keep_alive = [ctx](std::shared_ptr<IncomingRequest> r) {
      read_request(ctx, std::move(r));
    };
    read_request(ctx, req);
    accept_loop(ctx, acceptor, backoff, loops);
  });
}

Result<tcp::endpoint> parse_bind(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("adresse invalide");
  beast::error_code ec;
  auto addr = asio::ip::make_address(text.substr(0, colon), ec);
  if (ec) return fail(ec.message());
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  if (!end || *end || port < 0 || port > 65535) return fail("port invalide");
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

std::uint16_t configured_port() {
  auto endpoint = parse_bind(bind_setting());
  return endpoint ? endpoint->port() : kDefaultMobilePort;
}

Status start_server(host::App app) {
  const std::string bind = bind_setting();
  auto data = host::app_data_dir();
  if (!data) return fail("Impossible d'obtenir le répertoire app_data: " + data.error());
  auto upload_dir = *data / "mobile_uploads";
  std::error_code ec;
  std::filesystem::create_directories(upload_dir, ec);
  if (ec) return fail("Impossible de créer le répertoire d'upload: " + ec.message());
  // What a kill left half-written, under a temporary name that no import reads.
  remove_stale_staged_temporaries(upload_dir);

  auto state = std::make_shared<MobileServerState>();
  state->app_handle = app;
  state->upload_dir = upload_dir;
  app.manage(state);
  // The capture token's hand-over tells the current phone where capture went.
  auto moved = std::make_shared<capture_token::PhoneCaptureMovedState>();
  moved->push_capture_moved =
      [weak = std::weak_ptr<MobileServerState>(state)](const std::string& name) {
        auto s = weak.lock();
        if (!s) return;
        auto f = s->inner.read();
        if (!f->push_sender) return;
        ZV_INFO(kMobileLog, "[MobileServer] capture:moved → mobile (nouveau poste: {})", name);
        (void)push_to_phone(*f, PushFrame{false, ws_capture_moved_message(name)});
      };
  app.manage(moved);
  // A reception by phone switches this server's capture session.
  auto reception = std::make_shared<ingest::PhoneReceptionState>();
  reception->start_capture_session = [weak = std::weak_ptr<MobileServerState>(state)] {
    if (auto s = weak.lock()) spawn_set_mobile_capture_session(s, true);
  };
  reception->release_phone = [weak = std::weak_ptr<MobileServerState>(state)] {
    if (auto s = weak.lock()) spawn_disconnect_phone_from_desktop(s);
  };
  reception->port = [weak = std::weak_ptr<MobileServerState>(state)] {
    const auto s = weak.lock();
    const std::uint16_t bound = s ? s->port.load() : 0;
    return bound ? bound : configured_port();
  };
  app.manage(reception);

  auto ctx = std::make_shared<ServerContext>();
  ctx->state = state;
  ctx->timings = PhoneTimings::from_environment();
  if (auto tablets = app.try_state<TabletRoutes>()) ctx->tablets = *tablets;

  ZV_INFO(kMobileLog, "[MobileServer] Serveur HTTP+WebSocket démarré sur {}", bind);
  auto loops = std::make_shared<Loops>();
  for (unsigned i = 0, n = server_threads(); i < n; ++i)
    loops->io.push_back(std::make_unique<asio::io_context>(1));
  auto& io = *loops->io.front();
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  auto endpoint = parse_bind(bind);
  if (!endpoint) return fail("Impossible de bind sur " + bind + ": " + endpoint.error());
  beast::error_code bec;
  acceptor->open(endpoint->protocol(), bec);
  if (!bec) acceptor->set_option(asio::socket_base::reuse_address(true), bec);
  if (!bec) acceptor->bind(*endpoint, bec);
  if (!bec) acceptor->listen(asio::socket_base::max_listen_connections, bec);
  if (bec) return fail("Impossible de bind sur " + bind + ": " + bec.message());
  state->port = acceptor->local_endpoint(bec).port();

  accept_loop(ctx, acceptor, std::make_shared<asio::steady_timer>(io), loops);
  for (auto& loop : loops->io)
    std::thread([loops, io = loop.get()] {
      // The loops run for the program's life, with or without connections.
      auto hold = asio::make_work_guard(*io);
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // A handler's fault ends only that connection.
          ZV_ERROR(kMobileLog, "[MobileServer] Erreur serveur: {}", e.what());
        }
      }
    }).detach();
  return {};
}

}  // namespace

PhoneTimings PhoneTimings::from_environment() {
  PhoneTimings t;
  t.ping = std::chrono::milliseconds(env_ms("ZELVIO_MOBILE_PING_MS", 15000));
  t.idle = std::chrono::milliseconds(env_ms("ZELVIO_MOBILE_IDLE_MS", 45000));
  t.head = std::chrono::milliseconds(env_ms("ZELVIO_MOBILE_HEAD_MS", 300000));
  return t;
}

Answer phone_answer(const IncomingRequest& req, http::status status, std::string body,
                    const char* content_type) {
  Answer a{status, req.head().version()};
  a.set("Access-Control-Allow-Origin", "*");
  a.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
  if (content_type) a.set(http::field::content_type, content_type);
  a.body() = std::move(body);
  a.prepare_payload();
  return a;
}

Answer api_answer(const IncomingRequest& req, http::status status, bool success,
                  std::optional<ordered_json> data, std::optional<std::string> error) {
  ordered_json j;
  j["success"] = success;
  if (data) j["data"] = std::move(*data);
  if (error) j["error"] = std::move(*error);
  return phone_answer(req, status, dump_compact(j), "application/json");
}

namespace {

// A body left unread is read away before the socket closes: closing on unread bytes would reset
// the connection and the client could lose the answer it was sent.
void drain_then_close(std::shared_ptr<IncomingRequest> req, std::size_t left = 64 * 1024 * 1024) {
  auto chunk = std::make_shared<std::array<char, 65536>>();
  req->stream.expires_after(std::chrono::seconds(10));
  req->stream.async_read_some(asio::buffer(*chunk),
                              [req, chunk, left](beast::error_code ec, std::size_t n) {
                                if (ec || n >= left) return;
                                drain_then_close(req, left - n);
                              });
}

}  // namespace

void write_answer(std::shared_ptr<IncomingRequest> req, Answer answer, bool keep_alive) {
  keep_alive = keep_alive && req->head().keep_alive();
  answer.keep_alive(keep_alive);
  answer.prepare_payload();
  auto a = std::make_shared<Answer>(std::move(answer));
  http::async_write(req->stream, *a, [req, a, keep_alive](beast::error_code ec, std::size_t) {
    if (ec || !keep_alive) {
      beast::error_code ignored;
      req->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      if (!ec) drain_then_close(req);
      return;
    }
    req->keep_alive(req);
  });
}

std::uint16_t mobile_server_port(const host::App& app) {
  if (auto s = app.try_state<MobileServerState>())
    if (const std::uint16_t bound = s->port.load()) return bound;
  return configured_port();
}

void run_mobile_server(host::App app) {
  ZV_INFO(kMobileLog, "[Setup] Démarrage du serveur WebSocket sur le port 9001...");
  if (auto s = start_server(app); !s)
    ZV_ERROR(kMobileLog, "[Setup] Erreur serveur WebSocket: {}", s.error());
}

}  // namespace zv::ws_server
