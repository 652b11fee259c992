// The capture token: reading one datagram, and the waits a user feels, on loopback.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "token.h"
#include "zelvio/host/builder.h"

namespace zv::capture_token {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times the token's datagram parser on its own, then acquire, takeover and expiry between two
// in-process peers that exchange UDP datagrams on 127.0.0.1. Every Pair has its own builders,
// states and ports, but the settings folder is shared by the whole process. The three peer
// benchmarks report manual time, so that setup, settling and release stay out of the figure.
// Between steps they poll a peer's state until it has caught up with the other side.
bool smoke() { return std::getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

// The static initializer runs once per process, and Pair calls this first, so ProgramData is set
// before any token state is loaded. The pid in the name keeps concurrent runs apart.
void private_settings_folder() {
  static const auto root = [] {
    auto p =
        std::filesystem::temp_directory_path() / ("zv-bench-token-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p / "zelvio");
    ::setenv("ProgramData", p.c_str(), 1);
    return p;
  }();
  (void)root;
}

// Port 0 asks the kernel for an unused port, and local_endpoint() reads back which one it chose.
// The socket closes on return so that the listener can bind the number itself.
unsigned short free_udp_port() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

struct Pair {
  host::Builder ba, bb;
  TokenStatePtr a, b;
  explicit Pair(CaptureTokenTimings t = {}) {
    private_settings_folder();
    const auto pa = free_udp_port(), pb = free_udp_port();
    a = make(ba, "A", pa, pb, t);
    b = make(bb, "B", pb, pa, t);
  }
  ~Pair() {
    stop_capture_token(*a);
    stop_capture_token(*b);
  }
  static TokenStatePtr make(host::Builder& builder, const char* id, unsigned short port,
                            unsigned short peer, CaptureTokenTimings t) {
    CaptureTokenNetwork n;
    n.bind_address = "127.0.0.1";
    n.port = port;
    n.destinations = "127.0.0.1:" + std::to_string(peer);
    auto s = load_capture_token_state(builder.app(), n, t);
    // The id is replaced before the listener starts, so the peer is already A or B when it handles
    // its first datagram.
    s->data.write()->device_id = id;
    run_capture_token_listener(s);
    capture_token_configure(*s, "bench");
    return s;
  }
};

void wait_until(const std::function<bool()>& cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

void BM_ParseTokenMsg(benchmark::State& state) {
  const std::string datagram =
      R"({"type":"heartbeat","proto":"zelvio-capture-token","v":1,"scope":"3f9a0c","deviceId":)"
      R"("0D0C0B0A-0F0E-B0A0-C0D0-E0F0ABCDEF1A","deviceName":"Salle 2","nonce":)"
      R"("6f1c2b9e-8d7a-4c3b-9a1e-2f4d6b8c0a1e","seq":42,"state":"holder","ttlMs":10000})";
  for (auto _ : state) benchmark::DoNotOptimize(parse_token_msg(datagram));
}
BENCHMARK(BM_ParseTokenMsg);

// Acquire's answer time beyond its fixed wait for rival claims.
void BM_AcquireBeyondItsWait(benchmark::State& state) {
  Pair p;
  for (auto _ : state) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(capture_token_acquire(p.a));
    // Only the excess over the fixed wait is reported: an acquire that takes 1,012 ms with a
    // claim_wait of 1,000 ms counts as 12 ms.
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - t - p.a->timings.claim_wait).count());
    // Without the release, the next iteration would acquire a token that this peer already holds.
    capture_token_release(p.a);
  }
}
BENCHMARK(BM_AcquireBeyondItsWait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A takeover without force, no phone photo pending: the holder drains and hands over.
void BM_TakeoverAnswer(benchmark::State& state) {
  Pair p;
  (void)capture_token_acquire(p.a);
  // B has to know of A's hold before it asks; otherwise the first takeover would not be measured
  // against a live holder.
  wait_until([&] { return holder_is_fresh(*p.b->data.read(), *p.b); });
  TokenStatePtr holder = p.a, asker = p.b;
  for (auto _ : state) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(capture_token_takeover(asker, false));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t).count());
    // The old holder becomes the next asker, so it must first see the new one as fresh. The roles
    // then swap: B asks A, A asks B, and so on, which gives two takeovers each way in four
    // iterations.
    wait_until([&] { return holder_is_fresh(*holder->data.read(), *holder); });
    std::swap(holder, asker);
  }
}
BENCHMARK(BM_TakeoverAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

// From a holder's last heartbeat to the others' status without a holder. Smoke: shortened waits.
void BM_SilentHolderForgotten(benchmark::State& state) {
  CaptureTokenTimings t;
  if (smoke()) {
    // Three heartbeats, at 300, 600 and 900 ms, still fit within the shortened lifetime, so a live
    // holder does not expire between two of them.
    t.holder_ttl = 1000ms;
    t.watch = 200ms;
    t.heartbeat = 300ms;
  }
  for (auto _ : state) {
    Pair p(t);
    std::atomic<bool> forgotten{false};
    p.bb.app().listen("capture-token:state", [&](const json& s) {
      if (s.at("holderName").is_null()) forgotten = true;
    });
    (void)capture_token_acquire(p.a);
    wait_until([&] { return holder_is_fresh(*p.b->data.read(), *p.b); });
    // States without a holder may have been announced before A's claim arrived. Clearing the flag
    // here makes only a later announcement count.
    forgotten = false;
    stop_capture_token(*p.a);  // falls silent
    // The clock starts at the last message B heard, not at the stop: if that was 200 ms earlier,
    // those 200 ms are part of the result. The wait above ensures that known_holder is set.
    const auto last_heard = p.b->data.read()->known_holder->last_seen;
    wait_until([&] { return forgotten.load(); });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - last_heard).count());
  }
  state.counters["ttl_ms"] = double(t.holder_ttl.count());
}
BENCHMARK(BM_SilentHolderForgotten)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace zv::capture_token

BENCHMARK_MAIN();
