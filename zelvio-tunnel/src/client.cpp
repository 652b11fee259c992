/*
 * Turns an accepted local connection into a relay session by a chain of coroutines: start_tunnel
 * binds the listener and spawns accept_loop, which spawns tunnel_connect per socket; that checks
 * the parameters, opens the WebSocket with open_relay and, once it is Open, hands over to bridge
 * until one side ends. TunnelState is held through shared_ptr by the handle, the accept loop and
 * the sessions, so a session can outlive its handle. Callers on other threads reach it through two
 * mutexes and an atomic flag. Session objects carry no locks, because a single I/O thread runs all
 * the coroutines.
 */
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "handshake.h"
#include "zelvio/core/log.h"
#include "zelvio/tunnel/tunnel.h"

namespace zv::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {
constexpr const char* kLog = "zelvio_tunnel::client";
}  // namespace

// Calling run() again after an exception needs no restart(): the context was not stopped, so the
// handlers still queued are taken up where the loop left off. A normal return means the context
// was stopped or ran out of work, and ends the loop.
void run_io(asio::io_context& ctx) {
  while (true) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      // A handler threw (a relay's answer that the library cannot hold, say): the operation it
      // carried is gone, its socket closed with it; every other tunnel goes on.
      ZV_ERROR(kLog, "[Tunnel] opération abandonnée : {}", e.what());
    }
  }
}

namespace {

// Largest read from the local socket, and so the largest binary message sent up: 65536 bytes.
constexpr std::size_t kUpPiece = 64 * 1024;
// Largest message accepted from the relay, 1048576 bytes. A longer one makes the read fail, which
// ends the session as "remote_error".
constexpr std::size_t kMaxDown = 1024 * 1024;
constexpr auto kPingEvery = std::chrono::seconds(25);

// One I/O thread for every tunnel of the process, started on first use and joined at exit
// (so that its per-thread library state goes with it).
struct IoThread {
  // Member order matters: the thread enters run_io as soon as it is constructed, so the context
  // and the guard must exist before it. The guard keeps run() from returning while no tunnel has
  // work pending.
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  std::thread thread{[this] { run_io(ctx); }};
  ~IoThread() {
    guard.reset();
    // Dropping the guard alone would make the join wait until the open sessions had finished;
    // stop() makes run() return with their operations still pending.
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

asio::io_context& io() {
  // The library's own clean-up at exit must come after the join: it is registered first.
  static const bool ssl_ready = OPENSSL_init_ssl(0, nullptr) == 1;
  (void)ssl_ready;
  static IoThread t;
  return t.ctx;
}

struct RelayUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string base_path;  // without trailing "/"
};

Result<RelayUrl> parse_relay_url(const std::string& url) {
  RelayUrl u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = std::string_view(url).substr(6);
  } else if (url.starts_with("ws://")) {
    rest = std::string_view(url).substr(5);
  } else {
    return fail("schéma non pris en charge");
  }
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == rest.npos ? std::string_view() : rest.substr(slash);
  // User information would otherwise end up in the host or port text, so an address holding "@" is
  // refused outright.
  if (authority.find('@') != authority.npos) return fail("identifiants dans l'adresse");
  if (!path.empty() && path.front() != '/') return fail("chemin invalide");
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == authority.npos) return fail("hôte IPv6 mal fermé");
    // Brackets are dropped from the stored host: "[::1]:9000" gives host "::1" and port "9000".
    // They are handled before the search for the last colon, which would cut a bracketed address
    // in the wrong place.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("port invalide");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != authority.npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("hôte vide");
  if (!port.empty()) {
    // Digits and length are tested before the conversion, so std::stoul sees at most 99999 and
    // cannot throw; 65535 passes and 65536 fails. An empty port, as in "relais:", skips this and
    // takes the scheme's default.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != port.npos ||
        std::stoul(std::string(port)) > 65535)
      return fail("port invalide");
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.base_path = std::string(path);
  return u;
}

