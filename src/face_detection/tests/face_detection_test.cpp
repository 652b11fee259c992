/*
 * Checks detection from model file to faces, and the geometry built on the faces. The detector
 * tests have a Python script generate small ONNX models from a JSON spec, run them through a
 * private DetectorSlot, and compare both the faces and the log lines. The other tests need no
 * model: they feed hand-made faces to eye_regions and eye_alignment, the latter checked by
 * actually warping an image with the computed transform.
 */
#include "zelvio/face_detection/face_detection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zelvio/core/log_capture.h"
#include "zelvio/mouth_alignment/mouth_alignment.h"

namespace zv::face_detection {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, in which the slot searches and the models are written.
class FaceDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders.
    dir_ = fs::temp_directory_path() /
           ("zelvio-faces-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same name may have left, as a stale model would be
    // found.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A slot that looks for models/face_detector.onnx under dir_/work only.
  DetectorSlot slot() {
    // Captured by value, so the search does not refer back to the fixture.
    const fs::path work = dir_ / "work";
    // Returned as a temporary built directly in the caller's variable; a slot holds a mutex and
    // cannot be moved.
    return DetectorSlot([work] { return ModelSearch{work, std::nullopt, std::nullopt}; });
  }
  void model(const std::string& spec, const fs::path& out) {
    fs::create_directories(out.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the spec is fully on
    // disk before the script reads it.
    std::ofstream(dir_ / "spec.json") << spec;
    const std::string cmd = std::string(ZELVIO_PYTHON_EXE) + " " ZELVIO_FACE_MODELS_SCRIPT " " +
                            out.string() + " " + (dir_ / "spec.json").string();
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << spec;
  }
  fs::path model_path() const { return dir_ / "work" / "models" / "face_detector.onnx"; }
  fs::path dir_;
};

struct Pixels {
  std::uint32_t w, h;
  std::vector<std::uint8_t> rgb;
  // Points into rgb, so the Pixels object must outlive the view.
  ImageView view() const { return {rgb.data(), w, h, 3}; }
};

// Left half one colour, right half another.
Pixels halves(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 3> left,
              std::array<std::uint8_t, 3> right) {
  Pixels p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    // i % w is the column. With an odd width the middle column belongs to the right half.
    const auto& c = (i % w) < w / 2 ? left : right;
    std::copy(c.begin(), c.end(), p.rgb.begin() + std::ptrdiff_t(3 * i));
  }
  return p;
}

// In the overlap case 0.09765625 × 1024 is 100 px and 0.029296875 × 1024 is 30 px; at equal height
// that is 30 / 100 = 0.30, so the weaker face goes. The box from 512 to 541 shares 29 of 100 px
// and stays. The 0.65 candidate ends left of where it starts and is dropped before any overlap is
// measured. In the clamping case, 1.25 and 1.5 both clamp to 1024, leaving no width.
TEST_F(FaceDetectorTest, ThresholdsClampingOrderAndOutputForms) {
  struct Box {
    float x1, y1, x2, y2, confidence;
  };
  // Faces are listed in the order detection must return them. An empty log means that the closing
  // line with the number of faces is expected instead.
  struct Case {
    const char* name;
    std::string spec;
    Pixels image;
    std::vector<Box> faces;
    std::string log;  // a line that must be logged
  };
  // One colour throughout; what matters is the size, which turns fractions into pixels: 0.5 × 1024
  // = 512, 0.25 × 64 = 16.
  const Pixels grey = halves(1024, 64, {90, 90, 90}, {90, 90, 90});
  // Pixel positions are dyadic fractions of 1024 × 64, so every product is exact.
  const Case cases[] = {
      {"0.6 as f32 kept, 0.599 not",
       R"({"candidates": [{"score": 0.6, "box": [0, 0, 0.5, 1]},
                          {"score": 0.599, "box": [0.5, 0, 1, 1]}]})",
       grey,
       {{0, 0, 512, 64, 0.6f}},
       ""},
      {"IoU 0.30 suppresses, 0.29 keeps",
       R"({"candidates": [{"score": 0.9, "box": [0, 0, 0.09765625, 1]},
                          {"score": 0.8, "box": [0, 0, 0.029296875, 1]},
                          {"score": 0.7, "box": [0.5, 0, 0.59765625, 1]},
                          {"score": 0.65, "box": [0.5, 0, 0.0283203125, 1]},
                          {"score": 0.66, "box": [0.5, 0, 0.5283203125, 1]}]})",
       grey,
       {{0, 0, 100, 64, 0.9f}, {512, 0, 612, 64, 0.7f}, {512, 0, 541, 64, 0.66f}},
       ""},
      {"clamped, emptied, equal confidences in model order",
       R"({"candidates": [{"score": 0.7, "box": [-0.5, 0.25, 0.5, 1.5]},
                          {"score": 0.8, "box": [1.25, 0, 1.5, 0.5]},
                          {"score": 0.7, "box": [0.75, 0, 0.875, 0.5]},
                          {"score": 0.95, "box": [0.5, 0.5, 0.625, 0.75]}]})",
       grey,
       {{512, 32, 640, 48, 0.95f}, {0, 16, 512, 64, 0.7f}, {768, 0, 896, 32, 0.7f}},
       ""},
      {"swapped graph outputs",
       R"({"order": "boxes", "candidates": [{"score": 0.75, "box": [0.25, 0.25, 0.5, 0.5]}]})",
       grey,
       {{256, 16, 512, 32, 0.75f}},
       ""},
      // 3000 × 3000 stretched to 320 × 240, regions kept off the blurred middle columns. Red
      // 127 on the left is exactly 0 after (v − 127) / 128, so the first candidate scores
      // exactly 0.6 (any other scaling falls below, or lifts the third); the black right half
      // gives 0.2 + 0.5 × 127 / 128; blue 255 in channel 2 gives 0.1.
      {"3000 x 3000 stretched",
       R"({"candidates": [
            {"score": {"channel": 0, "cols": [0, 150], "rows": [0, 240], "w": 0.5, "b": 0.6}, "box": [0.1, 0.2, 0.3, 0.4]},
            {"score": {"channel": 0, "cols": [170, 320], "rows": [0, 240], "w": -0.5, "b": 0.2}, "box": [0.6, 0.2, 0.9, 0.4]},
            {"score": {"channel": 2, "cols": [0, 150], "rows": [0, 240], "w": -0.5, "b": 0.6}, "box": [0.1, 0.6, 0.3, 0.8]}]})",
       halves(3000, 3000, {127, 0, 255}, {0, 0, 0}),
       {{1800, 600, 2700, 1200, 0.696f}, {300, 600, 900, 1200, 0.6f}},
       ""},
      {"one output",
       R"({"outputs": 1, "candidates": [{"score": 0.9, "box": [0, 0, 1, 1]}]})",
       grey,
       {},
       "[zelvio_lib::face_detection][ERROR] Sortie modèle inattendue: 1 tenseur(s)"},
      {"rank-2 outputs",
       R"({"rank": 2, "candidates": [{"score": 0.9, "box": [0, 0, 1, 1]}, {"score": 0.9, "box": [0, 0, 1, 1]}]})",
       grey,
       {},
       "[zelvio_lib::face_detection][WARN] Format de sortie inattendu: scores=[2, 2] boxes=[2, 4]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model(c.spec, model_path());
    log::LogCapture logs;
    // A new slot for each case: a loaded slot would keep the previous case's model although the
    // file has been rewritten.
    DetectorSlot s = slot();
    const auto faces = s.detect(c.image.view());
    // Must stop on a mismatch, since the loop below indexes the expected faces by the detected
    // count.
    ASSERT_EQ(faces.size(), c.faces.size()) << logs.all();
    for (std::size_t i = 0; i < faces.size(); ++i) {
      EXPECT_FLOAT_EQ(faces[i].x1, c.faces[i].x1) << i;
      EXPECT_FLOAT_EQ(faces[i].y1, c.faces[i].y1) << i;
      EXPECT_FLOAT_EQ(faces[i].x2, c.faces[i].x2) << i;
      EXPECT_FLOAT_EQ(faces[i].y2, c.faces[i].y2) << i;
      EXPECT_NEAR(faces[i].confidence, c.faces[i].confidence, 1e-3) << i;
      // A score on the threshold is checked exactly, as the tolerance above would hide a small
      // drift.
      if (c.faces[i].confidence == 0.6f) {
        EXPECT_EQ(faces[i].confidence, 0.6f) << i;
      }
      // Landmarks are proportions of the clamped box.
      const float w = faces[i].x2 - faces[i].x1, h = faces[i].y2 - faces[i].y1;
      EXPECT_FLOAT_EQ(faces[i].left_eye_x, (faces[i].x1 + faces[i].x2) * 0.5f - 0.22f * w);
      EXPECT_FLOAT_EQ(faces[i].mouth_right_y, (faces[i].y1 + faces[i].y2) * 0.5f + 0.28f * h);
    }
    if (!c.log.empty()) {
      // Exactly one occurrence: the failure is reported, and not twice.
      EXPECT_EQ(logs.count(c.log), 1) << logs.all();
    } else {
      EXPECT_EQ(logs.count("[DEBUG] Ultra-Light: " + std::to_string(c.faces.size()) +
                           " visage(s) après NMS"),
                1)
          << logs.all();
    }
  }
}

