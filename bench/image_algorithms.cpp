// The image algorithms on the CPU: the source search of spot healing on a 2048-pixel proxy and
// ten spots applied; eleven masks for a 24-megapixel picture at the export's working limit; face
// detection on 24- and 2-megapixel photos with the stretch to the model's input and the model
// run apart (a small model of the detector's contract, built by tests/e2e/face_models.py); ECC
// registration beside OpenCV's findTransformECC on the same frames; one look match at 900 px.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <opencv2/video/tracking.hpp>

#include "look_match_detail.h"
#include "zelvio/core/log.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/healing/healing.h"
#include "zelvio/imaging/resample.h"
#include "zelvio/local_masks/local_masks.h"

namespace {

// Runs each CPU algorithm on synthetic input, so no picture files are needed. photo() supplies the
// textured pictures, and look_image() cuts shifted windows out of one for registration and look
// matching; inputs are prepared before the timed loops, or with the clock paused. The face
// benchmarks use flat grey pictures, and detection also needs a model built by an external script
// in a folder shared through face_work_dir(). main removes that folder after the run.
bool smoke() { return std::getenv("ZELVIO_BENCH_SMOKE") != nullptr; }

// Smooth colour with fine noise, as a photo's texture.
std::vector<std::uint8_t> photo(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
  // The fixed seed makes the picture the same for a given size. The noise is drawn pixel by pixel,
  // so another width gives another noise pattern.
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
      const double u = double(x) / w, v = double(y) / h;
      // The sums stay within a byte: red runs from 60 to 195, green from 40 to 155 and blue from
      // 40 to 135, noise included.
      p[0] = std::uint8_t(120 + 60 * std::sin(u * 9) + rng() % 16);
      p[1] = std::uint8_t(90 + 50 * std::cos(v * 7) + rng() % 16);
      p[2] = std::uint8_t(80 + 40 * std::sin((u + v) * 5) + rng() % 16);
      p[3] = 255;
    }
  return px;
}

void BM_FindHealSource(benchmark::State& state) {
  const std::uint32_t w = smoke() ? 512 : 2048, h = smoke() ? 384 : 1536;
  const auto px = photo(w, h);
  for (auto _ : state)
    benchmark::DoNotOptimize(zv::healing::find_heal_source(px, w, h, 0.4f, 0.55f, 0.05f));
}
BENCHMARK(BM_FindHealSource)->Unit(benchmark::kMillisecond);

