// The model on OpenCV's dnn module, kept apart from the rest of the detector: it is built as the
// module libzelvio_face_net.so, which needs nothing but OpenCV and is opened at the first
// detection, so that a run that detects nothing never loads OpenCV.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zv::face_detection {

inline constexpr int kNetInW = 320, kNetInH = 240;

// One output of the net: its shape, its values when they read as 32-bit floats, and "None" or
// "Some(reason)" for whether they do.
struct NetTensor {
  std::vector<int> shape;
  std::vector<float> values;
  std::string float_failure = "None";
};

struct NetApi {
  // Reads the model and runs it once (so that a file the engine cannot plan fails here and not
  // per photo): the net, or null with the engine's error text.
  void* (*load)(const std::string& path, std::string& error);
  // The outputs of one kNetInW × kNetInH RGB input, or false with the engine's error text.
  bool (*forward)(void* net, const std::vector<std::uint8_t>& rgb, std::vector<NetTensor>& outs,
                  std::string& error);
  void (*release)(void* net);
};

inline constexpr const char* kNetModuleFile = "libzelvio_face_net.so";
inline constexpr const char* kNetModuleEntry = "zelvio_face_net_api";
using NetModuleEntry = const NetApi* (*)();

}  // namespace zv::face_detection

extern "C" const zv::face_detection::NetApi* zelvio_face_net_api();