bool valid_header_name(std::string_view n) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  if (n.empty()) return false;
  for (unsigned char c : n)
    if (!std::isalnum(c) && kSpecials.find(static_cast<char>(c)) == kSpecials.npos) return false;
  return true;
}

// Runs before anything is sent. A line break inside a token or identifier would end the header
// line early and turn the rest into another header, so control characters are refused, tab
// excepted. Bytes from 0x80 up pass. The message names the header but not its value, which keeps a
// token out of the logs.
Status check_header(const std::string& name, const std::string& value) {
  if (!valid_header_name(name)) return fail("en-tête " + name + " invalide : nom invalide");
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F)
      return fail("en-tête " + name + " invalide : caractère de contrôle dans la valeur");
  return {};
}

// RFC 3986 unreserved characters stay; everything else is percent-encoded.
std::string encode_query_value(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High four bits first, then the low four: "&" is 0x26, so kHex[2] and kHex[6] give "%26".
      // Text in UTF-8 is encoded byte by byte, "é" becoming "%C3%A9".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string relay_refusal_code(std::string_view body, unsigned status) {
  // With exceptions turned off, a body that is not JSON comes back as a discarded value instead of
  // throwing, so a proxy's HTML page with status 502 yields "http_502". An "error" that is not a
  // string, such as {"error":5}, takes the same fallback.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "http_" + std::to_string(status);
}

// The order of the tests decides the result. The deadline comes first because it closes the
// socket, and the error that this causes would hide the real reason. An error along with a status
// such as 403 is a refusal, even if the body could not be read to its end. An error with status 0
// (no answer) or 101 (a faulty upgrade) is a failure.
TunnelStatus handshake_outcome(bool timed_out, const beast::error_code& ec,
                               const ws::response_type& res) {
  if (timed_out) return Failed{"délai dépassé"};
  if (ec == ws::error::upgrade_declined || (ec && res.result_int() != 0 && res.result_int() != 101))
    return Refused{relay_refusal_code(res.body(), res.result_int()),
                   static_cast<std::uint16_t>(res.result_int())};
  if (ec) return Failed{ec.message()};
  return Open{};
}

std::string relay_root_certificates_pem() {
  static const char* const kRoots =
#include "relay_roots.inc"
      ;
  return kRoots;
}

// The relay's TLS settings, anew for every session: TLS 1.2 or 1.3 against the built-in roots.
static Result<std::shared_ptr<asio::ssl::context>> relay_tls_config() {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* raw = ctx->native_handle();
    if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION) != 1)
      return fail("configuration TLS du relais : versions TLS refusées");
    // Borrowed from the context, which goes on owning it, so it is not freed here.
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    // Static because the BIO below reads this memory without copying it; the text is built once
    // and shared by later sessions.
    static const std::string pem = relay_root_certificates_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      // The store takes a reference of its own to a certificate it accepts, so the one returned by
      // the PEM reader must be released here whether or not the add succeeded.
      X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();  // repeated roots leave entries that would outlive the session
    if (added == 0) return fail("configuration TLS du relais : aucune autorité racine");
    // A client context does not check the peer by default: without this the handshake would accept
    // a certificate that chains to none of the roots just loaded. The host name is checked
    // separately, through SSL_set1_host in tunnel_connect.
    ctx->set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("configuration TLS du relais : ") + e.what());
  }
}

// Shared by the handle, the accept loop and the sessions. The caller's threads and the I/O thread
// both use params and status, each under its own lock; stop is atomic because it is set from the
// caller's thread. Once accept_loop is spawned, the acceptor is to be used on the I/O thread only.
struct TunnelState {
  std::mutex params_lock;
  TunnelParams params;
  std::mutex status_lock;
  TunnelStatus status = Idle{};
  std::atomic<bool> stop{false};
  std::shared_ptr<tcp::acceptor> acceptor;

