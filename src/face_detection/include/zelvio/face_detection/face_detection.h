// Faces found by an ONNX face-detection model (models/face_detector.onnx, optional), the eye
// bands derived from them, the eye-detection command and the before/after alignment by the
// eyes. Without a model every detection finds nothing. Detections are serialised process-wide
// on the detector slot's lock; everything else is stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/json.h"

namespace zv::face_detection {

// 8-bit pixels, rows top to bottom without padding: 1 (grey), 3 (RGB) or 4 (RGBA) channels.
struct ImageView {
  const std::uint8_t* data = nullptr;
  std::uint32_t width = 0, height = 0;
  int channels = 3;
};

// One face in the pixels of the image passed in; the five points are proportions of the box.
struct FaceDetection {
  float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  float left_eye_x = 0, left_eye_y = 0, right_eye_x = 0, right_eye_y = 0;
  float nose_x = 0, nose_y = 0;
  float mouth_left_x = 0, mouth_left_y = 0, mouth_right_x = 0, mouth_right_y = 0;
  float confidence = 0;
};

// The eye band of a face, in the pixels of its image.
struct EyeRegion {
  float x = 0, y = 0, w = 0, h = 0;
  float confidence = 0;
  std::string source;
  ordered_json to_json() const;
};

// The places searched for the model, in order: models/face_detector.onnx under the working
// folder, face_detector.onnx in the resource models folder, models/face_detector.onnx beside
// the program.
struct ModelSearch {
  std::filesystem::path working_dir;
  std::optional<std::filesystem::path> resource_models_dir;
  std::optional<std::filesystem::path> program_dir;
  // The running process's: relative working folder, the recorded models folder, /proc/self/exe.
  static ModelSearch of_process();
};

// The models folder that setup resolved; written once, later writes are ignored.
void store_models_resource_dir(std::filesystem::path dir);
std::optional<std::filesystem::path> models_resource_dir();

class FaceDetector;

// An optional loaded model behind one mutex, loaded lazily and retried while empty.
class DetectorSlot {
 public:
  explicit DetectorSlot(std::function<ModelSearch()> search = &ModelSearch::of_process);
  ~DetectorSlot();
  // The faces, most confident first; [] without a model or on any failure (logged).
  std::vector<FaceDetection> detect(const ImageView& image);
  // Loads the model if the slot is empty; whether the slot now holds one.
  bool ensure_loaded();

 private:
  std::function<ModelSearch()> search_;
  std::mutex mutex_;
  std::unique_ptr<FaceDetector> detector_;
};

// The process-wide slot, and the operations on it.
DetectorSlot& process_detector();
std::vector<FaceDetection> detect_faces(const ImageView& image);
std::vector<EyeRegion> detect_face_regions(const ImageView& image);

// The band from 18 % to 56 % of each face's height, its box's width, cut at the image.
std::vector<EyeRegion> eye_regions(const std::vector<FaceDetection>& faces, std::uint32_t width,
                                   std::uint32_t height);

struct EyeAlignment {
  std::string method = "eyes";
  float rotation = 0, scale = 1, tx = 0, ty = 0, confidence = 0;
};
// The turn, scale and shift (relative to the image centres, as the alignment transform reads
// it) that bring the after photo's most confident face onto the before photo's; none when a
// photo has no face.
std::optional<EyeAlignment> align_by_eyes(const ImageView& before, const ImageView& after);
// The same from two known faces and the images' sizes.
EyeAlignment eye_alignment(const FaceDetection& before, std::uint32_t before_w,
                           std::uint32_t before_h, const FaceDetection& after,
                           std::uint32_t after_w, std::uint32_t after_h);

// anonymize_detect_eyes.
void register_commands(cmd::Registry& r);

}  // namespace zv::face_detection
