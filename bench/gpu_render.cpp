// GPU renders on whatever Vulkan device the machine has (Mesa's software device in CI): a full
// frame of 24 megapixels and a 1920 × 1080 region of a resident source, with the split of a full
// frame into upload, blurs, main pass and read-back taken from the render's own timing lines.
// Also each stage of the main pass alone on the full frame, and the CPU side of every frame:
// packing the edit parameters into the block.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "zelvio/core/log.h"
#include "zelvio/gpu/model/adjustments.h"
#include "zelvio/gpu/model/packing.h"
#include "zelvio/gpu/vulkan/gpu_context.h"
#include "zelvio/gpu/vulkan/gpu_processor.h"
#include "zelvio/gpu/vulkan/region.h"

namespace {

using namespace zv::gpu;

bool smoke() { return std::getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

// The smoke pass renders a small frame so CI only proves the benchmark still runs.
std::pair<std::uint32_t, std::uint32_t> frame_size() {
  if (smoke()) return {640, 428};
  return {6000, 4000};
}

std::vector<std::uint8_t> test_image(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x * 255) / w);
      p[1] = static_cast<std::uint8_t>((y * 255) / h);
      p[2] = static_cast<std::uint8_t>(((x ^ y) * 7) & 0xff);
      p[3] = 255;
    }
  return px;
}

FrontendAdjustments typical_edit(bool with_detail) {
  FrontendAdjustments a;
  a.exposure = 0.3f;
  a.contrast = 15;
  a.highlights = -30;
  a.shadows = 20;
  a.saturation = 10;
  a.vibrance = 15;
  a.temperature = 5;
  a.vignette_intensity = -20;
  a.vignette_midpoint = 50;
  a.vignette_feather = 50;
  if (with_detail) {
    a.sharpness = 30;
    a.clarity = 20;
  }
  return a;
}

// Collects the milliseconds of the render's "[GPU Debug]" timing lines by stage.
struct StageTimes {
  std::mutex mutex;
  std::map<std::string, double> ms;
  void install() {
    zv::log::Config config;
    config.max_level = zv::log::Level::info;
    config.outputs.push_back([this](zv::log::Level, std::string_view, const std::string& line) {
      static const std::pair<const char*, std::regex> stages[] = {
          {"upload_ms", std::regex(R"(Ressources GPU prêtes en (\d+)ms)")},
          {"blurs_ms", std::regex(R"(Blurs terminés en (\d+)ms)")},
          {"main_ms", std::regex(R"(Pass principal \+ copy_to_buffer.* soumis en (\d+)ms)")},
          {"readback_ms", std::regex(R"(Readback terminé en (\d+)ms)")},
      };
      std::smatch m;
      for (const auto& [name, re] : stages)
        if (std::regex_search(line, m, re)) {
          std::lock_guard lock(mutex);
          ms[name] += std::stod(m[1].str());
        }
    });
    zv::log::install(std::move(config));
  }
};

// Full-frame renders of the test image with the edit, timed from the second: the first render
// of an edit builds its pipeline variant. `before_timing` runs between the two.
void render_full_frames(benchmark::State& state, const FrontendAdjustments& edit,
                        const std::function<void()>& before_timing = {}) {
  auto processor = create_gpu_processor();
  if (!processor) {
    state.SkipWithError("no GPU device");
    return;
  }
  const auto [w, h] = frame_size();
  const auto pixels = test_image(w, h);
  const AllAdjustments block = build_all_adjustments(edit);
  (void)process(*processor, pixels, w, h, block, false, {}, nullptr);
  if (before_timing) before_timing();
  for (auto _ : state) {
    auto out = process(*processor, pixels, w, h, block, false, {}, nullptr);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.value().pixels.data());
  }
}

// render_full_frames with the mean milliseconds of each stage of the render as counters.
void render_full_frames_by_stage(benchmark::State& state, const FrontendAdjustments& edit) {
  StageTimes times;
  render_full_frames(state, edit, [&] { times.install(); });
  zv::log::reset();
  for (const auto& [name, total] : times.ms)
    state.counters[name] = benchmark::Counter(total / static_cast<double>(state.iterations()));
}

