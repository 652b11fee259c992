// The preview engine through its message API on whatever Vulkan device the machine has (Mesa's
// software device in CI): region frames from a 2048-px proxy and from a resident 24-MP original
// at 1280 × 720 and 1920 × 1080, with the engine's own X-Render-Ms, and the share of stale
// answers when 50 requests for one pane arrive in one batch. Also one GPU thumbnail of a
// 2048-px proxy with masks and dehaze, and its stages timed one by one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine_internal.h"
#include "zelvio/gpu/model/haze.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/healing/healing.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"
#include "zelvio/local_masks/local_masks.h"
#include "zelvio/preview/thumbnails/gpu_thumbnail.h"

namespace {

using namespace zv::gpu;
using namespace zv::preview;
using namespace zv::preview::engine;
namespace fs = std::filesystem;

// The engine's message handlers are called straight from the benchmark's thread, with no engine
// loop running. engine() builds one Engine on first use: it writes the test JPEGs, sets the source
// and pumps the channel once for the proxy and once for the original. The frame benchmarks then
// build requests with make and hand them over in batches; the thumbnail benchmarks use just its
// proxy file. Each benchmark asks for gpu_context() before engine(), so a machine without a GPU
// skips before a file is written.
bool smoke() { return std::getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

// Tightly packed RGB: a red ramp across, a green ramp down and a blue pattern whose product is cut
// to its low byte. At w = 2048, x = 1024 has red 1024 * 255 / 2048 = 127.
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 3];
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = std::uint8_t(y * 255 / h);
      p[2] = std::uint8_t(((x / 7) ^ (y / 5)) * 13);
    }
  return px;
}

// Aborts on failure, since no benchmark state is at hand to carry an error and the engine cannot
// be set up without the files.
std::string write_jpeg(const fs::path& dir, const char* name, std::uint32_t w, std::uint32_t h) {
  const fs::path path = dir / name;
  auto jpeg = zv::imaging::encode_jpeg(picture(w, h), w, h, 90);
  if (!jpeg || !zv::imaging::write_file_bytes(path, jpeg.value())) std::abort();
  return path.string();
}

// One engine state for the whole program, its proxy resident and, after one zoomed frame, its
// original too.
struct Engine {
  fs::path dir = fs::temp_directory_path() / ("zv-bench-preview-" + std::to_string(::getpid()));
  zv::host::Builder builder;
  Receiver<EngineMessage> rx;
  // Declared after builder and rx and so destroyed before them; it was given the channel's sender
  // and made from builder.app().
  std::unique_ptr<EngineState> state;
  std::uint32_t proxy_w = 2048, proxy_h = 1365;
  std::string proxy_path;
  // Counts up over all frames of the program, so a request never carries a lower number than an
  // earlier one.
  std::uint64_t seq = 0;