// Uses one slot all the way through: no file, then an unreadable file, then a working model. It
// shows that no failure is remembered by the slot.
TEST_F(FaceDetectorTest, WithoutAModelNothingIsFoundUntilOneIsCopiedIn) {
  const Pixels img = halves(64, 48, {10, 10, 10}, {10, 10, 10});
  DetectorSlot s = slot();
  for (int attempt = 0; attempt < 2; ++attempt) {
    log::LogCapture logs;
    // This call and the next each search for the model, hence two of every search warning per
    // attempt; the line about a skipped detection comes from detect alone and appears once.
    EXPECT_TRUE(s.detect(img.view()).empty());
    EXPECT_FALSE(s.ensure_loaded());
    // Searched again on every call, with the same lines.
    EXPECT_EQ(logs.count("[WARN] Modèle de détection faciale non trouvé: " + model_path().string()),
              2)
        << logs.all();
    EXPECT_EQ(logs.count(
                  "[WARN] L'alignement et l'anonymisation automatiques ne seront pas disponibles."),
              2);
    EXPECT_EQ(logs.count("face_detector.onnx dans le dossier models/"), 2);
    EXPECT_EQ(logs.count("[DEBUG] Modèle IA non disponible, détection ignorée"), 1);
  }
  // A file the engine cannot read fails at load, and is tried again next time.
  fs::create_directories(model_path().parent_path());
  // The file now exists, so the search succeeds and the failure comes from the load.
  std::ofstream(model_path()) << "not a model";
  {
    log::LogCapture logs;
    EXPECT_TRUE(s.detect(img.view()).empty());
    EXPECT_EQ(logs.count("[ERROR] Échec du chargement du modèle de détection faciale: "), 1)
        << logs.all();
  }
  // Replaces the bad file at the same path; the still empty slot must pick it up on the next call.
  model(R"({"candidates": [{"score": 0.8, "box": [0.25, 0.25, 0.75, 0.75]}]})", model_path());
  log::LogCapture logs;
  const auto faces = s.detect(img.view());
  ASSERT_EQ(faces.size(), 1u) << logs.all();
  // 0.25 of the 64 px width.
  EXPECT_FLOAT_EQ(faces[0].x1, 16.0f);
  EXPECT_EQ(logs.count("Chargement du modèle de détection faciale (Ultra-Light MIT): " +
                       model_path().string()),
            1);
  // Holds because the detection above already filled the slot.
  EXPECT_TRUE(s.ensure_loaded());
}