  // Returns a copy, so a session works on a consistent set of values and holds no lock while it
  // waits on the network.
  TunnelParams current_params() {
    std::lock_guard<std::mutex> g(params_lock);
    return params;
  }
  void set_status(TunnelStatus s) {
    std::lock_guard<std::mutex> g(status_lock);
    status = std::move(s);
  }
};

namespace {

// The two directions of one session share this; the first to end decides the reason and
// wakes the session.
struct BridgeEnd {
  // An expiry at the end of time makes the timer a plain signal: its wait completes only when
  // finish() cancels it.
  explicit BridgeEnd(asio::any_io_executor ex) : wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer wake;
  std::string reason;
  // A non-empty reason doubles as the "session is over" flag that the coroutines test after their
  // waits. Later calls change nothing, so the errors caused by tearing the session down cannot
  // replace the first reason.
  void finish(const char* r) {
    if (!reason.empty()) return;
    reason = r;
    wake.cancel();
  }
};

template <class Ws>
awaitable<void> local_to_relay(std::shared_ptr<Ws> w, std::shared_ptr<tcp::socket> local,
                               std::shared_ptr<BridgeEnd> end) {
  std::vector<unsigned char> buf(kUpPiece);
  for (;;) {
    beast::error_code ec;
    const std::size_t n =
        co_await local->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    // Tested before the error: once the session is over, bridge closes the socket and this read
    // fails for that reason alone.
    if (!end->reason.empty()) co_return;
    if (ec) {
      const char* why = ec == asio::error::eof ? "local_closed" : "local_error";
      // Started without being awaited, so that finish() can wake bridge at once; the 50 ms pause
      // there gives the Close frame time to leave.
      w->async_close(ws::close_reason{}, [](beast::error_code) {});
      end->finish(why);
      co_return;
    }
    co_await w->async_write(asio::buffer(buf.data(), n), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      end->finish("remote_error");
      co_return;
    }
  }
}

template <class Ws>
awaitable<void> keep_alive(std::shared_ptr<Ws> w, std::shared_ptr<BridgeEnd> end) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    t.expires_after(kPingEvery);
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
    if (!end->reason.empty()) co_return;
    const ws::ping_data empty;
    co_await w->async_ping(empty, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      end->finish("remote_error");
      co_return;
    }
  }
}

template <class Ws>
awaitable<void> relay_to_local(std::shared_ptr<Ws> w, std::shared_ptr<tcp::socket> local,
                               std::shared_ptr<BridgeEnd> end) {
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    co_await w->async_read(buf, asio::redirect_error(use_awaitable, ec));
    if (!end->reason.empty()) co_return;
    if (ec) {
      beast::error_code ignored;
      // Closing only the sending direction lets the local client read the bytes already delivered
      // and then a regular end of stream.
      local->shutdown(tcp::socket::shutdown_send, ignored);
      end->finish(ec == ws::error::closed || ec == asio::error::eof ? "remote_closed"
                                                                    : "remote_error");
      co_return;
    }
    if (w->got_text()) {  // the relay's text messages carry nothing for us
      buf.consume(buf.size());
      continue;
    }
    const std::size_t size = buf.size();
    // An empty message writes zero bytes without an error, which is why zero counts as a failure
    // only when there was something to write.
    std::size_t written =
        co_await asio::async_write(*local, buf.data(), asio::redirect_error(use_awaitable, ec));
    buf.consume(size);
    if (ec || (size > 0 && written == 0)) {
      end->finish("local_error");
      co_return;
    }
  }
}

