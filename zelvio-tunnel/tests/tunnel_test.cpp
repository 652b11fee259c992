#include "zelvio/tunnel/tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "handshake.h"
#include "zelvio/core/json.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/testing/stand_in.h"

namespace zv::tunnel {
namespace {

// The relay stand-in prints a JSON line per upgrade it receives.
class Relay : public zv::testing::StandIn {
 public:
  // The base class is constructed before url, so port() can be used to build the address.
  explicit Relay(std::vector<std::string> args)
      : StandIn(with_script(std::move(args))), url("ws://127.0.0.1:" + std::to_string(port())) {}
  std::string url;

 private:
  // Static because it runs before the base class exists. The interpreter and the script go in
  // front of the mode and its arguments.
  static std::vector<std::string> with_script(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", zv::testing::e2e_script("relay_stand_in.py")});
    return args;
  }
};

// Echoes every byte on 127.0.0.1: the practice server's place behind the relay.
class Echo {
 public:
  // Port 0 lets the system pick a free port, read back with getsockname, so tests running side by
  // side do not collide. Listening starts before the thread does, so a connection made right after
  // construction is queued, not refused.
  Echo() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([c] {
          char buf[65536];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) ::write(c, buf, static_cast<size_t>(n));
          ::close(c);
        }).detach();
      }
    });
  }
  // Shutting the listening socket down wakes the blocked accept, which then fails and lets the
  // thread end; without that the join could wait for ever.
  ~Echo() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