void BM_ApplyHealSpots10(benchmark::State& state) {
  const std::uint32_t w = smoke() ? 512 : 2048, h = smoke() ? 384 : 1536;
  const auto px = photo(w, h);
  std::vector<zv::gpu::HealSpot> spots;
  // The first coordinate goes from 0.1 to 0.82 in steps of 0.08, while the second cycles through
  // 0.3, 0.34 and 0.38.
  for (int i = 0; i < 10; ++i)
    spots.push_back({0.1f + 0.08f * float(i), 0.3f + 0.04f * float(i % 3), 0.02f,
                     0.15f + 0.08f * float(i), 0.7f});
  for (auto _ : state) {
    // Healing changes the buffer in place, so each iteration needs an untouched copy; otherwise
    // later ones would work on healed pixels. The clock is paused to leave the copy out.
    state.PauseTiming();
    auto copy = px;
    state.ResumeTiming();
    zv::healing::apply_heal_spots(copy, w, h, spots);
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_ApplyHealSpots10)->Unit(benchmark::kMillisecond);

void BM_RasterizeMasks11(benchmark::State& state) {
  const std::uint32_t w = smoke() ? 600 : 6000, h = smoke() ? 400 : 4000;
  const auto px = photo(w, h);
  std::vector<zv::gpu::LocalMask> masks;
  // Each mask has one stroke of 40 points, with x from 0.1 to 0.88. Masks 0, 3, 6 and 9 get a
  // tolerance, and 1, 5 and 9 become colour masks that keep their stroke, so mask 9 combines both.
  // Mask 10 lies on the same line as mask 0.
  for (int k = 0; k < 11; ++k) {
    zv::gpu::LocalMask m;
    zv::gpu::BrushStroke s;
    for (int i = 0; i < 40; ++i)
      s.pts.insert(s.pts.end(), {0.1f + 0.02f * float(i), 0.2f + 0.05f * float(k % 10)});
    s.r = 0.03f;
    s.hardness = 0.5f;
    s.tolerance = k % 3 == 0 ? 12.0f : 0.0f;
    m.strokes.push_back(s);
    if (k % 4 == 1) {
      m.kind = zv::gpu::MaskKind::color;
      zv::gpu::ColorPick pick;
      pick.l = 50, pick.a = 20, pick.b = 15, pick.tolerance = 15, pick.feather = 10;
      m.color = pick;
    }
    masks.push_back(m);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(zv::local_masks::rasterize_local_masks(masks, w, h, px, 2048));
}
BENCHMARK(BM_RasterizeMasks11)->Unit(benchmark::kMillisecond);

// A face model in a temporary working folder, made once.
std::filesystem::path face_work_dir() {
  // Built on the first call and kept for the process; the process id in the name keeps
  // simultaneous runs apart.
  static const std::filesystem::path dir = [] {
    const auto d = std::filesystem::temp_directory_path() /
                   ("zelvio-bench-faces-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d / "models");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // script reads it. The first two boxes overlap heavily (0.1344 shared out of a union of
    // 0.1656, about 0.81); the third stands apart.
    std::ofstream(d / "spec.json")
        << R"({"candidates": [{"score": 0.9, "box": [0.3, 0.2, 0.6, 0.7]},
        {"score": 0.8, "box": [0.32, 0.22, 0.62, 0.72]}, {"score": 0.7, "box": [0.7, 0.1, 0.9, 0.4]}]})";
    const std::string cmd = "/usr/bin/python3 " ZELVIO_FACE_MODELS_SCRIPT " " +
                            (d / "models" / "face_detector.onnx").string() + " " +
                            (d / "spec.json").string();
    // A failed script is just reported here; BM_DetectFaces then skips itself when no model loads.
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "face model not built\n");
    return d;
  }();
  return dir;
}

void BM_DetectFaces(benchmark::State& state) {
  const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 128);
  const auto dir = face_work_dir();
  zv::face_detection::DetectorSlot slot([dir] {
    return zv::face_detection::ModelSearch{dir, {}, {}};
  });
  // Loading before the loop keeps the model's start-up cost out of the detection time.
  if (!slot.ensure_loaded()) {
    state.SkipWithError("no face model");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(slot.detect({rgb.data(), w, h, 3}));
}
BENCHMARK(BM_DetectFaces)
    ->Args({6000, 4000})
    ->Args({1732, 1155})
    ->Args({320, 240})
    ->Unit(benchmark::kMillisecond);

// Times the reduction to 320 × 240 alone, at the two large sizes of BM_DetectFaces, so the resize
// can be weighed against the whole detection. The 320 × 240 case there starts at the size this one
// ends with.
void BM_FaceInputStretch(benchmark::State& state) {
  const auto w = std::uint32_t(state.range(0)), h = std::uint32_t(state.range(1));
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 128);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        zv::imaging::resize_rgb8(rgb, w, h, 320, 240, zv::imaging::ResizeFilter::Triangle));
}
BENCHMARK(BM_FaceInputStretch)
    ->Args({6000, 4000})
    ->Args({1732, 1155})
    ->Unit(benchmark::kMillisecond);