void BM_FullFrame(benchmark::State& state) {
  render_full_frames_by_stage(state, typical_edit(state.range(0) != 0));
  const auto [w, h] = frame_size();
  state.counters["megapixels"] = w * static_cast<double>(h) / 1e6;
}
BENCHMARK(BM_FullFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("detail")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One stage at a time on the full frame: index 0 is the neutral edit, every other entry turns
// on one adjustment alone, so each figure less the neutral one is what that stage costs; the
// counters split it like BM_FullFrame's (the detail stages' blur alone in blurs_ms).
struct StageEdit {
  const char* name;
  void (*edit)(FrontendAdjustments&);
};
const StageEdit kStageEdits[] = {
    {"neutral", [](FrontendAdjustments&) {}},
    {"chromatic_aberration", [](FrontendAdjustments& a) { a.chromatic_aberration_red_cyan = 20; }},
    {"luma_noise_reduction", [](FrontendAdjustments& a) { a.luma_noise_reduction = 40; }},
    {"color_noise_reduction", [](FrontendAdjustments& a) { a.color_noise_reduction = 40; }},
    {"sharpness", [](FrontendAdjustments& a) { a.sharpness = 30; }},
    {"clarity", [](FrontendAdjustments& a) { a.clarity = 20; }},
    {"structure", [](FrontendAdjustments& a) { a.structure = 20; }},
    {"exposure", [](FrontendAdjustments& a) { a.exposure = 0.3f; }},
    {"dehaze", [](FrontendAdjustments& a) { a.dehaze = 30; }},
    {"temperature", [](FrontendAdjustments& a) { a.temperature = 5; }},
    {"brightness", [](FrontendAdjustments& a) { a.brightness = 10; }},
    {"contrast", [](FrontendAdjustments& a) { a.contrast = 15; }},
    {"shadows", [](FrontendAdjustments& a) { a.shadows = 20; }},
    {"highlights", [](FrontendAdjustments& a) { a.highlights = -30; }},
    {"hsl", [](FrontendAdjustments& a) { a.hsl.emplace().red_saturation = 20; }},
    {"color_grading",
     [](FrontendAdjustments& a) {
       auto& g = a.color_grading.emplace();
       g.midtones_saturation = 20;
       g.blending = 50;
     }},
    {"saturation", [](FrontendAdjustments& a) { a.saturation = 10; }},
    {"vibrance", [](FrontendAdjustments& a) { a.vibrance = 15; }},
    {"levels",
     [](FrontendAdjustments& a) {
       auto& l = a.levels.emplace();
       l.rgb.enabled = true;
       l.rgb.in_gamma = 1.2f;
     }},
    {"point_curves",
     [](FrontendAdjustments& a) {
       a.curves.emplace().luma = {{0, 0}, {128, 150}, {255, 255}};
     }},
    {"grain", [](FrontendAdjustments& a) { a.grain_amount = 30; }},
    {"vignette", [](FrontendAdjustments& a) { a.vignette_intensity = -20; }},
};

void BM_FullFrameStage(benchmark::State& state) {
  const StageEdit& stage = kStageEdits[state.range(0)];
  state.SetLabel(stage.name);
  FrontendAdjustments a;
  stage.edit(a);
  render_full_frames_by_stage(state, a);
}
BENCHMARK(BM_FullFrameStage)
    ->DenseRange(0, std::size(kStageEdits) - 1)
    ->ArgName("stage")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Region1080(benchmark::State& state) {
  auto processor = create_gpu_processor();
  if (!processor) {
    state.SkipWithError("no GPU device");
    return;
  }
  const auto [w, h] = frame_size();
  auto source = upload_resident_source(*processor, test_image(w, h), w, h);
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  const AllAdjustments block = build_all_adjustments(typical_edit(true));
  // range 0: 1:1 at the centre; range 1: the whole frame fitted into the output.
  const std::uint32_t out_w = smoke() ? 320 : 1920, out_h = smoke() ? 180 : 1080;
  RegionRequest r;
  r.out_w = out_w;
  r.out_h = out_h;
  if (state.range(0) == 0) {
    r.src_w = static_cast<float>(out_w);
    r.src_h = static_cast<float>(out_h);
    r.src_x = static_cast<float>((w - out_w) / 2);
    r.src_y = static_cast<float>((h - out_h) / 2);
  } else {
    const float scale = static_cast<float>(w) / static_cast<float>(out_w);
    r.src_w = static_cast<float>(w);
    r.src_h = static_cast<float>(out_h) * scale;
  }
  (void)render_region(*processor, source.value(), r, block, {});
  for (auto _ : state) {
    auto out = render_region(*processor, source.value(), r, block, {});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.value().pixels.data());
  }
}
BENCHMARK(BM_Region1080)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("fit")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PackParameterBlock(benchmark::State& state) {
  const FrontendAdjustments a = typical_edit(true);
  for (auto _ : state) {
    AllAdjustments block = build_all_adjustments(a);
    benchmark::DoNotOptimize(&block);
  }
}
BENCHMARK(BM_PackParameterBlock);

}  // namespace

BENCHMARK_MAIN();
