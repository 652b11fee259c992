// The face-detection model (on OpenCV's dnn module, CPU, in the module of onnx_net.h), and the
// detector slot. Inputs are stretched to 320 × 240 with our own triangle resample; outputs are
// taken by position and told apart by their shapes, since OpenCV lists them in its own order.
#include <dlfcn.h>

#include <algorithm>
#include <system_error>

#include "onnx_net.h"
#include "zelvio/core/log.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/imaging/resample.h"

namespace zv::face_detection {

namespace {

// The target passed to each log call here; it shows up in the logged lines, so tests that match on
// it depend on this text.
constexpr const char* kTarget = "zelvio_lib::face_detection";
constexpr int kInW = kNetInW, kInH = kNetInH;
// Inclusive: a confidence of exactly 0.6f passes, 0.599 is dropped.
constexpr float kScoreThreshold = 0.6f;
// Inclusive as well: an overlap of exactly 0.3 is enough to drop the less confident face.
constexpr float kOverlapThreshold = 0.3f;

// Guards g_models_dir, which is written at most once and copied out under the lock.
std::mutex g_models_m;
std::optional<std::filesystem::path> g_models_dir;

// Follows symbolic links and accepts whatever exists, a folder included. A status that cannot be
// read counts as absent.
bool present(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

// The image stretched to 320 × 240 in its own layout, then as RGB.
std::optional<std::vector<std::uint8_t>> stretched_rgb(const ImageView& img) {
  // Multiplied as size_t, so large images do not wrap at 32 bits. Null data and zero sides must be
  // ruled out beforehand, as DetectorSlot::detect does.
  const std::size_t n = std::size_t(img.width) * img.height * std::size_t(img.channels);
  const std::span<const std::uint8_t> px(img.data, n);
  // A failed placeholder that each accepted channel count replaces.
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
  // Grey repeats its single byte three times; RGBA advances four bytes a pixel and leaves the
  // alpha behind.
  std::vector<std::uint8_t> rgb(std::size_t(kInW) * kInH * 3);
  for (std::size_t i = 0; i < std::size_t(kInW) * kInH; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      rgb[3 * i + c] = img.channels == 1 ? (*r)[i] : (*r)[4 * i + c];
  return rgb;
}

std::string shape_text(const NetTensor& t) {
  std::string s = "[";
  for (std::size_t i = 0; i < t.shape.size(); ++i)
    s += (i ? ", " : "") + std::to_string(t.shape[i]);
  return s + "]";
}

// The engine's module, opened once: beside the program, else where the build put it (for the
// tests' programs). Null with the loader's error text when it cannot be opened.
const NetApi* net_api(std::string& error) {
  // A function-local static: concurrent first callers wait for one initialisation, and its
  // outcome, a failure included, is kept for the life of the process.
  static const std::pair<const NetApi*, std::string> opened = [] {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::vector<std::filesystem::path> places;
    if (!ec) places.push_back(exe.parent_path() / kNetModuleFile);
    places.emplace_back(ZELVIO_FACE_NET_BUILD_PATH);
    std::string why;
    for (const auto& p : places) {
      // Absent files are passed over without a loader error, so `why` stays empty unless a file
      // was there and could not be used.
      if (!present(p)) continue;
      // RTLD_NOW resolves every function at once, so an unresolved one fails here and not in the
      // middle of a detection; RTLD_LOCAL keeps the module's symbols out of later lookups.
      void* module = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      auto entry =
          module ? reinterpret_cast<NetModuleEntry>(::dlsym(module, kNetModuleEntry)) : nullptr;
      // The module is left open: the returned table points into it and must stay valid.
      if (entry) return std::pair<const NetApi*, std::string>(entry(), "");
      why = ::dlerror();
    }
    return std::pair<const NetApi*, std::string>(
        nullptr, why.empty() ? std::string(kNetModuleFile) + " introuvable" : why);
  }();
  error = opened.second;
  return opened.first;
}

// Shared area over united area. Each side of the intersection is floored at 0, otherwise two boxes
// apart on both axes would multiply two negative sides into a positive area. Boxes spanning x
// 0–100 and 50–150 over the same 10 px of height share 500 of 1500, about 0.33, which counts as
// the same face.
float iou(const FaceDetection& c, const FaceDetection& k) {
  const float iw = std::max(0.0f, std::min(c.x2, k.x2) - std::max(c.x1, k.x1));
  const float ih = std::max(0.0f, std::min(c.y2, k.y2) - std::max(c.y1, k.y1));
  const float inter = iw * ih;
  const float uni = std::max(0.0f, (c.x2 - c.x1) * (c.y2 - c.y1)) +
                    std::max(0.0f, (k.x2 - k.x1) * (k.y2 - k.y1)) - inter;
  // Two boxes without area have no union to divide by.
  return uni > 0.0f ? inter / uni : 0.0f;
}

// The points come from the box alone, not from the net. A box from (100, 50) to (200, 150) has its
// centre at (150, 100), which puts the eyes at (128, 82) and (172, 82), the nose at (150, 102) and
// the mouth corners at (133, 128) and (167, 128). Both eyes share one height, so the eye line is
// level.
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

// Owns one loaded net together with the table that made it, since the net can only be freed by
// that table's release. Copying is deleted because two owners would release the same net twice.
class FaceDetector {
 public:
  FaceDetector(const NetApi* a, void* n) : api(a), net(n) {}
  ~FaceDetector() { api->release(net); }
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;
  const NetApi* api;
  void* net;
};

// The first folder stored wins; a later call leaves it untouched.
void store_models_resource_dir(std::filesystem::path dir) {
  std::lock_guard l(g_models_m);
  if (!g_models_dir) g_models_dir = std::move(dir);
}

std::optional<std::filesystem::path> models_resource_dir() {
  std::lock_guard l(g_models_m);
  return g_models_dir;
}

// working_dir stays empty, which makes the first candidate a path relative to the current folder.
// If the program's link cannot be read, program_dir stays unset and that place is not searched.
ModelSearch ModelSearch::of_process() {
  ModelSearch s;
  s.resource_models_dir = models_resource_dir();
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.program_dir = exe.has_parent_path() ? exe.parent_path() : std::filesystem::path(".");
  return s;
}

namespace {

// Uses the first candidate that exists. If that file then fails to load, the later candidates are
// not tried; the result is null and the slot stays empty.
std::unique_ptr<FaceDetector> load_face_detector(const ModelSearch& search) {
  const std::filesystem::path relative = search.working_dir / "models" / "face_detector.onnx";
  std::vector<std::filesystem::path> candidates{relative};
  if (search.resource_models_dir)
    candidates.push_back(*search.resource_models_dir / "face_detector.onnx");
  if (search.program_dir)
    candidates.push_back(*search.program_dir / "models" / "face_detector.onnx");
  // Starts at the working-folder path so that the warning has a path to name when no candidate
  // exists.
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
  // Filled by net_api when the module cannot be opened, or by load when the model is refused, so
  // one log line serves both failures.
  std::string error;
  const NetApi* api = net_api(error);
  void* net = api ? api->load(chosen.string(), error) : nullptr;
  if (!net) {
    ZV_ERROR(kTarget, "Échec du chargement du modèle de détection faciale: {}", error);
    return nullptr;
  }
  ZV_INFO(kTarget, "Modèle de détection faciale Ultra-Light MIT chargé (moteur CPU OpenCV dnn)");
  return std::make_unique<FaceDetector>(api, net);
}

// Stretches the image, runs the net, then filters, sorts and thins out the candidates. The caller
// holds the slot's lock and has checked that the image has pixels. Failures are logged and give an
// empty list.
std::vector<FaceDetection> run_detection(FaceDetector& d, const ImageView& img) {
  const float W = float(img.width), H = float(img.height);
  const auto rgb = stretched_rgb(img);
  if (!rgb) {
    ZV_ERROR(kTarget, "Échec de l'inférence de détection faciale: image de {}x{} illisible",
             img.width, img.height);
    return {};
  }
  std::vector<NetTensor> outs;
  if (std::string error; !d.api->forward(d.net, *rgb, outs, error)) {
    ZV_ERROR(kTarget, "Échec de l'inférence de détection faciale: {}", error);
    return {};
  }
  if (outs.size() < 2) {
    ZV_ERROR(kTarget, "Sortie modèle inattendue: {} tenseur(s)", outs.size());
    return {};
  }
  const std::string& f0 = outs[0].float_failure;
  const std::string& f1 = outs[1].float_failure;
  // Both outputs must have read as floats; otherwise their values are empty and must not be
  // indexed.
  if (f0 != "None" || f1 != "None") {
    ZV_ERROR(kTarget, "Erreur extraction outputs: {} / {}", f0, f1);
    return {};
  }
  // Scores end in a dimension of 2, as in [1, n, 2], and boxes in 4. If the first output does not
  // end in 2 the second is taken for the scores, and the check below catches a wrong guess.
  const bool first_is_scores = !outs[0].shape.empty() && outs[0].shape.back() == 2;
  const NetTensor& scores = first_is_scores ? outs[0] : outs[1];
  const NetTensor& boxes = first_is_scores ? outs[1] : outs[0];
  const auto& ss = scores.shape;
  const auto& bs = boxes.shape;
  // These conditions keep the reads below in range: column 1 of a score row, columns 0 to 3 of a
  // box row, and the same n for both. Only the first batch entry is read.
  const bool ok = ss.size() == 3 && ss[0] >= 1 && ss[1] > 0 && ss[2] >= 2 && bs.size() == 3 &&
                  bs[0] >= 1 && bs[1] == ss[1] && bs[2] >= 4;
  if (!ok) {
    ZV_WARN(kTarget, "Format de sortie inattendu: scores={} boxes={}", shape_text(scores),
            shape_text(boxes));
    return {};
  }
  const int n = ss[1], sw = ss[2], bw = bs[2];
  const float* s = scores.values.data();
  const float* b = boxes.values.data();
  std::vector<FaceDetection> found;
  for (int i = 0; i < n; ++i) {
    // Rows are sw wide and column 1 holds the confidence: with sw = 2, candidate 3 is read at
    // index 7.
    const float conf = s[i * sw + 1];
    // Negated so that a NaN score is dropped too.
    if (!(conf >= kScoreThreshold)) continue;
    // Box corners are fractions of the image, so the stretch needs no undoing: 0.25 on a 1024 px
    // width is 256.
    const float x1 = std::clamp(b[i * bw + 0] * W, 0.0f, W),
                x2 = std::clamp(b[i * bw + 2] * W, 0.0f, W);
    // Drops swapped corners and boxes wholly outside, whose two sides clamp to the same edge.
    if (!(x1 < x2)) continue;
    const float y1 = std::clamp(b[i * bw + 1] * H, 0.0f, H),
                y2 = std::clamp(b[i * bw + 3] * H, 0.0f, H);
    if (!(y1 < y2)) continue;
    found.push_back(with_landmarks(x1, y1, x2, y2, conf));
  }
  // Stable, so equal confidences keep the model's order and the result is repeatable.
  std::stable_sort(found.begin(), found.end(), [](const FaceDetection& a, const FaceDetection& c) {
    return a.confidence > c.confidence;
  });
  // Greedy suppression over the sorted list: a candidate is compared with kept faces only, so one
  // already dropped cannot suppress another.
  std::vector<FaceDetection> kept;
  for (const FaceDetection& c : found)
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const FaceDetection& k) { return iou(c, k) >= kOverlapThreshold; }))
      kept.push_back(c);
  ZV_DEBUG(kTarget, "Ultra-Light: {} visage(s) après NMS", kept.size());
  return kept;
}

}  // namespace

// The search is stored, not run: each load attempt calls it afresh and sees a models folder
// recorded in the meantime.
DetectorSlot::DetectorSlot(std::function<ModelSearch()> search) : search_(std::move(search)) {}
// Defined here because the header only declares FaceDetector, and unique_ptr needs the complete
// type to delete it.
DetectorSlot::~DetectorSlot() = default;

// The lock is held through the load, so two threads cannot load twice. A model once loaded is
// never replaced.
bool DetectorSlot::ensure_loaded() {
  std::lock_guard lock(mutex_);
  if (!detector_) detector_ = load_face_detector(search_());
  return detector_ != nullptr;
}

// Repeats the lazy load instead of calling ensure_loaded, which would lock the same non-recursive
// mutex again. The lock also covers the inference, as setting the input and running the net are
// two steps on shared state.
std::vector<FaceDetection> DetectorSlot::detect(const ImageView& image) {
  std::lock_guard lock(mutex_);
  if (!detector_) detector_ = load_face_detector(search_());
  if (!detector_) {
    ZV_DEBUG(kTarget, "Modèle IA non disponible, détection ignorée");
    return {};
  }
  // Tested after the load, so an empty image still triggers it; it then logs the same line as a
  // photo without faces.
  if (!image.data || image.width == 0 || image.height == 0) {
    ZV_DEBUG(kTarget, "Ultra-Light: {} visage(s) après NMS", 0);
    return {};
  }
  return run_detection(*detector_, image);
}

// Built on first use; the language makes that initialisation thread-safe.
DetectorSlot& process_detector() {
  static DetectorSlot slot;
  return slot;
}

std::vector<FaceDetection> detect_faces(const ImageView& image) {
  return process_detector().detect(image);
}

}  // namespace zv::face_detection