// Copies a w × h window starting at (shift, shift) from a picture 64 pixels larger each way, so
// shifts 0 and 12 show the same scene moved by 12 pixels. Shift must lie between 0 and 64, and its
// fraction is dropped. With w = 900 and shift 12, the first pixel comes from byte (12 × 964 + 12)
// × 4 = 46320. Values keep the 0–255 scale.
zv::look_match::LookImage look_image(std::uint32_t w, std::uint32_t h, float shift) {
  const auto px = photo(w + 64, h + 64);
  zv::look_match::LookImage img{w, h, std::vector<float>(std::size_t(w) * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        img.rgb[3 * (std::size_t(y) * w + x) + c] =
            px[(std::size_t(y + std::uint32_t(shift)) * (w + 64) + x + std::uint32_t(shift)) * 4 +
               c];
  return img;
}

void BM_EccOurs(benchmark::State& state) {
  using namespace zv::look_match;
  const Plane ref = make_registration_frame(look_image(900, 600, 0));
  const Plane tgt = make_registration_frame(look_image(900, 600, 12));
  Plane gx(ref.size()), gy(ref.size());
  for (int y = 0; y < kFrameH; ++y)
    for (int x = 0; x < kFrameW; ++x) {
      auto at = [&](int cx, int cy) { return tgt[std::size_t(cy) * kFrameW + std::size_t(cx)]; };
      // Half the difference between the two neighbours. At an edge the missing neighbour is
      // replaced by the pixel itself, so at x = 0 this is (t[1] - t[0]) / 2. The gradients are
      // made outside the timing, whereas findTransformECC computes its own inside the call.
      gx[std::size_t(y) * kFrameW + std::size_t(x)] =
          (at(std::min(x + 1, kFrameW - 1), y) - at(std::max(x - 1, 0), y)) * 0.5f;
      gy[std::size_t(y) * kFrameW + std::size_t(x)] =
          (at(x, std::min(y + 1, kFrameH - 1)) - at(x, std::max(y - 1, 0))) * 0.5f;
    }
  for (auto _ : state) benchmark::DoNotOptimize(refine_ecc(ref, tgt, gx, gy, AffineWarp{}));
}
BENCHMARK(BM_EccOurs)->Unit(benchmark::kMillisecond);

void BM_EccOpenCv(benchmark::State& state) {
  using namespace zv::look_match;
  Plane ref = make_registration_frame(look_image(900, 600, 0));
  Plane tgt = make_registration_frame(look_image(900, 600, 12));
  // These matrices wrap the planes' memory without copying it, so ref and tgt must outlive them.
  const cv::Mat r(kFrameH, kFrameW, CV_32F, ref.data()), t(kFrameH, kFrameW, CV_32F, tgt.data());
  for (auto _ : state) {
    // findTransformECC refines the warp in place. Without a fresh identity each time, later
    // iterations would start from the previous solution.
    cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
    // Stops after 120 iterations or once the gain falls below 1e-5, whichever comes first. The
    // final 1 is the Gaussian filter size, which leaves the frames unsmoothed.
    benchmark::DoNotOptimize(cv::findTransformECC(
        r, t, warp, cv::MOTION_AFFINE,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 120, 1e-5), cv::noArray(),
        1));
  }
}
BENCHMARK(BM_EccOpenCv)->Unit(benchmark::kMillisecond);

void BM_MatchLook900(benchmark::State& state) {
  const auto ref = look_image(900, 600, 0), tgt = look_image(900, 600, 12);
  for (auto _ : state) benchmark::DoNotOptimize(zv::look_match::match_look(ref, tgt, 5000, 0, 0));
}
// A fixed count replaces the library's own search for a long enough run.
BENCHMARK(BM_MatchLook900)->Unit(benchmark::kMillisecond)->Iterations(smoke() ? 1 : 3);

}  // namespace

int main(int argc, char** argv) {
  zv::log::reset();  // the detector's log lines go nowhere
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Comes after the last benchmark, since the model has to stay on disk until then; the static
  // holds just a path and deletes nothing itself.
  std::filesystem::remove_all(face_work_dir());
  return 0;
}
