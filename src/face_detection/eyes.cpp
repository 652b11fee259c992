// Eye bands from detected faces, the eye-detection command and the alignment by the eyes.
#include <cmath>
#include <fstream>

#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/imaging/decode.h"

namespace zv::face_detection {
namespace {

constexpr const char* kTarget = "zelvio_lib::face_detection";

// Borrows the pixels: the image must outlive the view.
ImageView view_of(const imaging::RgbImage& img) {
  return {img.rgb.data(), img.width, img.height, 3};
}

// Tells "no model" from "no face": both give an empty regions list, but aiAvailable is false only
// in the first case. An unreadable or undecodable image is an error whether or not a model is
// there.
Result<ordered_json> anonymize_detect_eyes_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("imagePath");
  // Opened only to get the system's reason for a failure, which must be read before another call
  // changes it.
  if (std::ifstream f(path, std::ios::binary); !f)
    return fail("Ouverture image échouée: " + last_os_error_text());
  auto img = imaging::decode_general_rgb(path);
  if (!img) return fail("Décodage image échoué: " + img.error());
  const bool available = process_detector().ensure_loaded();
  ordered_json regions = ordered_json::array();
  // Skipped without a model, since detecting would repeat the search and its warnings.
  if (available)
    for (const EyeRegion& r : detect_face_regions(view_of(*img))) regions.push_back(r.to_json());
  ordered_json out;
  out["aiAvailable"] = available;
  out["regions"] = std::move(regions);
  out["imageWidth"] = img->width;
  out["imageHeight"] = img->height;
  return out;
}

}  // namespace

ordered_json EyeRegion::to_json() const {
  ordered_json j;
  j["x"] = double(x);
  j["y"] = double(y);
  j["w"] = double(w);
  j["h"] = double(h);
  j["confidence"] = double(confidence);
  j["source"] = source;
  return j;
}

// Gives one region per face, in the same order. A box 200 px high starting at y = 100 yields a
// band from 136 to 212, 76 px high.
std::vector<EyeRegion> eye_regions(const std::vector<FaceDetection>& faces, std::uint32_t width,
                                   std::uint32_t height) {
  std::vector<EyeRegion> out;
  const float W = float(width), H = float(height);
  for (const FaceDetection& f : faces) {
    // Sides under 1 px count as 1, so a degenerate box still gives a band.
    const float fw = std::max(f.x2 - f.x1, 1.0f), fh = std::max(f.y2 - f.y1, 1.0f);
    const float top = f.y1 + 0.18f * fh, bottom = f.y1 + 0.56f * fh;
    EyeRegion r;
    r.x = std::max(f.x1, 0.0f);
    r.y = std::max(top, 0.0f);
    // Uses the x already moved into the image, so the width left is measured from there; the outer
    // floor keeps at least 1 px even at the very edge.
    r.w = std::max(std::min(W - r.x, fw), 1.0f);
    r.h = std::max(std::min(bottom - top, H - r.y), 1.0f);
    r.confidence = f.confidence;
    r.source = "ai";
    out.push_back(r);
  }
  return out;
}

std::vector<EyeRegion> detect_face_regions(const ImageView& image) {
  return eye_regions(detect_faces(image), image.width, image.height);
}

// Scale is the ratio of the eye distances: 120 px before and 240 px after give 0.5. Rotation is
// the before eye line's angle minus the after one's, in degrees.
EyeAlignment eye_alignment(const FaceDetection& before, std::uint32_t before_w,
                           std::uint32_t before_h, const FaceDetection& after,
                           std::uint32_t after_w, std::uint32_t after_h) {
  const float dxb = before.right_eye_x - before.left_eye_x,
              dyb = before.right_eye_y - before.left_eye_y;
  const float dxa = after.right_eye_x - after.left_eye_x,
              dya = after.right_eye_y - after.left_eye_y;
  EyeAlignment a;
  a.rotation = (std::atan2(dyb, dxb) - std::atan2(dya, dxa)) * 57.29578f;
  const float da = std::hypot(dxa, dya);
  // Eyes 1 px apart or less give no usable distance; the scale then stays 1 instead of dividing by
  // almost nothing.
  a.scale = da > 1.0f ? std::hypot(dxb, dyb) / da : 1.0f;
  // The shift as the alignment transform reads it, about the two images' centres: the after
  // nose, turned and scaled about its centre, lands on the before nose.
  const float theta = a.rotation * 0.017453292f, c = std::cos(theta), s = std::sin(theta);
  // Both noses are taken relative to their own image's centre, which lets the photos differ in
  // size. With no turn and scale 0.5, a nose at (530, 520) in 1600 × 1000 is (-270, 20) from the
  // centre; a before nose at (360, 300) in 800 × 600 is (-40, 0); so tx = -40 + 135 = 95 and ty =
  // 0 - 10 = -10.
  const float ax = after.nose_x - float(after_w) * 0.5f, ay = after.nose_y - float(after_h) * 0.5f;
  a.tx = (before.nose_x - float(before_w) * 0.5f) - a.scale * (c * ax - s * ay);
  a.ty = (before.nose_y - float(before_h) * 0.5f) - a.scale * (s * ax + c * ay);
  a.confidence = (before.confidence + after.confidence) * 0.5f;
  return a;
}

// Both photos are searched before either result is tested; if neither has a face, only the before
// photo is reported. Index 0 is the most confident face because detection returns them sorted.
std::optional<EyeAlignment> align_by_eyes(const ImageView& before, const ImageView& after) {
  ZV_INFO(kTarget, "Détection faciale IA pour l'alignement avant/après");
  const auto fb = detect_faces(before);
  const auto fa = detect_faces(after);
  if (fb.empty()) {
    ZV_WARN(kTarget, "Aucun visage détecté sur l'image AVANT");
    return std::nullopt;
  }
  if (fa.empty()) {
    ZV_WARN(kTarget, "Aucun visage détecté sur l'image APRÈS");
    return std::nullopt;
  }
  ZV_INFO(kTarget, "Visage détecté - Before: conf={:.2f}, After: conf={:.2f}", fb[0].confidence,
          fa[0].confidence);
  ZV_INFO(kTarget, "Alignement par les yeux");
  const EyeAlignment a =
      eye_alignment(fb[0], before.width, before.height, fa[0], after.width, after.height);
  ZV_INFO(kTarget, "Transform calculé: rotation={:.2f}°, scale={:.3f}, translate=({:.1f}, {:.1f})",
          a.rotation, a.scale, a.tx, a.ty);
  return a;
}

void register_commands(cmd::Registry& r) {
  r.add("anonymize_detect_eyes", cmd::Mode::Sync, &anonymize_detect_eyes_cmd);
}

}  // namespace zv::face_detection