TEST(EyeRegions, BandsOfTheFaceBoxes) {
  FaceDetection a;
  // The box is 100 px high, so the band runs from 40 + 18 = 58 to 40 + 56 = 96, which is 38 px.
  a.x1 = 50, a.y1 = 40, a.x2 = 250, a.y2 = 140, a.confidence = 0.9f;
  FaceDetection edge;  // touches the right edge; under 1 px high
  // Its height of 0.5 px counts as 1, giving a band of 0.38 px that is raised to 1. The width left
  // is 1000 - 900 = 100, so nothing is cut.
  edge.x1 = 900, edge.y1 = 500, edge.x2 = 1000, edge.y2 = 500.5f, edge.confidence = 0.7f;
  const auto r = eye_regions({a, edge}, 1000, 800);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FLOAT_EQ(r[0].x, 50);
  EXPECT_FLOAT_EQ(r[0].y, 58);
  EXPECT_FLOAT_EQ(r[0].w, 200);
  // A tolerance, because the height is the difference of two rounded floats.
  EXPECT_NEAR(r[0].h, 38, 1e-4);
  EXPECT_EQ(r[0].source, "ai");
  EXPECT_FLOAT_EQ(r[1].w, 100);
  EXPECT_FLOAT_EQ(r[1].h, 1);
  // Pins x as the first key, which relies on the JSON object keeping insertion order.
  EXPECT_EQ(r[0].to_json().dump().substr(0, 6), "{\"x\":5");
}

}  // namespace
}  // namespace zv::face_detection

