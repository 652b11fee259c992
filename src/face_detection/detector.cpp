// The face-detection model on OpenCV's dnn module (CPU), and the detector slot. Inputs are
// stretched to 320 × 240 with our own triangle resample; outputs are taken by position and told
// apart by their shapes, since OpenCV lists them in its own order.
#include <algorithm>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <system_error>

#include "zelvio/core/log.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/imaging/resample.h"

namespace zv::face_detection {

namespace {

constexpr const char* kTarget = "zelvio_lib::face_detection";
constexpr int kInW = 320, kInH = 240;
constexpr float kScoreThreshold = 0.6f;
constexpr float kOverlapThreshold = 0.3f;

std::mutex g_models_m;
std::optional<std::filesystem::path> g_models_dir;

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

cv::Mat input_blob(const std::vector<std::uint8_t>& rgb) {
  const int dims[] = {1, 3, kInH, kInW};
  cv::Mat blob(4, dims, CV_32F);
  float* out = blob.ptr<float>();
  const std::size_t plane = std::size_t(kInW) * kInH;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      out[c * plane + i] = (float(rgb[3 * i + c]) - 127.0f) * 0.0078125f;
  return blob;
}

// The image stretched to 320 × 240 in its own layout, then as RGB.
std::optional<std::vector<std::uint8_t>> stretched_rgb(const ImageView& img) {
  const std::size_t n = std::size_t(img.width) * img.height * std::size_t(img.channels);
  const std::span<const std::uint8_t> px(img.data, n);
  Result<std::vector<std::uint8_t>> r = fail("");
  switch (img.channels) {
    case 1:
      r = imaging::resize_plane8(px, img.width, img.height, kInW, kInH,
                                imaging::ResizeFilter::Triangle);
      break;
    case 3:
      r = imaging::resize_rgb8(px, img.width, img.height, kInW, kInH,
                              imaging::ResizeFilter::Triangle);
      break;
    case 4:
      r = imaging::resize_rgba8(px, img.width, img.height, kInW, kInH,
                               imaging::ResizeFilter::Triangle);
      break;
    default:
      return std::nullopt;
  }
  if (!r) return std::nullopt;
  if (img.channels == 3) return std::move(r).value();
  std::vector<std::uint8_t> rgb(std::size_t(kInW) * kInH * 3);
  for (std::size_t i = 0; i < std::size_t(kInW) * kInH; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      rgb[3 * i + c] = img.channels == 1 ? (*r)[i] : (*r)[4 * i + c];
  return rgb;
}

std::string shape_text(const cv::Mat& m) {
  std::string s = "[";
  for (int i = 0; i < m.dims; ++i) s += (i ? ", " : "") + std::to_string(m.size[i]);
  return s + "]";
}

// "None" when the output reads as 32-bit floats, else "Some(reason)".
std::string float_view_failure(const cv::Mat& m) {
  if (m.depth() == CV_32F && m.isContinuous()) return "None";
  return "Some(type " + cv::typeToString(m.type()) + " au lieu de CV_32F)";
}

float iou(const FaceDetection& c, const FaceDetection& k) {
  const float iw = std::max(0.0f, std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
  const float ih = std::max(0.0f, std::min(c.y2, k.y2) - std::max(c.y1, k.y1));
  const float inter = iw * ih;
  const float uni = std::max(0.0f, (c.x2 - c.x1) * (c.y2 - c.y1)) +
                    std::max(0.0f, (k.x2 - k.x1) * (k.y2 - k.y1)) - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

FaceDetection with_landmarks(float x1, float y1, float x2, float y2, float confidence) {
  const float w = x2 - x1, h = y2 - y1, cx = (x1 + x2) * 0.5f, cy = (y1 + y2) * 0.5f;
  FaceDetection f;
  f.x1 = x1, f.y1 = y1, f.x2 = x2, f.y2 = y2;
  f.left_eye_x = cx - 0.22f * w, f.left_eye_y = cy - 0.18f * h;
  f.right_eye_x = cx + 0.22f * w, f.right_eye_y = cy - 0.18f * h;
  f.nose_x = cx, f.nose_y = cy + 0.02f * h;
  f.mouth_left_x = cx - 0.17f * w, f.mouth_left_y = cy + 0.28f * h;
  f.mouth_right_x = cx + 0.17f * w, f.mouth_right_y = cy + 0.28f * h;
  f.confidence = confidence;
  return f;
}

}  // namespace

class FaceDetector {
 public:
  cv::dnn::Net net;
  std::vector<cv::String> outputs;
};

void store_models_resource_dir(std::filesystem::path dir) {
  std::lock_guard l(g_models_m);
  if (!g_models_dir) g_models_dir = std::move(dir);
}

std::optional<std::filesystem::path> models_resource_dir() {
  std::lock_guard l(g_models_m);
  return g_models_dir;
}

ModelSearch ModelSearch::of_process() {
  ModelSearch s;
  s.resource_models_dir = models_resource_dir();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.program_dir = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(".");
  return s;
}

namespace {

std::unique_ptr<FaceDetector> load_face_detector(const ModelSearch& search) {
  const std::filesystem::path relative = search.working_dir / "models" / "face_detector.onnx";
  std::vector<std::filesystem::path> candidates{relative};
  if (search.resource_models_dir)
    candidates.push_back(*search.resource_models_dir / "face_detector.onnx");
  if (search.program_dir)
    candidates.push_back(*search.program_dir / "models" / "face_detector.onnx");
  std::filesystem::path chosen = relative;
  for (const auto& c : candidates)
    if (present(c)) {
      chosen = c;
      break;
    }
  if (!present(chosen)) {
    ZV_WARN(kTarget, "Modèle de détection faciale non trouvé: {}", chosen.string());
    ZV_WARN(kTarget, "L'alignement et l'anonymisation automatiques ne seront pas disponibles.");
    ZV_INFO(kTarget,
            "Placez le fichier face_detector.onnx dans le dossier models/ livré avec les "
            "ressources de l'application.");
    return nullptr;
  }
  ZV_INFO(kTarget, "Chargement du modèle de détection faciale (Ultra-Light MIT): {}",
          chosen.string());
  try {
    auto d = std::make_unique<FaceDetector>();
    d->net = cv::dnn::readNetFromONNX(chosen.string());
    d->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    d->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    d->outputs = d->net.getUnconnectedOutLayersNames();
    // One run at load, so that a file the engine cannot plan fails here and not per photo.
    d->net.setInput(input_blob(std::vector<std::uint8_t>(std::size_t(kInW) * kInH * 3, 127)));
    std::vector<cv::Mat> warm;
    d->net.forward(warm, d->outputs);
    ZV_INFO(kTarget, "Modèle de détection faciale Ultra-Light MIT chargé (moteur CPU OpenCV dnn)");
    return d;
  } catch (const cv::Exception& e) {
    ZV_ERROR(kTarget, "Échec du chargement du modèle de détection faciale: {}", e.what());
  } catch (const std::exception& e) {
    ZV_ERROR(kTarget, "Échec du chargement du modèle de détection faciale: {}", e.what());
  }
  return nullptr;
}

std::vector<FaceDetection> run_detection(FaceDetector& d, const ImageView& img) {
  const float W = float(img.width), H = float(img.height);
  const auto rgb = stretched_rgb(img);
  if (!rgb) {
    ZV_ERROR(kTarget, "Échec de l'inférence de détection faciale: image de {}x{} illisible",
             img.width, img.height);
    return {};
  }
  std::vector<cv::Mat> outs;
  try {
    d.net.setInput(input_blob(*rgb));
    d.net.forward(outs, d.outputs);
  } catch (const cv::Exception& e) {
    ZV_ERROR(kTarget, "Échec de l'inférence de détection faciale: {}", e.what());
    return {};
  }
  if (outs.size() < 2) {
    ZV_ERROR(kTarget, "Sortie modèle inattendue: {} tenseur(s)", outs.size());
    return {};
  }
  const std::string f0 = float_view_failure(outs[0]), f1 = float_view_failure(outs[1]);
  if (f0 != "None" || f1 != "None") {
    ZV_ERROR(kTarget, "Erreur extraction outputs: {} / {}", f0, f1);
    return {};
  }
  const bool first_is_scores = outs[0].dims > 0 && outs[0].size[outs[0].dims - 1] == 2;
  const cv::Mat& scores = first_is_scores ? outs[0] : outs[1];
  const cv::Mat& boxes = first_is_scores ? outs[1] : outs[0];
  const bool ok = scores.dims == 3 && scores.size[0] >= 1 && scores.size[1] > 0 &&
                  scores.size[2] >= 2 && boxes.dims == 3 && boxes.size[0] >= 1 &&
                  boxes.size[1] == scores.size[1] && boxes.size[2] >= 4;
  if (!ok) {
    ZV_WARN(kTarget, "Format de sortie inattendu: scores={} boxes={}", shape_text(scores),
            shape_text(boxes));
    return {};
  }
  const int n = scores.size[1], sw = scores.size[2], bw = boxes.size[2];
  const float* s = scores.ptr<float>();
  const float* b = boxes.ptr<float>();
  std::vector<FaceDetection> found;
  for (int i = 0; i < n; ++i) {
    const float conf = s[i * sw + 1];
    if (!(conf >= kScoreThreshold)) continue;
    const float x1 = std::clamp(b[i * bw + 0] * W, 0.0f, W),
                x2 = std::clamp(b[i * bw + 2] * W, 0.0f, W);
    if (!(x1 < x2)) continue;
    const float y1 = std::clamp(b[i * bw + 1] * H, 0.0f, H),
                y2 = std::clamp(b[i * bw + 3] * H, 0.0f, H);
    if (!(y1 < y2)) continue;
    found.push_back(with_landmarks(x1, y1, x2, y2, conf));
  }
  std::stable_sort(found.begin(), found.end(), [](const FaceDetection& a, const FaceDetection& c) {
    return a.confidence > c.confidence;
  });
  std::vector<FaceDetection> kept;
  for (const FaceDetection& c : found)
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const FaceDetection& k) { return iou(c, k) >= kOverlapThreshold; }))
      kept.push_back(c);
  ZV_DEBUG(kTarget, "Ultra-Light: {} visage(s) après NMS", kept.size());
  return kept;
}

}  // namespace

DetectorSlot::DetectorSlot(std::function<ModelSearch()> search) : search_(std::move(search)) {}
DetectorSlot::~DetectorSlot() = default;

bool DetectorSlot::ensure_loaded() {
  std::lock_guard lock(mutex_);
  if (!detector_) detector_ = load_face_detector(search_());
  return detector_ != nullptr;
}

std::vector<FaceDetection> DetectorSlot::detect(const ImageView& image) {
  std::lock_guard lock(mutex_);
  if (!detector_) detector_ = load_face_detector(search_());
  if (!detector_) {
    ZV_DEBUG(kTarget, "Modèle IA non disponible, détection ignorée");
    return {};
  }
  if (!image.data || image.width == 0 || image.height == 0) {
    ZV_DEBUG(kTarget, "Ultra-Light: {} visage(s) après NMS", 0);
    return {};
  }
  return run_detection(*detector_, image);
}

DetectorSlot& process_detector() {
  static DetectorSlot slot;
  return slot;
}

std::vector<FaceDetection> detect_faces(const ImageView& image) {
  return process_detector().detect(image);
}

}  // namespace zv::face_detection
