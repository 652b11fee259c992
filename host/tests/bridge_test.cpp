#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    set_timeout(seconds(10));
  }
  void set_timeout(microseconds limit) {
    timeval tv{time_t(limit.count() / 1000000), suseconds_t(limit.count() % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

// A headless program whose commands a test drives: "hold" keeps the main loop until the test
// lets it go, "burst" emits 2 MB of progress events ("tick", one in a hundred followed by a
// "tock" that is no progress) once the loop is held and then answers, "quick" is taken on any
// thread and answered from a task, "ping" and "mark" answer on the main loop.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv_bridge_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // By reference: the handler is kept by the application, which must not keep itself.
    b_.invoke_handler([this](Call&& call) { return handle(std::move(call)); },
                      [](std::string_view name) { return name == "quick"; });
    b_.progress_event("tick");
    RunOptions options;
    options.bridge_path = socket_path().string();
    options.frontend = FrontendChoice::Headless;
    loop_ = std::thread([this, options] { (void)b_.run(options); });
  }
  void TearDown() override {
    {
      Client c(socket_path());
      c.send(R"({"id":1,"cmd":"quit","args":{}})");
      c.line();
    }
    loop_.join();
    for (auto& t : tasks_) t.join();
    fs::remove_all(dir_);
  }
  fs::path socket_path() const { return dir_ / "bridge.sock"; }
  bool held_now() { return held_.wait_for(seconds(0)) == std::future_status::ready; }
  bool released() { return release_.wait_for(seconds(0)) == std::future_status::ready; }

  std::promise<void> held_p_, release_p_, emitted_p_;
  std::shared_future<void> held_ = held_p_.get_future().share();
  std::shared_future<void> release_ = release_p_.get_future().share();

 private:
  bool handle(Call&& call) {
    const App app = b_.app();
    if (call.name == "ping" || call.name == "mark") {
      call.reply.resolve(zv::json(call.name));
    } else if (call.name == "hold") {
      held_p_.set_value();
      release_.wait_for(seconds(30));
      call.reply.resolve(zv::json("hold"));
    } else if (call.name == "burst") {
      task([this, app, reply = call.reply] {
        held_.wait();
        const std::string filler(1000, 'x');
        for (int i = 0; i < 2000; ++i) {
          (void)app.emit("tick", zv::json{{"i", i}, {"filler", filler}});
          if (i % 100 == 99) (void)app.emit("tock", zv::json{{"i", i}, {"filler", filler}});
        }
        emitted_p_.set_value();
        reply.resolve(zv::json("burst"));
      });
    } else if (call.name == "quick") {
      task([reply = call.reply] { reply.resolve(zv::json("quick")); });
    } else if (call.name == "quit") {
      call.reply.resolve(zv::json(true));
      app.exit(0);
    } else {
      return false;
    }
    return true;
  }
  void task(std::function<void()> fn) {
    std::lock_guard l(tasks_m_);
    tasks_.emplace_back(std::move(fn));
  }

  fs::path dir_;
  Builder b_;
  std::thread loop_;
  std::mutex tasks_m_;
  std::vector<std::thread> tasks_;
};

// A client that did not read while events piled up must still get them, and the answer behind
// them, while the main loop is busy with a long command: what the socket could not take at
// once is written from the bridge's thread.
TEST_F(BridgeTest, ABacklogAndTheAnswerBehindItGoOutWhileTheMainLoopIsBusy) {
  Client slow(socket_path()), busy(socket_path());
  slow.send(R"({"id":1,"cmd":"ping","args":{}})");
  ASSERT_EQ(slow.line(), R"({"id":1,"ok":"ping"})");

  slow.send(R"({"id":2,"cmd":"burst","args":{}})");
  std::this_thread::sleep_for(milliseconds(200));
  busy.send(R"({"id":2,"cmd":"hold","args":{}})");
  ASSERT_EQ(held_.wait_for(seconds(10)), std::future_status::ready);
  // Read only once all are out: what the socket does not hold waits in the bridge.
  ASSERT_EQ(emitted_p_.get_future().wait_for(seconds(30)), std::future_status::ready);

  // Two MB of events, far past what the socket holds: past the bridge's limit a progress
  // event replaces the one of its kind waiting before it, the others and the answer are kept.
  std::size_t events = 0, event_bytes = 0;
  std::vector<int> tocks;
  int last_tick = -1;
  std::string answer;
  const auto index = [](const std::string& l) {
    return std::stoi(l.substr(l.rfind("\"i\":") + 4));
  };
  for (std::string l; !(l = slow.line()).empty();) {
    if (l.rfind(R"({"event":"tick")", 0) == 0) {
      ++events;
      event_bytes += l.size();
      last_tick = index(l);
      continue;
    }
    if (l.rfind(R"({"event":"tock")", 0) == 0) {
      tocks.push_back(index(l));
      continue;
    }
    answer = l;
    break;
  }
  const bool still_held = !released();
  release_p_.set_value();
  EXPECT_EQ(answer, R"({"id":2,"ok":"burst"})");
  EXPECT_TRUE(still_held);
  // What waited in the bridge came out too: more than it keeps for one client.
  EXPECT_GT(event_bytes, std::size_t(256u << 10)) << events << " events";
  EXPECT_LT(events, 2000u);
  EXPECT_EQ(last_tick, 1999);  // the latest progress always comes
  std::vector<int> all_tocks;
  for (int i = 99; i < 2000; i += 100) all_tocks.push_back(i);
  EXPECT_EQ(tocks, all_tocks);
}

// A call the handler takes anywhere does not wait for a busy main loop, unless an earlier call
// of the same client does: a client's calls reach the handler in the order it sent them.
TEST_F(BridgeTest, ACallTakenAnywhereSkipsABusyMainLoopButNotItsClientsEarlierCalls) {
  Client holder(socket_path()), page(socket_path());
  page.send(R"({"id":1,"cmd":"ping","args":{}})");
  ASSERT_EQ(page.line(), R"({"id":1,"ok":"ping"})");
  holder.send(R"({"id":1,"cmd":"hold","args":{}})");
  ASSERT_EQ(held_.wait_for(seconds(10)), std::future_status::ready);

  page.send(R"({"id":2,"cmd":"quick","args":{}})");
  EXPECT_EQ(page.line(), R"({"id":2,"ok":"quick"})");
  EXPECT_FALSE(released());

  page.send(R"({"id":3,"cmd":"mark","args":{}})");
  page.send(R"({"id":4,"cmd":"quick","args":{}})");
  page.set_timeout(milliseconds(500));
  EXPECT_EQ(page.line(), "");  // the quick call waits behind the mark
  release_p_.set_value();
  page.set_timeout(seconds(10));
  EXPECT_EQ(page.line(), R"({"id":3,"ok":"mark"})");
  EXPECT_EQ(page.line(), R"({"id":4,"ok":"quick"})");
  EXPECT_EQ(holder.line(), R"({"id":1,"ok":"hold"})");
}

}  // namespace