template <class Ws>
awaitable<void> bridge(std::shared_ptr<Ws> w, std::shared_ptr<tcp::socket> local) {
  auto ex = co_await asio::this_coro::executor;
  auto end = std::make_shared<BridgeEnd>(ex);
  asio::co_spawn(ex, local_to_relay(w, local, end), asio::detached);
  asio::co_spawn(ex, relay_to_local(w, local, end), asio::detached);
  asio::co_spawn(ex, keep_alive(w, end), asio::detached);
  beast::error_code ec;
  // Cancelling a timer wakes only a wait that is already pending. There is no suspension between
  // the spawns above and this line, so on the single I/O thread no read can complete and call
  // finish() too early.
  co_await end->wake.async_wait(asio::redirect_error(use_awaitable, ec));
  ZV_DEBUG(kLog, "[Tunnel] session relais terminée ({})", end->reason);
  // Let a Close just queued reach the relay before the connection goes.
  asio::steady_timer grace(ex);
  grace.expires_after(std::chrono::milliseconds(50));
  co_await grace.async_wait(asio::redirect_error(use_awaitable, ec));
  beast::get_lowest_layer(*w).close(ec);
  local->close(ec);
}

struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Chooses the path and headers by mode: with an envoi_id the request carries that one header and
// no token; otherwise the receiver goes into the query, percent-encoded, and the token and device
// into headers. Any header that fails check_header fails the whole session before a connection is
// made.
Result<Target> session_target(const TunnelParams& p, const RelayUrl& u) {
  Target t;
  if (p.envoi_id) {
    t.path = u.base_path + "/envoi";
    t.headers = {{"X-Zelvio-Envoi", *p.envoi_id}};
  } else {
    t.path = u.base_path + "/client?receiver_id=" + encode_query_value(p.receiver_id);
    t.headers = {{"Authorization", "Bearer " + p.token}, {"X-Zelvio-Device", p.device_id}};
  }
  for (const auto& [k, v] : t.headers) ZV_TRY_VOID(check_header(k, v));
  return t;
}

// Opens the WebSocket on `w` (its lowest layer a fresh socket) and classifies the outcome.
template <class Ws, class Tls>
awaitable<TunnelStatus> open_relay(Ws& w, const RelayUrl& u, const Target& t,
                                   std::chrono::milliseconds deadline, Tls tls_step) {
  // One timer covers resolution, connection, TLS and upgrade together. On expiry it cancels the
  // resolver and closes the socket, so whichever step is pending completes with an error and the
  // code falls through to the end. Each step runs only if the previous one left `ec` clear.
  auto ex = co_await asio::this_coro::executor;
  struct Watch {
    bool done = false;
    bool timed_out = false;
  };
  auto watch = std::make_shared<Watch>();
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(deadline);
  auto& sock = beast::get_lowest_layer(w);
  // Runs on the same thread as this coroutine: while `done` is false its frame is alive.
  timer.async_wait([&resolver, &sock, watch](beast::error_code ec) {
    if (ec || watch->done) return;
    watch->timed_out = true;
    resolver.cancel();
    beast::error_code ignored;
    sock.close(ignored);
  });
  beast::error_code ec;
  ws::response_type res;
  res.result(0u);  // stays 0 unless the relay answers (a new response reads 200)
  auto results =
      co_await resolver.async_resolve(u.host, u.port, asio::redirect_error(use_awaitable, ec));
  if (!ec) co_await asio::async_connect(sock, results, asio::redirect_error(use_awaitable, ec));
  if (!ec) {
    sock.set_option(tcp::no_delay(true), ec);
    // Failing to set no_delay costs only latency, so its error is dropped rather than ending the
    // session.
    ec = {};
    ec = co_await tls_step();
  }
  if (!ec) {
    // The headers are copied into the decorator, which the stream keeps and calls when it builds
    // the upgrade request.
    w.set_option(ws::stream_base::decorator([hdrs = t.headers](ws::request_type& req) {
      for (const auto& [k, v] : hdrs) req.set(k, v);
    }));
    w.read_message_max(kMaxDown);
    w.write_buffer_bytes(128 * 1024);
    w.binary(true);
    // GCC 12 mishandles temporaries inside co_await expressions: only named values there.
    const std::string host = u.host + ":" + u.port;
    const std::string target = t.path.empty() ? std::string("/") : t.path;
    co_await w.async_handshake(res, host, target, asio::redirect_error(use_awaitable, ec));
  }
  // Cancelling does not recall a timer handler that is already queued. The flag makes such a
  // handler return before it touches `resolver` and `sock`, which may be gone by then.
  watch->done = true;
  timer.cancel();
  co_return handshake_outcome(watch->timed_out, ec, res);
}

