/*
 * Answers the three mask commands, each in the same steps: read the arguments, get the reduced
 * proxy, compute on its pixels. The cache hands out shared pointers, so a running command keeps
 * its proxy alive even when another file takes its place. Presence and preview rasterize the mask
 * at the proxy's size, so plane and pixels match index for index. The commands are registered as
 * async and may overlap, which is why the cache is read and written under its mutex.
 */
#include "zelvio/local_masks/mask_commands.h"

#include <png.h>
#include <sys/stat.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/gpu/model/command_args.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/resample.h"

namespace zv::local_masks {
namespace {

// The file a proxy was decoded from. A proxy rewritten in place (repaired, regenerated) changes
// size or modification time and is decoded anew.
struct ProxyKey {
  std::string path;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  bool operator==(const ProxyKey&) const = default;
};

struct ProxyCache {
  // Guards key and proxy, which are replaced together so that the key describes the file the proxy
  // came from.
  std::mutex mutex;
  std::optional<ProxyKey> key;
  std::shared_ptr<const MaskProxy> proxy;
};

ProxyCache& cache() {
  static ProxyCache c;
  return c;
}

std::atomic<std::uint64_t> g_decodes{0};

Result<ProxyKey> key_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  return ProxyKey{path.string(), std::int64_t(st.st_size),
                  std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<MaskProxy> decode_mask_proxy(const std::filesystem::path& path) {
  ZV_TRY(auto rgb, imaging::decode_general_rgb(path));
  // The smaller ratio makes both sides fit: 3000 × 2000 becomes 1024 × 683. The floor of 1 below
  // keeps a very thin image from rounding to zero, as 5000 × 2 would.
  const double ratio = std::min(1024.0 / double(rgb.width), 1024.0 / double(rgb.height));
  const auto w = std::max<std::uint32_t>(std::uint32_t(std::round(double(rgb.width) * ratio)), 1);
  const auto h = std::max<std::uint32_t>(std::uint32_t(std::round(double(rgb.height) * ratio)), 1);
  ZV_TRY(auto fitted,
         imaging::resize_rgb8(rgb.rgb, rgb.width, rgb.height, w, h, imaging::ResizeFilter::Box));
  MaskProxy p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  // Widened to four bytes per pixel, the layout the rasterizer and the Lab sampling index by.
  for (std::size_t i = 0, n = std::size_t(w) * h; i < n; ++i) {
    p.rgba[4 * i] = fitted[3 * i];
    p.rgba[4 * i + 1] = fitted[3 * i + 1];
    p.rgba[4 * i + 2] = fitted[3 * i + 2];
    p.rgba[4 * i + 3] = 255;
  }
  return p;
}

// Degrees on the hue circle, in the order of the returned array. One width away from its centre, a
// band's weight has dropped to exp(−1.5) ≈ 0.22.
constexpr float kBandCentre[8] = {358, 25, 60, 115, 180, 225, 280, 330};
constexpr float kBandWidth[8] = {17.5f, 22.5f, 20, 45, 30, 30, 27.5f, 25};

float smoothstep(float v) { return v * v * (3.0f - 2.0f * v); }

// A JSON number from a 32-bit float; null when not finite.
json number(float v) { return std::isfinite(v) ? json(double(v)) : json(nullptr); }

json lab_json(const Lab& lab) { return json::array({number(lab.l), number(lab.a), number(lab.b)}); }

Result<json> local_hsl_presence_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("proxyPath");
  const auto mask = gpu::parse_local_mask(c);
  ZV_TRY(auto proxy, load_mask_proxy(path));
  // This owns the bytes that weights only views, so it must stay in scope until the presence is
  // computed.
  std::optional<std::vector<std::uint8_t>> plane;
  if (mask) plane = rasterize_local_mask(*mask, proxy->width, proxy->height, proxy->rgba);
  std::optional<std::span<const std::uint8_t>> weights;
  if (plane) weights = std::span<const std::uint8_t>(*plane);
  const auto bands = hsl_band_presence(proxy->rgba, weights);
  json out = json::array();
  for (float v : bands) out.push_back(number(v));
  return out;
}

Result<json> local_mask_preview_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("proxyPath");
  const auto mask = c.req<LocalMask>("mask");
  const bool contour = c.opt<bool>("contour").value_or(false);
  ZV_TRY(auto proxy, load_mask_proxy(path));
  const auto plane = rasterize_local_mask(mask, proxy->width, proxy->height, proxy->rgba);
  std::vector<std::uint8_t> overlay;
  if (contour) {
    overlay = mask_contour_overlay(plane, proxy->width, proxy->height);
  } else {
    overlay.resize(plane.size() * 4);
    for (std::size_t i = 0; i < plane.size(); ++i) {
      overlay[4 * i] = 34;
      overlay[4 * i + 1] = 197;
      overlay[4 * i + 2] = 94;
      // Opacity follows coverage up to 150: a coverage of 128 gives 150 × 128 / 255 = 75.
      overlay[4 * i + 3] = std::uint8_t(150 * unsigned(plane[i]) / 255);
    }
  }
  ZV_TRY(auto url, png_data_url(overlay, proxy->width, proxy->height));
  return json(std::move(url));
}

Result<json> local_mask_pick_color_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("proxyPath");
  const auto x = c.req<float>("x");
  const auto y = c.req<float>("y");
  ZV_TRY(auto proxy, load_mask_proxy(path));
  return lab_json(sample_picked_lab(proxy->rgba, proxy->width, proxy->height, x, y));
}

}  // namespace