  Engine() {
    fs::create_directories(dir);
    if (smoke()) proxy_w = 512, proxy_h = 341;
    proxy_path = write_jpeg(dir, "proxy.jpg", proxy_w, proxy_h);
    const std::string original = smoke() ? write_jpeg(dir, "original.jpg", 1200, 800)
                                         : write_jpeg(dir, "original.jpg", 6000, 4000);
    auto [tx, r] = make_channel<EngineMessage>();
    rx = std::move(r);
    state = std::make_unique<EngineState>(new_engine_state(builder.app(), std::move(tx)));
    ensure_processor(*state);
    auto [reply, answer] = make_channel<zv::Result<SourceInfo>>();
    handle_engine_command(
        *state, SetSourceMsg{std::move(reply), "bench", "photo", proxy_path, original, 1});
    // The proxy's message has to be handled before the zoomed frame is asked for; the second pump
    // then takes the message for the original.
    pump();
    frame(proxy_w / 4.0f, 1280, 720, false);  // zoomed in: asks for the original
    pump();
  }
  ~Engine() { fs::remove_all(dir); }
  // Takes one message off the channel and handles it on this thread. What the state sends to
  // itself waits there until this is called.
  void pump() {
    auto m = rx.recv();
    if (m) handle_engine_command(*state, std::move(*m));
  }
  // Derives sh from the output's shape, so pixels stay square: sw = 2048 at 1280 × 720 gives sh =
  // 1152. The responder keeps the bare pointer out, which must outlive the request; null drops the
  // reply.
  FrameMsg make(float sw, std::uint32_t ow, std::uint32_t oh, bool proxy_tier, PreviewReply* out) {
    FrameMsg f;
    f.pane = "bench";
    f.seq = ++seq;
    f.sw = sw;
    f.sh = sw * float(oh) / float(ow);
    f.ow = ow;
    f.oh = oh;
    f.tier_proxy = proxy_tier;
    f.responder = FrameResponder(
        [out](PreviewReply r) {
          if (out) *out = std::move(r);
        },
        [] {});
    return f;
  }
  // A batch of one has no rival for the pane. The reply lands in a local, so the request must be
  // answered before handle_engine_batch returns.
  PreviewReply frame(float sw, std::uint32_t ow, std::uint32_t oh, bool proxy_tier) {
    PreviewReply out;
    std::vector<EngineMessage> batch;
    batch.push_back(make(sw, ow, oh, proxy_tier, &out));
    handle_engine_batch(*state, std::move(batch));
    return out;
  }
};

Engine& engine() {
  static Engine e;
  return e;
}