void log_outcome(const TunnelStatus& s) {
  if (const auto* r = std::get_if<Refused>(&s))
    ZV_WARN(kLog, "[Tunnel] {}",
            "refus du relais (" + std::to_string(r->status_code) + ") : " + r->code);
  else if (const auto* f = std::get_if<Failed>(&s))
    ZV_WARN(kLog, "[Tunnel] relais injoignable : {}", f->message);
}

// Carries one local connection from acceptance to close. The parameters are copied once at the
// start, so a later set_tunnel_params does not affect this session. Bytes the client sends early
// wait in the socket until bridge reads them. Each failing path records its status before it
// closes the local socket, so a client that sees the close can already read the outcome.
awaitable<void> tunnel_connect(std::shared_ptr<TunnelState> state, tcp::socket local_sock) {
  auto local = std::make_shared<tcp::socket>(std::move(local_sock));
  beast::error_code ignored;
  local->set_option(tcp::no_delay(true), ignored);
  const TunnelParams p = state->current_params();
  auto ex = co_await asio::this_coro::executor;

  // The status is shared by the whole tunnel: with several connections at once, the attempt
  // concluded last is the one reported. It is not reset when a session ends.
  auto conclude = [&](TunnelStatus s) {
    log_outcome(s);
    state->set_status(s);
    return s;
  };
  auto u = parse_relay_url(trim_slashes(p.relay_url));
  if (!u) {
    conclude(Failed{"adresse du relais invalide : " + u.error()});
    local->close(ignored);
    co_return;
  }
  auto t = session_target(p, *u);
  if (!t) {
    conclude(Failed{t.error()});
    local->close(ignored);
    co_return;
  }
  auto tls = relay_tls_config();
  if (!tls) {
    conclude(Failed{tls.error()});
    local->close(ignored);
    co_return;
  }
  if (u->tls) {
    using Stream = ws::stream<beast::ssl_stream<tcp::socket>>;
    auto w = std::make_shared<Stream>(ex, **tls);
    auto* ssl = w->next_layer().native_handle();
    // Both names must be set before the handshake: the first tells the server which certificate to
    // present, the second makes verification compare that certificate with the host.
    SSL_set_tlsext_host_name(ssl, u->host.c_str());
    SSL_set1_host(ssl, u->host.c_str());
    // The closure holds `w`, and it must outlive the coroutine it starts, since a coroutine lambda
    // reads its captures from the closure; open_relay keeps its own copy as a parameter for that
    // time.
    auto step = [w]() -> awaitable<beast::error_code> {
      beast::error_code ec;
      co_await w->next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(use_awaitable, ec));
      co_return ec;
    };
    TunnelStatus s = co_await open_relay(*w, *u, *t, p.handshake_timeout, step);
    conclude(s);
    if (std::holds_alternative<Open>(s))
      co_await bridge(w, local);
    else
      local->close(ignored);
  } else {
    using Stream = ws::stream<tcp::socket>;
    auto w = std::make_shared<Stream>(ex);
    auto step = []() -> awaitable<beast::error_code> { co_return beast::error_code{}; };
    TunnelStatus s = co_await open_relay(*w, *u, *t, p.handshake_timeout, step);
    conclude(s);
    if (std::holds_alternative<Open>(s))
      co_await bridge(w, local);
    else
      local->close(ignored);
  }
}