Result<std::shared_ptr<const MaskProxy>> load_mask_proxy(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Taken before decoding: if the file is rewritten in between, the old size or time is what gets
  // stored, and the next call decodes again.
  auto key = key_of(path);
  if (!key) return fail("lecture de " + shown + " : " + key.error());
  {
    std::lock_guard lock(cache().mutex);
    // An empty key equals no value, so a hit means a proxy has been stored.
    if (cache().key == *key) return cache().proxy;
  }
  // Threads that miss at the same time may each decode the file; the last to finish stays in the
  // cache. A failed decode leaves the cached entry as it was.
  auto decoded = decode_mask_proxy(path);
  if (!decoded) return fail("lecture de " + shown + " : " + decoded.error());
  g_decodes.fetch_add(1);
  auto proxy = std::make_shared<const MaskProxy>(std::move(decoded).value());
  std::lock_guard lock(cache().mutex);
  cache().key = *key;
  cache().proxy = proxy;
  return std::shared_ptr<const MaskProxy>(proxy);
}

std::uint64_t mask_proxy_decodes() { return g_decodes.load(); }

namespace {

// One pixel's share of each band (added to `sums`) and its weight (returned).
float hsl_pixel(const std::uint8_t* px, float omega, double* sums) {
  const float r = srgb_to_linear(float(px[0]) / 255.0f);
  const float g = srgb_to_linear(float(px[1]) / 255.0f);
  const float b = srgb_to_linear(float(px[2]) / 255.0f);
  const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), chroma = mx - mn;
  // Black and near-grey pixels have no usable hue. They add to no band, but their weight still
  // goes into the total and so lowers every band's presence.
  if (mx <= 0.0f || chroma <= 0.0001f) return omega;
  // Saturation fades the pixel in: at 0.05 or less it counts for nothing, at 0.125 for half, from
  // 0.20 fully.
  const float strength = omega * smoothstep(std::clamp((chroma / mx - 0.05f) / 0.15f, 0.0f, 1.0f));
  if (strength <= 0.0f) return omega;
  float hue;
  if (mx == r) {
    // fmod keeps the sign of its argument: (g − b) / chroma = −0.5 becomes 5.5, a hue of 330
    // rather than −30.
    float m = std::fmod((g - b) / chroma, 6.0f);
    if (m < 0.0f) m += 6.0f;
    hue = 60.0f * m;
  } else if (mx == g) {
    hue = 60.0f * ((b - r) / chroma + 2.0f);
  } else {
    hue = 60.0f * ((r - g) / chroma + 4.0f);
  }
  if (hue < 0.0f) hue += 360.0f;
  float gk[8], gsum = 0.0f;
  for (int k = 0; k < 8; ++k) {
    float d = std::fabs(hue - kBandCentre[k]);
    // The shorter way round the circle: hue 10 is 12 degrees from the centre at 358, not 348.
    d = std::min(d, 360.0f - d);
    gk[k] = std::exp(-1.5f * (d / kBandWidth[k]) * (d / kBandWidth[k]));
    gsum += gk[k];
  }
  // The bands overlap, so the weights are divided by their sum; one pixel's eight shares then add
  // up to strength, whatever its hue.
  for (int k = 0; k < 8; ++k) sums[k] += double(strength * gk[k] / gsum);
  return omega;
}

}  // namespace

