// A photo rendered with a set of basic adjustments into a new proxy and thumbnail: the GPU
// carries what only it can do (exposure, white balance, vibrance, white and black points,
// vignette, grain), then the CPU steps below (tone table with saturation, local highlights and
// shadows, tone curves) run on every render, so both roads give the same meaning to the same
// values. Blocking and stateless; any thread. Progress lines ("[ImageProcessing] ...",
// "[GPU] ...") go to standard output.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::gpu {

// A curve point on the 0..255 scale of both axes.
struct ProxyCurvePoint {
  float x = 0;
  float y = 0;
};

// Four point lists, used in the order given (never sorted).
struct ProxyCurves {
  std::vector<ProxyCurvePoint> luma;
  std::vector<ProxyCurvePoint> red;
  std::vector<ProxyCurvePoint> green;
  std::vector<ProxyCurvePoint> blue;
};

// The eighteen values of photo_apply_adjustments, in its order; gamma is neutral at 1, the
// vignette shape at 50 and the grain size at 25, everything else at 0.
struct ProxyAdjustments {
  std::optional<ProxyCurves> curves;
  float brightness = 0;
  float contrast = 0;
  float saturation = 0;
  float highlights = 0;
  float shadows = 0;
  float gamma = 1;
  float temperature = 0;
  float tint = 0;
  float vibrance = 0;
  float exposure = 0;
  float white_point = 0;
  float black_point = 0;
  float vignette_amount = 0;
  float vignette_size = 50;
  float vignette_roundness = 50;
  float vignette_feather = 50;
  float grain_amount = 0;
  float grain_size = 25;
};

using ToneTable = std::array<std::uint8_t, 256>;

// Brightness, contrast, gamma with the saturation mix, highlights and shadows, then the curves,
// on `pixels` (width × height × 3 bytes) in place. Never fails. Prints the values first and
// "[ImageProcessing] CPU Adjustments: {time}" last, the time since `decoded_at`.
void apply_cpu_adjustments(
    std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height,
    const ProxyAdjustments& adjustments,
    std::chrono::steady_clock::time_point decoded_at = std::chrono::steady_clock::now());

// The table of a point list: identity for no points or the identity pair, a constant for one
// point, else monotone-tangent cubic Hermite segments between the points.
ToneTable build_curve_lut(const std::vector<ProxyCurvePoint>& points);

// Each of the four lists is exactly two points within 0.1 of (0, 0) and (255, 255). An empty
// list is not the identity.
bool curves_are_identity(const ProxyCurves& curves);

// Box mean over (2 radius + 1)² samples, the window clipped at the borders (a horizontal pass,
// then a vertical one). `plane` holds width × height samples, row-major.
std::vector<float> box_blur_plane(const std::vector<float>& plane, std::uint32_t width,
                                  std::uint32_t height, std::uint32_t radius);

// Which road the adjusted render may take. CpuOnly exists for comparing the two roads; the
// application always passes GpuWhenUsable.
enum class AdjustedRenderDevice { GpuWhenUsable, CpuOnly };

struct AdjustedProxy {
  std::uint32_t width = 0;  // the written proxy's
  std::uint32_t height = 0;
  bool gpu_used = false;  // the GPU's render was kept
};

// Decodes `source` (sRGB, no RAW preset), turns it by `orientation` unless it is HEIF (the
// decoder turns those itself), renders the adjustments, and writes a proxy within
// proxy_max × proxy_max at `quality` and a thumbnail within thumb_max × thumb_max, made from
// the proxy pixels, at min(quality, 85). Both files are replaced. GPU unavailability, failures,
// exceptions and wrongly sized results fall back to the CPU and are only printed. Fails with
// the decoder's, resizer's, encoder's or file system's message; a failure after the proxy was
// written leaves it in place.
Result<AdjustedProxy> generate_adjusted_proxy(
    const std::filesystem::path& source, const std::filesystem::path& proxy_path,
    const std::filesystem::path& thumb_path, const ProxyAdjustments& adjustments,
    std::uint32_t orientation, std::uint32_t proxy_max, std::uint32_t thumb_max,
    std::uint8_t quality, AdjustedRenderDevice device = AdjustedRenderDevice::GpuWhenUsable);

}  // namespace zv::gpu