// Succeeds as soon as the system has queued the connection, before the relay has been reached.
// Returns -1 on failure.
int connect_local(const TunnelHandle& h) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = h.local_addr();
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Everything the tunnel gives the local client until it closes (or 10 s pass).
std::string read_all(int s, std::size_t want = SIZE_MAX) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Polls for up to 200 × 25 ms = 5 s. It only detects the first outcome: a tunnel never goes back
// to Idle, so after a second connection it could return the earlier result.
TunnelStatus settled(const TunnelHandle& h) {
  for (int i = 0; i < 200; ++i) {
    auto s = tunnel_status(h);
    if (!std::holds_alternative<Idle>(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return tunnel_status(h);
}

// Leaves handshake_timeout at its default of 20 s.
TunnelParams client_params(const std::string& url, const std::string& receiver = "recv-1") {
  return {url, receiver, "jeton-1", "DEVICE-1", std::nullopt};
}

// A relay's answer can make the library throw out of a handler (a body length it reserves
// whole): the loop that runs every tunnel must log it and go on with the others' work.
TEST(Tunnel, AHandlerThatThrowsEndsOnlyItsOwnWork) {
  log::LogCapture capture;
  boost::asio::io_context ctx;
  int done = 0;
  boost::asio::post(ctx, [] { throw std::bad_alloc(); });
  boost::asio::post(ctx, [&] { ++done; });
  boost::asio::post(ctx, [] { throw std::length_error("trop long"); });
  boost::asio::post(ctx, [&] { ++done; });
  // No work guard is held, so run_io returns once the four handlers have run.
  run_io(ctx);
  EXPECT_EQ(done, 2);
  // The text of bad_alloc depends on the library, so the shared prefix is counted for both
  // exceptions and only the length_error is matched by its own words.
  EXPECT_EQ(capture.count("[Tunnel] opération abandonnée : "), 2) << capture.all();
  EXPECT_EQ(capture.count("trop long"), 1) << capture.all();
}

TEST(Tunnel, RefusalsBecomeCodes) {
  struct Case {
    const char* status;
    const char* body;
    const char* code;
  } cases[] = {
      {"403", R"({"error":"invalid_token"})", "invalid_token"},
      {"502", "<html><body>Bad gateway</body></html>", "http_502"},
      {"409", R"({"error":5})", "http_409"},
  };
  for (const auto& c : cases) {
    Relay relay({"refuse", "0", c.status, c.body});
    auto h = start_tunnel(client_params(relay.url));
    ASSERT_TRUE(h) << h.error();
    EXPECT_TRUE(std::holds_alternative<Idle>(tunnel_status(*h)))
        << "no relay contact before a connection";
    int s = connect_local(*h);
    // The tunnel records its status before closing the local socket, so once this read ends the
    // outcome is already there.
    EXPECT_EQ(read_all(s), "") << "the local connection is closed without a byte";
    ::close(s);
    auto st = settled(*h);
    ASSERT_TRUE(std::holds_alternative<Refused>(st)) << c.body;
    EXPECT_EQ(std::get<Refused>(st).code, c.code);
    EXPECT_EQ(std::get<Refused>(st).status_code, std::stoi(c.status));
  }
}

TEST(Tunnel, SilentRelayTimesOutAndBadHeadersSendNothing) {
  Relay silent({"silent"});
  auto params = client_params(silent.url);
  // Must stay well below the 5 s that settled() waits; with the default of 20 s it would still
  // find Idle.
  params.handshake_timeout = std::chrono::milliseconds(300);
  auto h = start_tunnel(params);
  ASSERT_TRUE(h);
  ::close(connect_local(*h));
  auto st = settled(*h);
  ASSERT_TRUE(std::holds_alternative<Failed>(st));
  EXPECT_EQ(std::get<Failed>(st).message, "délai dépassé");

  // A refusing relay would answer Refused: Failed shows the request never left.
  Relay refusing({"refuse"});
  params = client_params(refusing.url);
  // The line break makes the Authorization value invalid, so the session fails before the relay is
  // contacted.
  params.token = "jeton\navec saut";
  auto bad = start_tunnel(params);
  ASSERT_TRUE(bad);
  ::close(connect_local(*bad));
  st = settled(*bad);
  ASSERT_TRUE(std::holds_alternative<Failed>(st));
  EXPECT_EQ(std::get<Failed>(st).message.rfind("en-tête Authorization invalide : ", 0), 0u)
      << std::get<Failed>(st).message;

  // A relay that refuses the connection itself gave no answer: unreachable, not refused.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound but never put into listening, the socket makes connections to its port fail, and holding
  // it keeps other programs from taking that port meanwhile.
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  params = client_params("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  auto nobody = start_tunnel(params);
  ASSERT_TRUE(nobody);
  ::close(connect_local(*nobody));
  st = settled(*nobody);
  ::close(held);
  ASSERT_TRUE(std::holds_alternative<Failed>(st));
  // The text comes from the system and may vary, so only its presence is checked.
  EXPECT_FALSE(std::get<Failed>(st).message.empty());

  params.relay_url = "ftp://relais";
  params.token = "t";
  auto wrong = start_tunnel(params);
  ::close(connect_local(*wrong));
  st = settled(*wrong);
  ASSERT_TRUE(std::holds_alternative<Failed>(st));
  EXPECT_EQ(std::get<Failed>(st).message.rfind("adresse du relais invalide : ", 0), 0u);
}

TEST(Tunnel, CarriesBytesWithTheCurrentParameters) {
  Echo echo;
  Relay relay({"pump", std::to_string(echo.port)});
  // The trailing slashes must vanish, otherwise the path checked below would start with
  // "////client". The receiver holds "&" and a space to exercise the encoding.
  auto h = start_tunnel(client_params(relay.url + "///", "a&b c"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->local_addr_text().rfind("127.0.0.1:", 0), 0u);

  int s = connect_local(*h);
  // 300 KiB is more than four 64 KiB pieces, so the payload takes at least five reads and
  // messages. The repeating byte pattern would show most losses or swaps.
  std::string payload(300 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // Written from a second thread because the echo comes back during the write: if nobody read it,
  // the buffers along the way could fill up and block both directions.
  std::thread writer([&] { ::write(s, payload.data(), payload.size()); });
  EXPECT_EQ(read_all(s, payload.size()), payload);
  writer.join();
  json up = relay.next_line();
  EXPECT_EQ(up["path"], "/client?receiver_id=a%26b%20c");
  EXPECT_EQ(up["headers"]["Authorization"], "Bearer jeton-1");
  EXPECT_EQ(up["headers"]["X-Zelvio-Device"], "DEVICE-1");
  EXPECT_TRUE(std::holds_alternative<Open>(tunnel_status(*h)));

  // A new token applies to the next connection; the open one keeps working.
  auto renewed = client_params(relay.url, "a&b c");
  renewed.token = "jeton-2";
  // Changes the shared parameters while `s` is open; its session holds its own copy, which the
  // next exchange on `s` confirms.
  set_tunnel_params(*h, renewed);
  ::write(s, "encore", 6);
  EXPECT_EQ(read_all(s, 6), "encore");
  int s2 = connect_local(*h);
  ::write(s2, "x", 1);
  EXPECT_EQ(read_all(s2, 1), "x");
  EXPECT_EQ(relay.next_line()["headers"]["Authorization"], "Bearer jeton-2");

  // Capturing starts before the sockets are closed, so that neither end-of-session line is missed.
  log::LogCapture capture;
  ::close(s);
  ::close(s2);
  // Waits up to 100 × 20 ms = 2 s for both sessions to log their end.
  for (int i = 0; i < 100 && capture.count("session relais terminée (local_closed)") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(capture.count("[Tunnel] session relais terminée (local_closed)"), 2);
  EXPECT_TRUE(std::holds_alternative<Open>(tunnel_status(*h))) << "a finished session stays Open";

  // Pickup mode: /envoi with its one header.
  auto pickup = start_tunnel({relay.url, "", "", "", std::string("ENV42")});
  int p = connect_local(*pickup);
  ::write(p, "y", 1);
  EXPECT_EQ(read_all(p, 1), "y");
  ::close(p);
  json envoi = relay.next_line();
  EXPECT_EQ(envoi["path"], "/envoi");
  EXPECT_EQ(envoi["headers"]["X-Zelvio-Envoi"], "ENV42");
  EXPECT_FALSE(envoi["headers"].contains("Authorization"));
}

TEST(Tunnel, RelayMessagesEndSessionsAsTheyShould) {
  Echo echo;
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {{"close", "remote_closed"}, {"big", "remote_error"}};
  // "remote_closed" is the reason for a regular Close or end of stream, "remote_error" for any
  // other read failure. In both cases the local client must still see a plain end of stream.
  for (const auto& c : cases) {
    Relay relay({c.mode, std::to_string(echo.port)});
    auto h = start_tunnel(client_params(relay.url));
    log::LogCapture capture;
    int s = connect_local(*h);
    EXPECT_EQ(read_all(s), "") << c.mode << ": the local side reads the end of the stream";
    ::close(s);
    for (int i = 0; i < 100 && capture.count(c.reason) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one line: later failures in the same session must not add a second reason.
    EXPECT_EQ(capture.count(std::string("[Tunnel] session relais terminée (") + c.reason + ")"), 1)
        << c.mode;
  }
  // A Text message from the relay is dropped; the bytes still flow.
  Relay text({"text", std::to_string(echo.port)});
  auto h = start_tunnel(client_params(text.url));
  int s = connect_local(*h);
  ::write(s, "octets", 6);
  EXPECT_EQ(read_all(s, 6), "octets");
  ::close(s);
}

TEST(Tunnel, DroppingTheHandleClosesTheListener) {
  Relay relay({"refuse"});
  sockaddr_in old{};
  {
    auto h = start_tunnel(client_params(relay.url));
    ASSERT_TRUE(h);
    // Copied while the handle exists, since the address goes with it.
    old = h->local_addr();
  }
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // No wait is needed: the handle's destructor returns only after the I/O thread has closed the
  // listener.
  EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&old), sizeof old), 0);
  ::close(s);
  EXPECT_NE(relay_root_certificates_pem().find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

}  // namespace
}  // namespace zv::tunnel