std::string header(const PreviewReply& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

void BM_RegionFrame(benchmark::State& st) {
  if (!gpu_context()) return st.SkipWithError("no GPU context");
  Engine& e = engine();
  const bool original = st.range(0) == 1;
  const std::uint32_t ow = std::uint32_t(st.range(1)), oh = std::uint32_t(st.range(2));
  // The whole proxy width fitted to the output, or a zoom where an output pixel covers half a
  // proxy pixel, which the original serves.
  const float sw = original ? float(ow) * 0.5f : float(e.proxy_w);
  double render_ms = 0;
  for (auto _ : st) {
    PreviewReply r = e.frame(sw, ow, oh, !original);
    // A frame from the other tier would be timed under the wrong label, so the answer has to name
    // the expected source.
    if (r.status != 200 || header(r, "X-Source-Kind") != (original ? "original" : "proxy"))
      return st.SkipWithError(("unexpected answer " + std::to_string(r.status)).c_str());
    render_ms += std::stod(header(r, "X-Render-Ms"));
  }
  // kIsRate divides by the elapsed time, which is wall time here because of UseRealTime: 120
  // frames in 2 s report 60. render_ms is a mean, not a median.
  st.counters["fps"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["render_ms"] = render_ms / double(st.iterations());
}
BENCHMARK(BM_RegionFrame)
    ->ArgNames({"original", "w", "h"})
    ->Args({0, 1280, 720})
    ->Args({0, 1920, 1080})
    ->Args({1, 1280, 720})
    ->Args({1, 1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Burst50(benchmark::State& st) {
  if (!gpu_context()) return st.SkipWithError("no GPU context");
  Engine& e = engine();
  std::uint64_t stale = 0, total = 0;
  for (auto _ : st) {
    std::vector<EngineMessage> batch;
    for (int i = 0; i < 50; ++i)
      batch.push_back(e.make(float(e.proxy_w), 1280, 720, true, nullptr));
    // frames_stale runs on over the life of the shared engine, so this batch's part is the
    // difference. If 49 of the 50 are stale, the share is 0.98.
    const std::uint64_t before = e.state->frames_stale;
    handle_engine_batch(*e.state, std::move(batch));
    stale += e.state->frames_stale - before;
    total += 50;
  }
  st.counters["stale_share"] = double(stale) / double(total);
}
BENCHMARK(BM_Burst50)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- one GPU thumbnail of a 2048-px proxy with two masks and dehaze

zv::gpu::LocalMask brush(float x) {
  zv::gpu::LocalMask m;
  zv::gpu::BrushStroke s;
  s.r = 0.08f;
  s.hardness = 0.5f;
  // 40 points on a slanted line, each 0.005 further in x and 0.01 in y: brush(0.2f) runs from
  // (0.2, 0.3) to (0.395, 0.69).
  for (int i = 0; i < 40; ++i)
    s.pts.insert(s.pts.end(), {x + 0.005f * float(i), 0.3f + 0.01f * float(i)});
  m.strokes.push_back(s);
  m.adjustments.exposure = 0.4f;
  m.adjustments.dehaze = 20;
  return m;
}

FrontendAdjustments thumbnail_edit() {
  FrontendAdjustments a;
  a.exposure = 0.3f;
  a.contrast = 10;
  a.dehaze = 25;
  a.masks = {brush(0.2f), brush(0.6f)};
  return a;
}

void BM_GpuThumbnail(benchmark::State& st) {
  if (!gpu_context()) return st.SkipWithError("no GPU context");
  Engine& e = engine();
  // Kept outside the loop so that whatever the renderer stores in it carries over between
  // iterations.
  GpuState gpu;
  const auto edit = thumbnail_edit();
  for (auto _ : st) {
    auto jpeg = generate_gpu_thumbnail(e.proxy_path, edit, std::nullopt, gpu, 0, 400, false, false);
    if (!jpeg) return st.SkipWithError(jpeg.error().c_str());
  }
}
BENCHMARK(BM_GpuThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime();

// The renderer's stages on their own, at the sizes it uses them.
void BM_GpuThumbnailStage(benchmark::State& st) {
  if (!gpu_context()) return st.SkipWithError("no GPU context");
  Engine& e = engine();
  auto decoded = zv::healing::load_source_image(e.proxy_path);
  if (!decoded) return st.SkipWithError(decoded.error().c_str());
  const zv::imaging::RgbaImage img = decoded.value();
  const auto edit = thumbnail_edit();
  const int stage = int(st.range(0));
  // Made outside the loop and for stage 4 alone, so its setup is not part of the stage's time.
  std::unique_ptr<GpuProcessor> processor = stage == 4 ? create_gpu_processor() : nullptr;
  // A 2048 × 1365 proxy gives 800 × 533, the fraction being cut off.
  const std::uint32_t w2 = 800, h2 = std::uint32_t(800.0 * img.height / img.width);
  const auto small = picture(w2, h2);
  std::vector<std::uint8_t> small_rgba;
  for (std::size_t i = 0; i < small.size(); i += 3)
    small_rgba.insert(small_rgba.end(), {small[i], small[i + 1], small[i + 2], 255});
  const AllAdjustments block = build_all_adjustments(edit);
  for (auto _ : st) {
    switch (stage) {
      case 0:
        benchmark::DoNotOptimize(zv::healing::load_source_image(e.proxy_path));
        break;
      case 1:
        benchmark::DoNotOptimize(zv::local_masks::rasterize_local_masks(
            edit.masks, 1024, std::uint32_t(1024.0 * img.height / img.width), {}, 1024));
        break;
      case 2:
        benchmark::DoNotOptimize(
            estimate_haze_plane(img.rgba.data(), img.rgba.size(), img.width, img.height));
        break;
      case 3:
        benchmark::DoNotOptimize(apply_thumbnail_geometry(img, 90, true, false, std::nullopt));
        break;
      case 4: {
        auto out = process(*processor, small_rgba, w2, h2, block, false, {}, nullptr);
        if (!out) return st.SkipWithError(out.error().message().c_str());
        break;
      }
      case 5:
        benchmark::DoNotOptimize(zv::imaging::encode_jpeg(small, w2, h2, {85, true, {}}));
        break;
    }
  }
  // Indexed by stage, so the order must follow the cases and the count the DenseRange below, whose
  // end 5 is included.
  static const char* names[] = {"decode", "masks", "haze", "geometry", "gpu_800", "jpeg_800"};
  st.SetLabel(names[stage]);
}
BENCHMARK(BM_GpuThumbnailStage)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