std::array<float, 8> hsl_band_presence(std::span<const std::uint8_t> rgba,
                                       std::optional<std::span<const std::uint8_t>> weights) {
  // Rows of pixels in fixed chunks, summed apart and added in chunk order: the same answer
  // whatever the timing.
  constexpr std::size_t kChunk = 65536;
  const std::size_t n = rgba.size() / 4, chunks = (n + kChunk - 1) / kChunk;
  // Slots 0 to 7 hold the band sums and slot 8 the total weight. Each task writes just its own
  // element, so no lock is needed.
  std::vector<std::array<double, 9>> parts(chunks);
  tbb::parallel_for(std::size_t(0), chunks, [&](std::size_t c) {
    std::array<double, 9> acc{};
    for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
      float omega = 1.0f;
      // Pixels past the end of a short weights span count as zero instead of being read out of
      // range.
      if (weights) omega = i < weights->size() ? float((*weights)[i]) / 255.0f : 0.0f;
      if (omega <= 0.0f) continue;
      acc[8] += hsl_pixel(&rgba[4 * i], omega, acc.data());
    }
    parts[c] = acc;
  });
  double sums[8] = {}, total = 0.0;
  for (const auto& p : parts) {
    for (int k = 0; k < 8; ++k) sums[k] += p[std::size_t(k)];
    total += p[8];
  }
  std::array<float, 8> out{};
  // An empty image or a mask that covers nothing leaves eight zeros rather than a division by
  // zero.
  if (total > 0.0)
    for (int k = 0; k < 8; ++k) out[std::size_t(k)] = float(sums[k] / total);
  return out;
}

// plane must hold width × height bytes. A pixel is inside from 128 up, and all eight neighbours
// count, so diagonal steps in the edge are closed too.
std::vector<std::uint8_t> mask_contour_overlay(std::span<const std::uint8_t> plane,
                                               std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4, 0);
  auto inside = [&](std::int64_t x, std::int64_t y) {
    return plane[std::size_t(y) * width + std::size_t(x)] >= 128;
  };
  for (std::int64_t y = 0; y < height; ++y)
    for (std::int64_t x = 0; x < width; ++x) {
      const bool in = inside(x, y);
      bool all_in = true, any_in = false;
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const std::int64_t nx = x + dx, ny = y + dy;
          if (nx < 0 || ny < 0 || nx >= width || ny >= height) {
            all_in = false;  // the image border counts as outside for an inside pixel
            continue;
          }
          const bool n = inside(nx, ny);
          all_in &= n;
          any_in |= n;
        }
      std::uint8_t* p = &out[(std::size_t(y) * width + std::size_t(x)) * 4];
      if (in && !all_in) {
        p[0] = 255, p[1] = 204, p[2] = 0, p[3] = 255;
      } else if (!in && any_in) {
        // The colour bytes stay 0 from the initialisation, so this is black at partial opacity.
        p[3] = 150;
      }
    }
  return out;
}

Lab sample_picked_lab(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                      float x, float y) {
  auto trunc = [](float v) {
    // Clamped before the cast because converting an out-of-range double to an integer is
    // undefined; the limit of 2^40 also leaves room to add the radius. A product that overflowed
    // to infinity lands on the limit.
    return std::int64_t(std::clamp(double(std::trunc(v)), -1099511627776.0, 1099511627776.0));
  };
  if (!std::isfinite(x) || !std::isfinite(y)) return {50.0f, 0.0f, 0.0f};
  // The disc's radius is 2 % of the shorter side, at least 1: for 1024 × 683 it is 13.
  const auto rho = std::int64_t(std::floor(std::max(float(std::min(width, height)) * 0.02f, 1.0f)));
  // x and y are fractions of the image: x = 0.5 at width 1024 is column 512. At x = 1 the centre
  // lies one column outside, but the disc still reaches in.
  return mean_lab_in_disc(rgba, width, height, trunc(x * float(width)), trunc(y * float(height)),
                          rho);
}

Result<std::vector<std::uint8_t>> encode_png_rgba(std::span<const std::uint8_t> rgba,
                                                  std::uint32_t width, std::uint32_t height) {
  // libpng gets only a pointer, with a row stride of 0 for tightly packed rows, so the size has to
  // be checked here.
  if (rgba.size() != std::size_t(width) * height * 4) return fail("PNG: taille de tampon invalide");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // Fast compression: previews are made while the user paints.
  image.flags = PNG_IMAGE_FLAG_FAST;
  // With no buffer, libpng only works out the size needed. The second call writes the file and
  // sets size to the bytes written, to which the vector is then cut.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgba.data(), 0, nullptr))
    return fail(std::string(image.message));
  bytes.resize(size);
  return bytes;
}

Result<std::string> png_data_url(std::span<const std::uint8_t> rgba, std::uint32_t width,
                                 std::uint32_t height) {
  ZV_TRY(auto bytes, encode_png_rgba(rgba, width, height));
  return "data:image/png;base64," + base64_encode(bytes.data(), bytes.size());
}

void register_commands(cmd::Registry& r) {
  // Name and mode must agree with the command table; otherwise Registry::add records an error and
  // the command stays without a body.
  r.add("local_hsl_presence", cmd::Mode::Async, &local_hsl_presence_cmd);
  r.add("local_mask_preview", cmd::Mode::Async, &local_mask_preview_cmd);
  r.add("local_mask_pick_color", cmd::Mode::Async, &local_mask_pick_color_cmd);
}

}  // namespace zv::local_masks
