/*
 * Tests the look matching from its parts up to match_look, on images computed from a formula, so
 * the right answer is known in advance. The registration must find the warp a scene was rendered
 * through and agree with OpenCV, run through a Python script on the same frames. The numeric
 * pieces (solver, rounding, thinning, multipliers, objective, minimiser) are then checked on small
 * hand-made inputs. The last test runs the whole match on an identical pair, a pair with a known
 * colour cast and a pair that offers nothing to compare.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "look_match_detail.h"
#include "zelvio/gpu/model/tone_luts.h"
#include "zelvio/gpu/model/white_balance.h"
#include "zelvio/local_masks/local_masks.h"

namespace zv::look_match {
namespace {

// A smooth, textured scene: overlapping soft blobs of skin, red and bluish tones.
std::array<float, 3> scene(double x, double y) {
  // The skin-like base colour. A blob row holds the centre x and y, the radius, and what is added
  // to red, green and blue at the centre; positions are fractions of the image.
  double r = 150, g = 110, b = 95;
  const double blobs[][6] = {{0.3, 0.4, 0.12, 60, -30, -20},
                             {0.7, 0.3, 0.1, -40, 20, 50},
                             {0.5, 0.7, 0.15, 40, 10, -10},
                             {0.2, 0.8, 0.08, -50, -40, 30},
                             {0.8, 0.75, 0.09, 30, 40, 20}};
  for (const auto& k : blobs) {
    // Squared distance in units of the radius: one radius away from the centre, e^−1 or about 37 %
    // of the blob's colour is left.
    const double d2 = ((x - k[0]) * (x - k[0]) + (y - k[1]) * (y - k[1])) / (k[2] * k[2]);
    const double e = std::exp(-d2);
    r += k[3] * e, g += k[4] * e, b += k[5] * e;
  }
  // The same amount goes to all three channels, up to 12 either way, so the wave adds light and
  // dark detail without favouring a channel.
  const double wave = 12 * std::sin(x * 23) * std::cos(y * 17);
  return {float(r + wave), float(g + wave), float(b + wave)};
}

// The scene seen through `w` (reference frame to target frame), at w × h pixels: the target
// pixel q shows the reference point w⁻¹(q).
LookImage render(std::uint32_t w, std::uint32_t h, const AffineWarp& warp = {}) {
  LookImage img{w, h, std::vector<float>(std::size_t(w) * h * 3)};
  // Determinant of the warp's 2 × 2 part, needed to invert it; the warp must be invertible. For
  // the one used below it is 1.04 × 1.05 + 0.03 × 0.02 = 1.0926.
  const double det = double(warp.a) * warp.d - double(warp.b) * warp.c;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Pixels go to the 240 × 160 frame first, which makes a warp mean the same at any render
      // size. The shift is removed before the 2 × 2 part is inverted, the reverse of the order in
      // which the warp applies them.
      const double fx = x * 240.0 / w - warp.tx, fy = y * 160.0 / h - warp.ty;
      const double rx = (warp.d * fx - warp.b * fy) / det, ry = (-warp.c * fx + warp.a * fy) / det;
      const auto c = scene(rx / 240.0, ry / 160.0);
      std::copy(c.begin(), c.end(), img.rgb.begin() + std::ptrdiff_t(3 * (std::size_t(y) * w + x)));
    }
  return img;
}

TEST(Registration, RecoversAKnownAffineLikeOpenCvsEcc) {
  const AffineWarp truth{1.04f, 0.03f, -6.0f, -0.02f, 1.05f, 4.0f};
  const LookImage ref = render(480, 320), tgt = render(480, 320, truth);
  const LookRegistration r = register_look(ref, tgt);
  EXPECT_TRUE(r.evaluated);
  EXPECT_NEAR(r.warp.a, truth.a, 0.01);
  EXPECT_NEAR(r.warp.b, truth.b, 0.01);
  EXPECT_NEAR(r.warp.c, truth.c, 0.01);
  EXPECT_NEAR(r.warp.d, truth.d, 0.01);
  EXPECT_NEAR(r.warp.tx, truth.tx, 0.5);
  EXPECT_NEAR(r.warp.ty, truth.ty, 0.5);
  EXPECT_GT(r.correlation, 0.98f);
  EXPECT_TRUE(r.coherent);
  EXPECT_TRUE(r.recalage);

  // OpenCV's ECC on the same frames lands on the same transform.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zelvio-ecc-" + std::to_string(::getpid()));
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  std::filesystem::create_directories(dir);
  for (const auto& [name, img] : {std::pair("ref.f32", &ref), std::pair("tgt.f32", &tgt)}) {
    const Plane f = make_registration_frame(*img);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the script reads it. It holds bare floats without a header.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size() * sizeof(float)));
  }
  // ZELVIO_ECC_SCRIPT must expand to a string literal, since it is joined to the literals on both
  // sides.
  const std::string cmd = std::string(ZELVIO_PYTHON_EXE) + " " ZELVIO_ECC_SCRIPT " " +
                          (dir / "ref.f32").string() + " " + (dir / "tgt.f32").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  float cv[6] = {};
  const int read =
      std::fscanf(p, "%f %f %f %f %f %f", &cv[0], &cv[1], &cv[2], &cv[3], &cv[4], &cv[5]);
  ::pclose(p);
  std::filesystem::remove_all(dir);
  // Checked only after the cleanup, so the directory is also removed when the script prints fewer
  // than six numbers.
  ASSERT_EQ(read, 6);
  // Put in the order of the script's output, two rows of three. Indices 2 and 5 are the shifts, in
  // frame units, hence their wider tolerance.
  const float ours[6] = {r.warp.a, r.warp.b, r.warp.tx, r.warp.c, r.warp.d, r.warp.ty};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(ours[i], cv[i], i % 3 == 2 ? 0.3 : 0.005) << i;

  // An identical pair: the identity, fully coherent.
  const LookRegistration same = register_look(ref, ref);
  EXPECT_NEAR(same.warp.a, 1, 1e-3);
  EXPECT_NEAR(same.warp.tx, 0, 0.05);
  EXPECT_GT(same.correlation, 0.999f);
  EXPECT_NEAR(same.commun_reference, 1.0f, 1e-6);
  EXPECT_TRUE(same.coherent);
}

TEST(Registration, LinearSolverPivotsAndRefusesSingularSystems) {
  // A zero on the diagonal needs a row swap; the solution is exact.
  std::array<std::array<double, 6>, 6> m{};
  // A diagonal of 2 to 7 with smaller entries around it; its first element is then zeroed so that
  // elimination can't start without swapping rows.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      m[std::size_t(i)][std::size_t(j)] = (i == j) ? 2.0 + i : 0.1 * (i + 2 * j);
  m[0][0] = 0;
  const std::array<double, 6> x{1, -2, 3, 0.5, -1, 4};
  std::array<double, 6> rhs{};
  // The right-hand side is computed from a chosen x, so the solver has to give that x back.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      rhs[std::size_t(i)] += m[std::size_t(i)][std::size_t(j)] * x[std::size_t(j)];
  const auto solved = solve_linear6(m, rhs);
  ASSERT_TRUE(solved);
  for (int i = 0; i < 6; ++i) EXPECT_NEAR((*solved)[std::size_t(i)], x[std::size_t(i)], 1e-12);
  // Two equal rows, or a pivot below 1e-12: singular.
  auto twin = m;
  twin[5] = twin[4];
  EXPECT_FALSE(solve_linear6(twin, rhs));
  std::array<std::array<double, 6>, 6> tiny{};
  // With nothing off the diagonal, no row swap can replace the 1e-13 pivot, so the solver has to
  // refuse.
  for (int i = 0; i < 6; ++i) tiny[std::size_t(i)][std::size_t(i)] = i == 3 ? 1e-13 : 1;
  EXPECT_FALSE(solve_linear6(tiny, rhs));
}

TEST(LookFit, RoundingThinningAndMultipliers) {
  struct Round {
    Settings in, out;
  };
  // Steps are 50 K, 1, 0.05 and 1, with halves going away from zero: 5025 / 50 = 100.5 gives 5050,
  // and −10.5 gives −11. For exposure, 2.974 / 0.05 = 59.48 gives 59 steps, or 2.95.
  const Round rounds[] = {
      {{5024.9, -0.5, 0.12, 10.4}, {5000, -1, 0.1, 10}},
      {{5025, 0.49, 0.13, -10.5}, {5050, 0, 0.15, -11}},
      {{790, 50, -3, 50}, {800, 50, -3, 50}},
      {{13990, -49.6, 2.974, 0}, {14000, -50, 2.95, 0}},
  };
  for (const auto& r : rounds) {
    const Settings s = round_settings(r.in);
    EXPECT_EQ(s.kelvin, r.out.kelvin) << r.in.kelvin;
    EXPECT_EQ(s.tint, r.out.tint) << r.in.tint;
    EXPECT_NEAR(s.exposure, r.out.exposure, 1e-12) << r.in.exposure;
    EXPECT_EQ(s.contrast, r.out.contrast) << r.in.contrast;
  }
  for (const auto& [n, kept] : {std::pair<std::size_t, std::size_t>(6000, 6000),
                                {6001, 3001},
                                {12000, 6000},
                                {12001, 4001}}) {
    ColourSampleLists l;
    for (std::size_t i = 0; i < n; ++i) {
      // The index is stored in a different channel of each list, so the checks below can tell
      // which sample was kept and that target and reference still belong together.
      l.target.push_back({float(i), 0, 0});
      l.reference.push_back({0, float(i), 0});
      l.weight.push_back(1);
    }
    l.found = n;
    thin_samples(l);
    ASSERT_EQ(l.weight.size(), kept) << n;
    EXPECT_EQ(l.found, n);
    // Sample 1 after thinning must be the old sample number step: 1 for 6000, 2 for 6001 and 3 for
    // 12001.
    const std::size_t step = n > 6000 ? (n + 5999) / 6000 : 1;
    EXPECT_EQ(l.target[1][0], float(step));
    EXPECT_EQ(l.reference[1][1], float(step));
  }
  // A shot temperature equal to the requested one changes nothing; 0 and 60000 are expected to
  // leave the colours alone as well.
  EXPECT_EQ(wb_multipliers(5000, 0, 5000), (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(wb_multipliers(5000, 0, 0), (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(wb_multipliers(5000, 0, 60000), (std::array<double, 3>{1, 1, 1}));
  // Tint moves red and blue together against green; the smallest multiplier is 1.
  const auto magenta = wb_multipliers(5000, 50, 5000), green = wb_multipliers(5000, -50, 5000);
  EXPECT_NEAR(magenta[0] / magenta[1], 1.6, 1e-9);
  // At tint −50 red is 0.445 of green. As the smallest multiplier is scaled to 1, green itself is
  // about 2.25.
  EXPECT_NEAR(green[1] / green[0], 1 / 0.445, 1e-9);
  EXPECT_EQ(std::min({green[0], green[1], green[2]}), 1.0);
}

ColourSamples samples_of(const std::vector<std::array<float, 3>>& linear, float lab_offset,
                         float weight) {
  // The offset goes to lightness only, so the colour difference of each sample is the offset
  // itself and the expected loss can be worked out by hand.
  ColourSamples s;
  for (const auto& c : linear) {
    // With everything neutral the simulation only encodes, clamps and decodes the colour.
    const auto lab = local_masks::linear_rgb_to_lab(c[0], c[1], c[2]);
    s.target_linear.push_back(c);
    s.reference_lab.push_back({lab.l + lab_offset, lab.a, lab.b});
    s.weight.push_back(weight);
  }
  return s;
}

TEST(LookFit, ObjectiveLossPenaltyAndChunks) {
  const std::vector<std::array<float, 3>> colours{
      {0.2f, 0.3f, 0.1f}, {0.5f, 0.4f, 0.45f}, {0.05f, 0.1f, 0.3f}};
  const ObjectiveContext ctx{5000, 0, 0, 3};
  const LookParams neutral{std::log(5000.0), 0, 0, 0};
  // ΔE 2 costs 1, ΔE 4 costs 3; the two branches meet at 2.
  EXPECT_NEAR(look_objective(neutral, samples_of(colours, 2, 1), ctx), 1.0, 1e-3);
  EXPECT_NEAR(look_objective(neutral, samples_of(colours, 4, 1), ctx), 3.0, 1e-3);
  // Below 2 the loss is quadratic: 1² / 4 = 0.25, where the linear branch ΔE − 1 would give 0.
  EXPECT_NEAR(look_objective(neutral, samples_of(colours, 1, 1), ctx), 0.25, 1e-3);
  // Exposure 4 is simulated at 3 and costs 1000 × 1² on top.
  const auto s = samples_of(colours, 2, 1);
  // 3 is the limit itself and carries no penalty, so the two calls differ by the penalty alone.
  const double at3 = look_objective({neutral[0], 0, 3, 0}, s, ctx);
  EXPECT_NEAR(look_objective({neutral[0], 0, 4, 0}, s, ctx), at3 + 1000, 1e-9);
  // All weights 0: only the penalty.
  EXPECT_NEAR(look_objective({neutral[0], 60, 0, 0}, samples_of(colours, 2, 0), ctx), 1000.0 * 100,
              1e-6);
  // The sum is cut into the same chunks each time: the same value; other chunk counts agree to
  // rounding.
  ColourSamples many;
  // The periods 97, 13, 7 and 3 make the samples vary along the list while staying the same on
  // each run, so the chunks have different sums.
  for (int i = 0; i < 5000; ++i) {
    const float v = float(i % 97) / 97.0f;
    many.target_linear.push_back({v, 1 - v, v * v});
    many.reference_lab.push_back({50, float(i % 13), -float(i % 7)});
    many.weight.push_back(i % 3 ? 1.0f : 3.0f);
  }
  const LookParams p{std::log(4200.0), 7, 0.4, -12};
  const double t4 = look_objective(p, many, {5000, 5, 10, 4});
  // Exact equality is meant: floating-point sums depend on the order of addition, and the fixed
  // chunks fix that order.
  EXPECT_EQ(look_objective(p, many, {5000, 5, 10, 4}), t4);
  EXPECT_NEAR(look_objective(p, many, {5000, 5, 10, 1}), t4, 1e-9 * std::fabs(t4));
  EXPECT_NEAR(look_objective(p, many, {5000, 5, 10, 8}), t4, 1e-9 * std::fabs(t4));
}

TEST(LookFit, NelderMeadStopsOnAFlatStartAndFindsAMinimum) {
  int calls = 0;
  const auto flat = nelder_mead([&](const LookParams&) { return ++calls, 7.0; }, {1, 2, 3, 4},
                                {0.1, 1, 0.1, 1}, 300);
  EXPECT_EQ(flat.point, (LookParams{1, 2, 3, 4}));
  // Four parameters make a simplex of five points. Each is evaluated once, and with no spread
  // between the values the search has to stop there, at its start.
  EXPECT_EQ(calls, 5);
  const auto bowl = nelder_mead(
      [](const LookParams& x) {
        // The curvature differs per axis, with factors 100, 1, 50 and 1; the tolerances below are
        // wider on the two flat axes.
        return (x[0] - 8.5) * (x[0] - 8.5) * 100 + (x[1] + 3) * (x[1] + 3) +
               (x[2] - 0.7) * (x[2] - 0.7) * 50 + (x[3] - 12) * (x[3] - 12);
      },
      {8.0, 0, 0, 0}, {0.08, 5, 0.3, 10}, 300);
  EXPECT_NEAR(bowl.point[0], 8.5, 0.01);
  EXPECT_NEAR(bowl.point[1], -3, 0.3);
  EXPECT_NEAR(bowl.point[2], 0.7, 0.02);
  EXPECT_NEAR(bowl.point[3], 12, 0.3);
}

TEST(LookFit, IdenticalPhotosNeedNothingAndACastIsUndone) {
  // Using one image as both reference and target means any setting other than neutral comes from
  // the matching itself.
  const LookImage ref = render(360, 240);
  const LookMatchOutcome same = match_look(ref, ref, 5000, 0, 0, 4);
  ASSERT_TRUE(same.settings);
  EXPECT_GE(same.samples, 500u);
  EXPECT_TRUE(same.registration.recalage);
  EXPECT_TRUE(same.registration.coherent);
  EXPECT_EQ(same.settings->kelvin, 5000);
  EXPECT_EQ(same.settings->tint, 0);
  EXPECT_NEAR(same.settings->exposure, 0, 1e-9);
  EXPECT_EQ(same.settings->contrast, 0);
  EXPECT_EQ(same.portee, 1.0);

  // The target as rendered 1000 K warmer than its shot: the proposal cools it back.
  const auto gains = wb_multipliers(6000, 0, 5000);
  LookImage warm = ref;
  for (std::size_t i = 0; i < warm.rgb.size(); ++i) {
    // The gains apply to linear light, so the pixel is decoded first and encoded again afterwards.
    // Dividing by the green gain leaves green unchanged and puts the cast into red and blue alone.
    const float lin =
        local_masks::srgb_to_linear(warm.rgb[i] / 255.0f) * float(gains[i % 3]) / float(gains[1]);
    warm.rgb[i] = std::clamp(linear_to_srgb(std::clamp(lin, 0.0f, 1.0f)) * 255.0f, 0.0f, 255.0f);
  }
  const LookMatchOutcome cast = match_look(ref, warm, 5000, 0, 0, 4);
  ASSERT_TRUE(cast.settings);
  // The proposal's multipliers cancel the cast up to a common factor (kelvin and tint rounded).
  const auto undo = wb_multipliers(cast.settings->kelvin, cast.settings->tint, 5000);
  // A ratio of 1 means red and green are back in their former proportion. Only ratios are
  // compared, because a common factor is a matter of exposure.
  EXPECT_NEAR(undo[0] * gains[0] / (undo[1] * gains[1]), 1.0, 0.02);
  EXPECT_NEAR(undo[2] * gains[2] / (undo[1] * gains[1]), 1.0, 0.02);
  EXPECT_LT(cast.settings->kelvin, 5000);

  // A reference that is highlight everywhere leaves nothing to compare.
  LookImage white{64, 48, std::vector<float>(64 * 48 * 3, 255.0f)};
  // White has L = 100, so classify_pixels makes each reference pixel a Highlight and
  // collect_colour_samples excludes them all.
  const LookMatchOutcome none = match_look(white, ref, 5000, 0, 0, 2);
  EXPECT_FALSE(none.settings);
  EXPECT_LT(none.samples, 500u);
  EXPECT_EQ(none.portee, 1.0);
}

}  // namespace
}  // namespace zv::look_match
