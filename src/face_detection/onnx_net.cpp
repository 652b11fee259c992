/*
 * Wraps an OpenCV dnn net behind a table of three C-style functions, which the exported entry
 * point hands to whoever opens the module. The net travels as an opaque pointer: load creates it,
 * forward uses it, release deletes it. Exceptions caught on the way become false or null with an
 * error text.
 */
#include "onnx_net.h"

#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

namespace zv::face_detection {
namespace {

struct Net {
  cv::dnn::Net net;
  std::vector<cv::String> outputs;
};

// Turns interleaved RGB into three planes, scaled so that 127 becomes 0, 255 becomes 1 and 0
// becomes -0.9921875.
cv::Mat input_blob(const std::vector<std::uint8_t>& rgb) {
  const int dims[] = {1, 3, kNetInH, kNetInW};
  cv::Mat blob(4, dims, CV_32F);
  float* out = blob.ptr<float>();
  const std::size_t plane = std::size_t(kNetInW) * kNetInH;
  for (std::size_t i = 0; i < plane; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      out[c * plane + i] = (float(rgb[3 * i + c]) - 127.0f) * 0.0078125f;
  return blob;
}

// Copies the values out of the matrix; for another element type they stay empty and float_failure
// says why.
NetTensor tensor_of(const cv::Mat& m) {
  NetTensor t;
  for (int i = 0; i < m.dims; ++i) t.shape.push_back(m.size[i]);
  if (m.depth() == CV_32F && m.isContinuous()) {
    const float* p = m.ptr<float>();
    t.values.assign(p, p + m.total());
  } else {
    t.float_failure = "Some(type " + cv::typeToString(m.type()) + " au lieu de CV_32F)";
  }
  return t;
}

bool run(Net& n, const std::vector<std::uint8_t>& rgb, std::vector<cv::Mat>& outs,
         std::string& error) {
  try {
    n.net.setInput(input_blob(rgb));
    n.net.forward(outs, n.outputs);
    return true;
  } catch (const std::exception& e) {  // cv::Exception among them
    error = e.what();
    return false;
  }
}

void* load(const std::string& path, std::string& error) {
  try {
    auto n = std::make_unique<Net>();
    n->net = cv::dnn::readNetFromONNX(path);
    n->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    n->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    n->outputs = n->net.getUnconnectedOutLayersNames();
    std::vector<cv::Mat> warm;
    // A trial run on bytes of 127, an all-zero input; if it fails, the unique_ptr frees the net.
    if (!run(*n, std::vector<std::uint8_t>(std::size_t(kNetInW) * kNetInH * 3, 127), warm, error))
      return nullptr;
    return n.release();
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

bool forward(void* net, const std::vector<std::uint8_t>& rgb, std::vector<NetTensor>& outs,
             std::string& error) {
  std::vector<cv::Mat> mats;
  if (!run(*static_cast<Net*>(net), rgb, mats, error)) return false;
  // Cleared only after a successful run, so a failure leaves the caller's list as it was.
  outs.clear();
  for (const auto& m : mats) outs.push_back(tensor_of(m));
  return true;
}

void release(void* net) { delete static_cast<Net*>(net); }

constexpr NetApi kApi{&load, &forward, &release};

}  // namespace
}  // namespace zv::face_detection

extern "C" const zv::face_detection::NetApi* zelvio_face_net_api() {
  return &zv::face_detection::kApi;
}