namespace zv::face_detection {
namespace {

// Builds an after face with a known tilt and size, checks that the alignment recovers them, then
// warps a marked image to check the shift as it is really applied. The sizes differ between the
// photos so that a shift measured about the wrong centre would show.
TEST(EyeAlignment, CarriesTheAfterNoseOntoTheBeforeNoseForAnySizes) {
  struct Case {
    std::uint32_t bw, bh, aw, ah;
    float tilt;  // of the after face's eye line, degrees
    float scale;
  };
  const Case cases[] = {{800, 600, 800, 600, 0, 1},
                        {800, 600, 1600, 1000, 0, 0.5f},
                        {640, 480, 1000, 1200, 10, 0.8f}};
  for (const auto& c : cases) {
    FaceDetection before;
    before.left_eye_x = 300, before.left_eye_y = 250, before.right_eye_x = 420;
    before.right_eye_y = 250, before.nose_x = 360, before.nose_y = 300, before.confidence = 0.9f;
    // The after face: the before face's eye vector divided by `scale`, turned by `tilt`.
    const float len = 120 / c.scale, t = c.tilt * 0.017453292f;
    FaceDetection after;
    after.left_eye_x = 500, after.left_eye_y = 420;
    after.right_eye_x = 500 + len * std::cos(t), after.right_eye_y = 420 + len * std::sin(t);
    after.nose_x = 530, after.nose_y = 520, after.confidence = 0.7f;
    const EyeAlignment a = eye_alignment(before, c.bw, c.bh, after, c.aw, c.ah);
    EXPECT_NEAR(a.scale, c.scale, 1e-4);
    // Negative because the transform has to undo the after face's tilt.
    EXPECT_NEAR(a.rotation, -c.tilt, 1e-3);
    EXPECT_FLOAT_EQ(a.confidence, 0.8f);
    // One marked pixel at the after nose, rendered through the transform, lands on the before
    // nose.
    imaging::RgbaImage img{c.aw, c.ah, std::vector<std::uint8_t>(std::size_t(c.aw) * c.ah * 4, 0)};
    // Marks a 2 × 2 square in the red channel, so that at scale 0.5 it still covers about one
    // output pixel.
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        img.rgba[(std::size_t(520 + dy) * c.aw + std::size_t(530 + dx)) * 4] = 255;
    const auto out =
        mouth_alignment::warp_aligned_image(img, {a.tx, a.ty, a.scale, a.rotation}, c.bw, c.bh);
    // Brightness-weighted centre of the red channel, which finds the mark even when resampling has
    // spread it over several pixels.
    double sx = 0, sy = 0, sw = 0;
    for (std::uint32_t y = 0; y < c.bh; ++y)
      for (std::uint32_t x = 0; x < c.bw; ++x) {
        const double v = out.rgba[(std::size_t(y) * c.bw + x) * 4];
        sx += v * x, sy += v * y, sw += v;
      }
    // A mark that landed outside the output leaves a zero sum, and the divisions below would mean
    // nothing.
    ASSERT_GT(sw, 0);
    // The marked square's centre is half a pixel past the nose, scaled.
    EXPECT_NEAR(sx / sw, 360 + 0.5 * c.scale, 1.0) << c.aw << "x" << c.ah;
    EXPECT_NEAR(sy / sw, 300 + 0.5 * c.scale, 1.0) << c.aw << "x" << c.ah;
  }
}

}  // namespace
}  // namespace zv::face_detection
