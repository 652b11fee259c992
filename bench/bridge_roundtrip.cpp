// One command call through the real headless bridge, as the page's side sees it: a line written
// to the socket, the hop to the event loop, the dispatcher, the body, and the answer line back.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "zelvio/cmd/dispatcher.h"
#include "zelvio/host/builder.h"

namespace {

namespace cmd = zv::cmd;
namespace host = zv::host;

zv::Result<zv::json> trivial_body(cmd::Ctx&) { return zv::json(nullptr); }

const cmd::Dispatcher& dispatcher() {
  static const cmd::Dispatcher d = [] {
    cmd::Registry r;
    r.add("get_ui_settings", cmd::Mode::Sync, &trivial_body);
    r.add("init_gpu", cmd::Mode::Async, &trivial_body);
    return cmd::Dispatcher(r);
  }();
  return d;
}

// An in-process application whose event loop and bridge run on a thread of their own.
class Host {
 public:
  Host() {
    char tmpl[] = "/tmp/zelvio-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir_ = tmpl;
    socket_ = dir_ + "/bridge.sock";
    builder_.invoke_handler([app = builder_.app()](host::Call&& c) {
      return dispatcher().dispatch(app, std::move(c));
    });
    loop_ = std::thread([this] {
      host::RunOptions o;
      o.bridge_path = socket_;
      auto rc = builder_.run(std::move(o));
      if (!rc) std::fprintf(stderr, "host: %s\n", rc.error().c_str());
    });
  }
  ~Host() {
    builder_.app().exit(0);
    loop_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& socket_path() const { return socket_; }

 private:
  std::string dir_, socket_;
  host::Builder builder_;
  std::thread loop_;
};

Host& shared_host() {
  static Host h;
  return h;
}

class Client {
 public:
  explicit Client(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // The bridge listens once the host has built itself.
    for (int i = 0; i < 500; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Sends one request line and gives the next line that is not an event.
  std::string call(const std::string& line) {
    for (std::size_t off = 0; off < line.size();) {
      ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return {};
      off += std::size_t(n);
    }
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (out.rfind("{\"event\"", 0) == 0) continue;
        return out;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buf_.append(chunk, std::size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// A round trip that does not work fails the program, so that a smoke run shows it.
bool g_failed = false;
void fail_run(benchmark::State& state, const std::string& why) {
  g_failed = true;
  state.SkipWithError(why.c_str());
}

void round_trip(benchmark::State& state, const char* command) {
  Client client(shared_host().socket_path());
  if (!client.connected()) return fail_run(state, "bridge socket not reachable");
  const std::string request = std::string("{\"id\":1,\"cmd\":\"") + command + "\",\"args\":{}}\n";
  const std::string expected = "{\"id\":1,\"ok\":null}";
  std::string answer = client.call(request);
  if (answer != expected) return fail_run(state, "unexpected answer: " + answer);
  for (auto _ : state) {
    answer = client.call(request);
    benchmark::DoNotOptimize(answer);
  }
  if (answer != expected) fail_run(state, "unexpected answer: " + answer);
}

void BM_BridgeRoundTripSync(benchmark::State& s) { round_trip(s, "get_ui_settings"); }
// The same through a task of the asynchronous runtime.
void BM_BridgeRoundTripAsync(benchmark::State& s) { round_trip(s, "init_gpu"); }

BENCHMARK(BM_BridgeRoundTripSync)->UseRealTime();
BENCHMARK(BM_BridgeRoundTripAsync)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
