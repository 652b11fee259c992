// Source keys, the ICC test of a proxy, the sizing of originals for the GPU and the decision
// whether an original is worth loading.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine_internal.h"
#include "siphash.h"
#include "zelvio/core/files.h"

namespace zv::preview::engine {

// The modification time in milliseconds is part of the key, so a proxy rewritten at the same path
// gets a new one. A failed stat or a time before 1970 gives 0.
std::string proxy_source_key(const std::string& path) {
  std::int64_t ms = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0)
    ms = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return fmt::format("proxy:{}:{}", path, ms);
}

std::string original_source_key(const std::string& path, std::int32_t orientation,
                                bool colour_managed) {
  return fmt::format("orig:{}:{}:{}", path, orientation, colour_managed ? "srgb" : "brut");
}

// Hashes bit patterns in list order, so reordering the spots or turning 0.0 into -0.0 changes the
// result.
std::uint64_t heal_spots_hash(const std::vector<HealSpot>& spots) {
  SipHash13 h;
  for (const HealSpot& s : spots)
    for (float v : {s.x, s.y, s.r, s.sx, s.sy}) h.write_f32(v);
  return h.finish();
}

std::string healed_source_key(const std::string& base, const std::vector<HealSpot>& spots) {
  // Without spots the key stays the base key, so the unhealed source can be shared.
  if (spots.empty()) return base;
  return fmt::format("{}#heal:{:016x}", base, heal_spots_hash(spots));
}

// Covers kind, inversion, strokes and colour selection. Opacity and adjustments are left out on
// purpose of the signature: changing them must not make the mask look like a new shape.
std::uint64_t mask_shape_signature(const LocalMask& m) {
  SipHash13 h;
  h.write_u8(static_cast<std::uint8_t>(m.kind));
  h.write_u8(m.invert ? 1 : 0);
  for (const BrushStroke& s : m.strokes) {
    h.write_u8(s.erase ? 1 : 0);
    h.write_f32(s.r);
    h.write_f32(s.hardness);
    h.write_f32(s.tolerance);
    for (float p : s.pts) h.write_f32(p);
  }
  if (m.color)
    for (float v : {m.color->x, m.color->y, m.color->l, m.color->a, m.color->b, m.color->tolerance,
                    m.color->feather})
      h.write_f32(v);
  return h.finish();
}

// An unset variable and one that does not parse both mean no cap. The environment is read again on
// each call.
std::optional<double> hires_cap_megapixels() {
  const char* v = std::getenv("ZELVIO_GPU_MAX_HIRES_MP");
  if (!v) return std::nullopt;
  return parse_decimal_float(v);
}

bool original_useful(std::uint32_t ow, std::uint32_t oh, std::uint32_t pw, std::uint32_t ph) {
  double f = 1.0;
  const double mp = double(ow) * double(oh) / 1000000.0;
  // Area grows with the square of the side, hence the root: a cap of 12 on an 8000x6000 original
  // (48 megapixels) gives f = 0.5 and a longer side of 4000.
  if (auto cap = hires_cap_megapixels(); cap && *cap < mp) f = std::sqrt(*cap / mp);
  const double longer = f * double(std::max(ow, oh));
  // The original must beat the proxy by more than 5 percent: against a 256-pixel proxy its longer
  // side has to exceed 268.8.
  return longer > 1.05 * double(std::max(pw, ph)) && longer <= 16384.0;
}

namespace {

std::uint32_t scaled_side(std::uint32_t side, double f) {
  const double v = std::round(double(side) * f);
  if (!(v >= 1.0)) return 1;  // 0 and NaN
  if (v >= 4294967295.0) return 4294967295u;
  return std::uint32_t(v);
}

}  // namespace

// Applies three limits in turn, each of which can only lower f: the megapixel cap, half of the
// byte budget and the 16384 side limit. Both sides share one factor, so the proportions hold up to
// rounding.
OriginalSizing original_preview_size(std::uint32_t width, std::uint32_t height,
                                     std::uint64_t budget_bytes, std::optional<double> cap_mp) {
  double f = 1.0;
  const double mp = double(width) * double(height) / 1000000.0;
  if (cap_mp && *cap_mp < mp) f = std::min(std::sqrt(*cap_mp / mp), 1.0);
  const double b = double(width) * double(height) * 4.0 * 4.0 / 3.0;
  const double half = double(budget_bytes / 2);
  // For 6000x4000, b is 128000000. A budget of the same size leaves half of it, so f is sqrt(0.5)
  // and the result is 4243x2828.
  if (b > half) f = std::min(f, std::sqrt(half / b));
  const double longer = double(std::max(width, height));
  if (f * longer > 16384.0) f = 16384.0 / longer;
  OriginalSizing s{f, width, height};
  // A factor this close to 1 keeps the full dimensions, although s still carries f itself.
  if (f < 0.999) {
    s.width = scaled_side(width, f);
    s.height = scaled_side(height, f);
  }
  return s;
}

}  // namespace zv::preview::engine
