// The export processor's steps timed on one file, for bench/export_processor.py.
//
// export_tool pipeline IN OUT [--long-edge N] [--quality Q] [--exposure E] [--masks N]
//   one export_photo_file (long edge N, default 2048; quality 85); prints one JSON object with
//   the milliseconds of each stage (from the progress callback) and in all.
// export_tool resize IN W H | encode IN Q | rotate IN DEGREES [--runs N]
//   the decoded picture resized (resize_rgba), encoded (encode_export_jpeg) or turned
//   (rotate_rgba_fine) N times (default 3); prints the best time in milliseconds as JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zelvio/export/processor/processor.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/export_encode.h"
#include "zelvio/imaging/image_ops.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace xp = zv::export_processor;

// Times either one whole export or one picture operation, and prints the figures as JSON. main
// picks the path from its first argument: pipeline() hands the file paths to the exporter and
// derives stage times from its progress callback, while the other modes decode the picture first
// and pass a single call to best_of(). Options are looked up by name anywhere after the program
// name, and positional arguments are checked by count before use.
double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Returns 2 for main to use as the exit status, apart from the 1 of a failed decode or export.
int usage() {
  std::fprintf(
      stderr,
      "usage: export_tool pipeline IN OUT [--long-edge N] [--quality Q] [--exposure E] "
      "[--masks N]\n       export_tool resize IN W H | encode IN Q | rotate IN DEG [--runs N]\n");
  return 2;
}

// The first match wins. The scan stops one short of the end so that argv[i + 1] is a real
// argument: a name given last, with no value, yields the fallback.
const char* option(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

zv::gpu::LocalMask brush(float x, float exposure) {
  zv::gpu::LocalMask m;
  m.kind = zv::gpu::MaskKind::brush;
  m.strokes.push_back(zv::gpu::BrushStroke{false, 0.2f, 0.5f, {x, 0.5f, x + 0.1f, 0.6f}, 0});
  m.adjustments.exposure = exposure;
  return m;
}

int pipeline(int argc, char** argv) {
  zv::export_records::ExportRecipe recipe;
  recipe.scale_mode = zv::export_records::ScaleMode::long_edge;
  recipe.scale_value = std::atoi(option(argc, argv, "--long-edge", "2048"));
  recipe.quality = std::atoi(option(argc, argv, "--quality", "85"));
  zv::gpu::ExportAdjustments adj;
  adj.exposure = float(std::atof(option(argc, argv, "--exposure", "0")));
  // The strokes start at x = 0.2, 0.6 and 1.0 for i = 0, 1 and 2. A count that is zero, negative
  // or not a number adds no mask.
  for (int i = 0, n = std::atoi(option(argc, argv, "--masks", "0")); i < n; ++i)
    adj.masks.push_back(brush(0.2f + 0.4f * float(i), 0.8f));
  // With no exposure and no mask the exporter gets a null pointer instead of a neutral set of
  // adjustments.
  const bool edited = adj.exposure != 0 || !adj.masks.empty();
  std::vector<std::pair<int, double>> marks;
  const auto t0 = Clock::now();
  auto r = xp::export_photo_file(
      argv[2], argv[3], recipe, edited ? &adj : nullptr, nullptr, nullptr,
      [&](std::uint8_t p, const char*) { marks.emplace_back(p, ms_since(t0)); }, std::nullopt,
      std::nullopt, std::nullopt);
  const double total = ms_since(t0);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  // Gives the time of the first mark with percentage p, counted from t0, or 0 if that percentage
  // was never reported.
  const auto at = [&](int p) {
    for (const auto& [q, t] : marks)
      if (q == p) return t;
    return 0.0;
  };
  // A stage is the gap between two marks: 40 at 310 ms and 50 at 355 ms make a resize of 45 ms.
  // The spans 30–40, 50–60, 70–75 and 85–90 belong to no stage, so the stages need not add up to
  // the total.
  std::fprintf(stderr,
               "{\"render_ms\": %.1f, \"resize_ms\": %.1f, \"sharpen_ms\": %.1f, "
               "\"watermark_ms\": %.1f, \"encode_write_ms\": %.1f, \"total_ms\": %.1f, "
               "\"width\": %u, \"height\": %u}\n",
               at(30) - at(2), at(50) - at(40), at(70) - at(60), at(85) - at(75), at(100) - at(90),
               total, r->width, r->height);
  return 0;
}

// Keeps the smallest time, since interference from other work mostly adds to a run. Needs at least
// one run: with none, the starting 1e300 is returned.
template <class F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    f();
    best = std::min(best, ms_since(t));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  if (mode == "pipeline") return argc < 4 ? usage() : pipeline(argc, argv);
  // Decoding comes before any clock starts, so the figures cover the operation alone.
  auto decoded = zv::imaging::decode_image_rgba(argv[2], 1, nullptr, false);
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().c_str());
    return 1;
  }
  const auto& img = *decoded;
  const int runs = std::atoi(option(argc, argv, "--runs", "3"));
  double ms = 0;
  if (mode == "resize" && argc >= 5) {
    const auto w = std::uint32_t(std::atoi(argv[3])), h = std::uint32_t(std::atoi(argv[4]));
    ms = best_of(runs,
                 [&] { (void)zv::imaging::resize_rgba(img.rgba, img.width, img.height, w, h); });
  } else if (mode == "encode" && argc >= 4) {
    // The encoder is given three bytes a pixel, so alpha is dropped here, outside the timing.
    // Widening to size_t first keeps the product from wrapping at 32 bits.
    std::vector<std::uint8_t> rgb(std::size_t(img.width) * img.height * 3);
    for (std::size_t i = 0; i < rgb.size() / 3; ++i) std::memcpy(&rgb[i * 3], &img.rgba[i * 4], 3);
    const int q = std::atoi(argv[3]);
    ms = best_of(runs,
                 [&] { (void)zv::imaging::encode_export_jpeg(rgb, img.width, img.height, q); });
  } else if (mode == "rotate" && argc >= 4) {
    const float deg = float(std::atof(argv[3]));
    ms = best_of(runs, [&] { (void)zv::imaging::rotate_rgba_fine(img, deg); });
  } else {
    return usage();
  }
  std::fprintf(stderr, "{\"ms\": %.1f}\n", ms);
  return 0;
}
