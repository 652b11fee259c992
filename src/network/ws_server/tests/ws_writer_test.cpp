/*
 * Runs WsWriter against a real WebSocket connection over loopback, all on one thread that turns
 * the io_context by hand. Pair sets up both ends, and run_until drives the pending operations
 * until a condition holds. One test compares the exact bytes and the order of the callbacks, the
 * other lets a send run into its time limit.
 */
#include "zelvio/network/ws_server/ws_writer.h"

#include <gtest/gtest.h>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zv::ws_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A server-side WebSocket over loopback whose client completed the handshake.
struct Pair {
  // Declared first so that it is destroyed last: both streams use its executor.
  asio::io_context io;
  std::shared_ptr<WsWriter::Stream> server;
  websocket::stream<beast::tcp_stream> client{io};

  Pair() {
    // Port 0 lets the system pick a free port, which the client then reads from local_endpoint.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // This blocking connect can finish before accept is called, because the listening socket
    // queues the connection.
    client.next_layer().connect(acceptor.local_endpoint());
    server = std::make_shared<WsWriter::Stream>(beast::tcp_stream(acceptor.accept()));
    bool accepted = false;
    // Each handshake waits for the other side, so both are started before the loop turns. The flag
    // is a local captured by reference, which holds because run_until is called before the
    // constructor returns.
    server->async_accept([&](beast::error_code ec) { accepted = !ec; });
    client.async_handshake("127.0.0.1", "/", [](beast::error_code) {});
    run_until([&] { return accepted; });
  }
  template <class F>
  void run_until(F done) {
    // Only an upper bound for a hung test; a passing one leaves as soon as done() is true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped, and run_for would return at once without
      // this restart.
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(done());
  }
};

TEST(WsWriter, FramesGoInOrderAndTheCloseEndsTheWriter) {
  Pair p;
  std::vector<std::pair<WsWriter::Kind, unsigned>> written;
  WsWriter w(*p.server, [&](WsWriter::Kind k, unsigned tag, beast::error_code ec) {
    EXPECT_FALSE(ec) << ec.message();
    written.emplace_back(k, tag);
    if (k != WsWriter::Kind::Close) return true;
    // As a session does once its close is out.
    beast::get_lowest_layer(*p.server).socket().close();
    return false;
  });
  // Must come before the first send: write_next locks a weak owner and writes nothing without one.
  w.attach(p.server);
  // The first send starts writing at once; the following ones wait in the queue until the loop
  // runs the completion handlers.
  w.send(WsWriter::Kind::Text, "one", 1);
  w.send(WsWriter::Kind::Ping);
  w.send(WsWriter::Kind::Text, "two", 2);
  w.send(WsWriter::Kind::Close);
  // Queued behind the close. The callback returns false for the close, the writer stops and clears
  // its queue, so this text never goes out.
  w.send(WsWriter::Kind::Text, "after the close");
  // What reaches the client, byte for byte, until the server is gone.
  std::string got;
  bool ended = false;
  std::array<char, 4096> chunk;
  std::function<void()> read = [&] {
    // Reads the TCP socket below the WebSocket layer, so the frame headers are seen as sent.
    p.client.next_layer().socket().async_read_some(asio::buffer(chunk),
                                                   [&](beast::error_code ec, std::size_t n) {
                                                     // Appended before the error check, so bytes
                                                     // delivered along with an error would still count.
                                                     got.append(chunk.data(), n);
                                                     if (ec) {
                                                       ended = true;
                                                       return;
                                                     }
                                                     read();
                                                   });
  };
  read();
  p.run_until([&] { return ended; });
  // Two text frames of 5 bytes plus a ping and a close of 2 bytes each make 14. The length is
  // given because the literal contains zero bytes.
  EXPECT_EQ(got, std::string("\x81\x03one\x89\x00\x81\x03two\x88\x00", 14));
  using K = WsWriter::Kind;
  EXPECT_EQ(written, (std::vector<std::pair<K, unsigned>>{
                         {K::Text, 1}, {K::Ping, 0}, {K::Text, 2}, {K::Close, 0}}));
}

TEST(WsWriter, APeerThatStopsReadingFailsTheSendAtTheLimit) {
  Pair p;
  std::optional<beast::error_code> failed;
  int sent = 0;
  WsWriter w(
      *p.server,
      [&](WsWriter::Kind, unsigned, beast::error_code ec) {
        if (ec)
          failed = ec;
        else
          ++sent;
        // Returning false on an error makes the writer stop and drop what is still queued.
        return !ec;
      },
      std::chrono::milliseconds(200));
  w.attach(p.server);
  // The client never reads: the socket buffers fill and a send waits until the limit.
  const std::string big(8 * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) w.send(WsWriter::Kind::Text, big);
  // When the limit runs out the writer closes the socket, and the pending write then completes
  // with the error awaited here.
  p.run_until([&] { return failed.has_value(); });
  EXPECT_LT(sent, 3);
}

}  // namespace
}  // namespace zv::ws_server