// Each connection gets a detached coroutine, so a slow handshake does not delay the next accept.
awaitable<void> accept_loop(std::shared_ptr<TunnelState> state,
                            std::shared_ptr<tcp::acceptor> acc) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    beast::error_code ec;
    tcp::socket s = co_await acc->async_accept(asio::redirect_error(use_awaitable, ec));
    // Tested before the error, because stop_tunnel closes the acceptor and the pending accept then
    // fails: this is the normal way out, not something to log and retry.
    if (state->stop.load() || !acc->is_open()) {
      s.close(ec);
      co_return;
    }
    if (ec) {
      ZV_WARN(kLog, "[Tunnel] écoute locale : {}", ec.message());
      // An error that persists, such as running out of file descriptors, would otherwise repeat at
      // once and keep the shared I/O thread busy.
      asio::steady_timer pause(ex);
      pause.expires_after(std::chrono::milliseconds(200));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    asio::co_spawn(ex, tunnel_connect(state, std::move(s)), asio::detached);
  }
}

}  // namespace

TunnelHandle::TunnelHandle(sockaddr_in local, std::shared_ptr<TunnelState> state)
    : local_(local), state_(std::move(state)) {}
TunnelHandle::TunnelHandle(TunnelHandle&& o) noexcept
    : local_(o.local_), state_(std::move(o.state_)) {}
// Stops the tunnel this handle owned before taking over the other. The source is left with a null
// state, which makes its own destructor do nothing.
TunnelHandle& TunnelHandle::operator=(TunnelHandle&& o) noexcept {
  if (this != &o) {
    stop_tunnel(*this);
    local_ = o.local_;
    state_ = std::move(o.state_);
  }
  return *this;
}
TunnelHandle::~TunnelHandle() { stop_tunnel(*this); }

std::string TunnelHandle::local_addr_text() const {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local_.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(local_.sin_port));
}

// Works on the caller's thread; the acceptor passes to the I/O thread with the co_spawn below.
// Port 0 lets the system choose, so the real port is read back after the bind. The first error
// skips the remaining steps and is returned.
Result<TunnelHandle> start_tunnel(TunnelParams params) {
  auto state = std::make_shared<TunnelState>();
  state->params = std::move(params);
  auto acc = std::make_shared<tcp::acceptor>(io());
  beast::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acc->local_endpoint(ec);
  if (ec) return fail(ec.message());
  state->acceptor = acc;
  asio::co_spawn(io(), accept_loop(state, acc), asio::detached);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(bound.port());
  TunnelHandle h(sa, state);
  ZV_INFO(kLog, "[Tunnel] écoute locale ouverte sur {}", h.local_addr_text());
  return h;
}

// Needs a handle that still owns a tunnel: a moved-from one has a null state, which is not tested
// here, nor in set_tunnel_params and tunnel_status.
TunnelParams tunnel_params(const TunnelHandle& h) { return h.state()->current_params(); }

void set_tunnel_params(const TunnelHandle& h, TunnelParams params) {
  std::lock_guard<std::mutex> g(h.state()->params_lock);
  h.state()->params = std::move(params);
}

TunnelStatus tunnel_status(const TunnelHandle& h) {
  std::lock_guard<std::mutex> g(h.state()->status_lock);
  return h.state()->status;
}

// May be called repeatedly and on a moved-from handle. It waits for the I/O thread to close the
// listener, so once it returns the port no longer accepts connections.
void stop_tunnel(TunnelHandle& h) {
  if (!h.state()) return;
  h.state()->stop.store(true);
  // The acceptor belongs to the I/O thread; closing it there ends the pending accept.
  if (io().get_executor().running_in_this_thread()) {
    beast::error_code ec;
    if (h.state()->acceptor) h.state()->acceptor->close(ec);
    return;
  }
  std::promise<void> done;
  auto fut = done.get_future();
  // `done` is captured by reference, which holds because this function does not return before
  // set_value(). The acceptor is captured as a shared pointer.
  asio::post(io(), [acc = h.state()->acceptor, &done] {
    beast::error_code ec;
    if (acc) acc->close(ec);
    done.set_value();
  });
  fut.wait();
}

}  // namespace zv::tunnel
