#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "zelvio/host/builder.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace zv::host;

namespace {

// A client of the bridge that reads line by line, with a time limit on every read.
class Client {
 public:
  explicit Client(const fs::path& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    const auto deadline = steady_clock::now() + seconds(30);
    while (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
           steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  void send(const std::string& line) {
    const std::string out = line + "\n";
    ASSERT_EQ(::write(fd_, out.data(), out.size()), ssize_t(out.size()));
  }
  // Empty when nothing came within the limit.
  std::string line() {
    std::size_t end;
    while ((end = buf_.find('\n')) == std::string::npos) {
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, std::size_t(n));
    }
    std::string l = buf_.substr(0, end);
    buf_.erase(0, end + 1);
    return l;
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Headless, calls are read and run on the main loop. A client that did not read while events
// piled up must still get them, and the answer behind them, while that loop is busy with a
// long command: what the socket could not take at once is written from the bridge's thread.
TEST(BridgeTest, ABacklogAndTheAnswerBehindItGoOutWhileTheMainLoopIsBusy) {
  char tmpl[] = "/tmp/zv_bridge_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;

  std::promise<void> held_p, release_p, emitted_p;
  std::shared_future<void> held = held_p.get_future().share();
  std::shared_future<void> release = release_p.get_future().share();
  std::thread burster;
  Builder b;
  // By reference: the handler is kept by the application, which must not keep itself.
  const App app = b.app();
  b.invoke_handler([&](Call&& call) {
    if (call.name == "ping") {
      call.reply.resolve(zv::json(true));
    } else if (call.name == "hold") {  // on the main loop, until the test lets it go
      held_p.set_value();
      release.wait_for(seconds(30));
      call.reply.resolve(zv::json(true));
    } else if (call.name == "burst") {  // from another thread, once the loop is held
      burster = std::thread([&, reply = call.reply] {
        held.wait();
        const std::string filler(1000, 'x');
        for (int i = 0; i < 2000; ++i)
          (void)app.emit("tick", zv::json{{"i", i}, {"filler", filler}});
        emitted_p.set_value();
        reply.resolve(zv::json("done"));
      });
    } else if (call.name == "quit") {
      call.reply.resolve(zv::json(true));
      app.exit(0);
    } else {
      return false;
    }
    return true;
  });
  RunOptions options;
  options.bridge_path = (dir / "bridge.sock").string();
  options.frontend = FrontendChoice::Headless;
  std::thread loop([&] { (void)b.run(options); });

  {
    Client slow(dir / "bridge.sock"), busy(dir / "bridge.sock");
    slow.send(R"({"id":1,"cmd":"ping","args":{}})");
    ASSERT_EQ(slow.line(), R"({"id":1,"ok":true})");
    busy.send(R"({"id":1,"cmd":"ping","args":{}})");
    ASSERT_EQ(busy.line(), R"({"id":1,"ok":true})");

    slow.send(R"({"id":2,"cmd":"burst","args":{}})");
    // The burst is read before the hold: a client's line is served as it is read.
    std::this_thread::sleep_for(milliseconds(200));
    busy.send(R"({"id":2,"cmd":"hold","args":{}})");
    ASSERT_EQ(held.wait_for(seconds(10)), std::future_status::ready);
    // Read only once all are out: what the socket does not hold waits in the bridge.
    ASSERT_EQ(emitted_p.get_future().wait_for(seconds(30)), std::future_status::ready);

    // Two MB of events, far past what the socket holds: those past the bridge's limit are
    // dropped, the answer never is.
    std::size_t events = 0, event_bytes = 0;
    std::string answer;
    for (std::string l; !(l = slow.line()).empty();) {
      if (l.rfind(R"({"event":"tick")", 0) == 0) {
        ++events;
        event_bytes += l.size();
        continue;
      }
      answer = l;
      break;
    }
    const bool still_held = release.wait_for(seconds(0)) != std::future_status::ready;
    release_p.set_value();
    EXPECT_EQ(answer, R"({"id":2,"ok":"done"})");
    EXPECT_TRUE(still_held);
    // What waited in the bridge came out too: more than it keeps for one client.
    EXPECT_GT(event_bytes, std::size_t(256u << 10)) << events << " events";
    EXPECT_LT(events, 2000u);
    burster.join();

    slow.send(R"({"id":3,"cmd":"quit","args":{}})");
  }
  loop.join();
  fs::remove_all(dir);
}

}  // namespace
