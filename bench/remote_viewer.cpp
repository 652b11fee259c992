// The tablet side: publishing to eight viewers' queues, the outbox digest of a 200 MB file beside
// sha256sum, the photo render of a 24 MP proxy and a cached photo asked by four tablets at once.
// bench/remote_tablets.py measures the routes and publishing through the real server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "zelvio/host/builder.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/network/remote_viewer/remote_routes.h"

namespace zv::remote_viewer {

using remote_outbox::build_outbox_files;
using remote_outbox::registry_time_text;
namespace {

// Calls the remote viewer's functions in-process, with no server. state() gives a fresh viewer
// state whose blocking work runs inline on the caller's thread; the publish benchmark attaches
// queues to one, and cached_route() keeps another for its four threads. scratch() makes a folder
// per process and directs the XDG variables into it, so it has to run before a state is made. The
// inputs are built ahead of the timed loops.
bool smoke() { return std::getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

const fs::path& scratch() {
  static const fs::path p = [] {
    auto d = fs::temp_directory_path() / ("zv-bench-remote-" + std::to_string(::getpid()));
    fs::create_directories(d / "config");
    fs::create_directories(d / "data");
    ::setenv("XDG_CONFIG_HOME", (d / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    return d;
  }();
  return p;
}

std::shared_ptr<RemoteViewerState> state() {
  scratch();
  RemoteEnvironment env;
  env.now = [] { return std::chrono::system_clock::now(); };
  env.hostname = [] { return Result<std::string>(std::string("poste")); };
  env.run_blocking = [](std::function<void()> w) { w(); };
  return *init_remote_viewer(host::App(), env);
}

void BM_PublishGalleryToEightViewers(benchmark::State& st) {
  auto s = state();
  std::vector<std::shared_ptr<RemoteQueue>> queues;
  for (int i = 0; i < 8; ++i) {
    queues.push_back(std::make_shared<RemoteQueue>());
    s->write()->connections["c" + std::to_string(i)] =
        RemoteConnection{"t", "Tab", "viewer", queues.back()};
  }
  json photos = json::array();
  for (int i = 0; i < 60; ++i)
    photos.push_back({{"id", "photo-" + std::to_string(i)},
                      {"thumb", "/catalogue/thumbs/" + std::to_string(i) + ".jpg"}});
  const json message{{"type", "gallery"}, {"payload", {{"photos", photos}, {"sessionId", "s1"}}}};
  for (auto _ : st) {
    (void)remote_publish(*s, message, std::nullopt);
    // One message was published, so one pop per queue keeps the queues from growing over the run;
    // the eight pops are part of the time.
    for (auto& q : queues) benchmark::DoNotOptimize(q->try_pop());
  }
}
BENCHMARK(BM_PublishGalleryToEightViewers)->Unit(benchmark::kMicrosecond);

const fs::path& big_file() {
  static const fs::path p = [] {
    const auto path = scratch() / "big.jpg";
    std::ofstream f(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The cast keeps the low byte: 7, 138, then 269 - 256 = 13. 131 is odd, so the pattern takes
    // all 256 values before it repeats.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + 7);
    // 200 blocks of 1 MiB, or 8 in a smoke run. The stream closes as the lambda returns, before p
    // can be used.
    for (int i = 0, n = smoke() ? 8 : 200; i < n; ++i)
      f.write(block.data(), std::streamsize(block.size()));
    return path;
  }();
  return p;
}

// Our digest and sha256sum on the same file, turn about; the figures are their medians.
void BM_OutboxDigestBesideSha256sum(benchmark::State& st) {
  const auto& p = big_file();
  const std::string cmd = "sha256sum '" + p.string() + "' > /dev/null";
  std::vector<double> ours, theirs;
  using Clock = std::chrono::steady_clock;
  for (auto _ : st) {
    auto t0 = Clock::now();
    auto files = build_outbox_files({p});
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(files);
    if (std::system(cmd.c_str()) != 0) st.SkipWithError("sha256sum failed");
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double>(t1 - t0).count());
    theirs.push_back(std::chrono::duration<double>(t2 - t1).count());
    // With manual time the library's own figure covers our digest alone. The sha256sum time also
    // includes starting its process.
    st.SetIterationTime(ours.back());
  }
  // Sorts a copy, so the vectors keep their order. Five iterations make v[2] the true middle.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  st.counters["ours_ms"] = median(ours) * 1000;
  st.counters["sha256sum_ms"] = median(theirs) * 1000;
  // Below 1 our digest is the faster: 0.3 s against 0.6 s gives 0.5. The floor keeps the divisor
  // above zero.
  st.counters["ratio"] = median(ours) / std::max(median(theirs), 1e-9);
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(fs::file_size(p)));
}
BENCHMARK(BM_OutboxDigestBesideSha256sum)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_RenderProxy24MP(benchmark::State& st) {
  const std::uint32_t w = smoke() ? 1200 : 6000, h = smoke() ? 800 : 4000;
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  // Grey columns: the three bytes of a pixel share i / 3. At w = 6000, byte 9000 belongs to column
  // 3000 and gets 3000 * 255 / 6000 = 127.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i / 3) % w * 255 / w);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 90);
  const auto path = scratch() / "proxy.jpg";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  for (auto _ : st) {
    auto r = render_remote_source(path, {}, {});
    if (!r) st.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RenderProxy24MP)->Unit(benchmark::kMillisecond)->Iterations(3);

// The four threads share this one state; the first to arrive builds it while the others wait.
RemoteRouteState& cached_route() {
  static RemoteRouteState st = [] {
    RemoteRouteState r;
    r.inner = state();
    RemoteDevice d;
    d.id = "tab";
    d.token = "tok";
    d.status = "active";
    d.created_at = registry_time_text(std::chrono::system_clock::now());
    auto g = r.inner->write();
    g->devices.push_back(d);
    g->current_photo_id = "p1";
    // This id and the device's token must match what BM_CachedPhotoFourTablets asks for, or the
    // benchmark would not time a cached photo.
    g->render_cache.push_back(
        {"p1", 0, std::make_shared<const std::string>(400 * 1024, char(0x42))});
    return r;
  }();
  return st;
}

void BM_CachedPhotoFourTablets(benchmark::State& st) {
  auto& route = cached_route();
  const RemoteRequest req{std::string("tok"), ""};
  for (auto _ : st) benchmark::DoNotOptimize(serve_remote_photo(route, "p1", req));
}
BENCHMARK(BM_CachedPhotoFourTablets)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zv::remote_viewer

// Stands in place of BENCHMARK_MAIN so that the folder can be deleted after the last run. ec keeps
// a failed deletion from throwing.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(zv::remote_viewer::scratch(), ec);
}
