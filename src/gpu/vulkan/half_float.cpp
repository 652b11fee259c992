#include "half_float.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ZELVIO_HAVE_F16C_PATH 1
#endif

namespace zv::gpu::detail {
namespace {

constexpr std::size_t kSerialBelow = 1048576;
constexpr std::size_t kBlock = 256;  // values converted per stack buffer

#ifdef ZELVIO_HAVE_F16C_PATH
__attribute__((target("avx,f16c"))) void floats_to_half_f16c(const float* in, std::uint16_t* out,
                                                             std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < n; ++i) {
    const __m128i h = _mm_cvtps_ph(_mm_set_ss(in[i]), _MM_FROUND_TO_NEAREST_INT);
    out[i] = static_cast<std::uint16_t>(_mm_extract_epi16(h, 0));
  }
}
#endif

}  // namespace

std::uint16_t float_to_half_soft(float v) {
  std::uint32_t f = std::bit_cast<std::uint32_t>(v);
  const std::uint32_t sign = (f >> 16) & 0x8000u;
  f &= 0x7fffffffu;
  std::uint32_t h;
  if (f >= 0x47800000u) {  // 65536 and above, infinities, NaNs
    // NaNs keep the top of their payload and are quieted, as the hardware does.
    h = f > 0x7f800000u ? 0x7e00u | ((f >> 13) & 0x3ffu) : 0x7c00u;
  } else if (f < 0x38800000u) {  // below 2^-14: a subnormal half or zero
    // Adding 0.5 puts the half's subnormal bits at the bottom of the mantissa and lets the FPU
    // round them to nearest even.
    const float magic = std::bit_cast<float>(0x3f000000u);
    h = std::bit_cast<std::uint32_t>(std::bit_cast<float>(f) + magic) - 0x3f000000u;
  } else {
    const std::uint32_t odd = (f >> 13) & 1u;
    f += 0xc8000fffu + odd;  // rebias the exponent (−112 << 23) and round to nearest even
    h = f >> 13;             // a carry out of the mantissa may give 0x7c00: infinity
  }
  return static_cast<std::uint16_t>(h | sign);
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1fu;
  const std::uint32_t mant = h & 0x3ffu;
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000u | (mant << 13));
  if (exp == 0) {
    const float m = static_cast<float>(mant) * (1.0f / 16777216.0f);  // mant × 2^-24
    return sign ? -m : m;
  }
  return std::bit_cast<float>(sign | ((exp + 112) << 23) | (mant << 13));
}

bool cpu_has_f16c() {
#ifdef ZELVIO_HAVE_F16C_PATH
  // F16C from CPUID itself: clang does not know it as a __builtin_cpu_supports name.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
  }();
  return has;
#else
  return false;
#endif
}

void floats_to_half(const float* in, std::uint16_t* out, std::size_t n) {
#ifdef ZELVIO_HAVE_F16C_PATH
  if (cpu_has_f16c()) return floats_to_half_f16c(in, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = float_to_half_soft(in[i]);
}

unsigned half_conversion_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : std::min(n, 8u);
}

std::size_t half_conversion_chunk(std::size_t count, unsigned threads) {
  const std::size_t c = count / std::max(threads, 1u);
  return std::max<std::size_t>((c + 3) / 4 * 4, 4);
}

void bytes_to_half_serial(const std::uint8_t* in, std::uint16_t* out, std::size_t n) {
  float block[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t m = std::min(kBlock, n - start);
    for (std::size_t i = 0; i < m; ++i) block[i] = static_cast<float>(in[start + i]) / 255.0f;
    floats_to_half(block, out + start, m);
  }
}

void for_each_chunk(std::size_t n, std::size_t bytes, unsigned threads,
                    const std::function<void(std::size_t, std::size_t)>& fn) {
  if (bytes < kSerialBelow || threads <= 1) {
    fn(0, n);
    return;
  }
  const std::size_t chunk = half_conversion_chunk(n, threads);
  std::vector<std::jthread> workers;
  workers.reserve(n / chunk + 1);
  for (std::size_t start = 0; start < n; start += chunk) {
    const std::size_t m = std::min(chunk, n - start);
    try {
      workers.emplace_back(fn, start, m);
    } catch (const std::system_error&) {
      fn(start, m);  // no thread to be had: this chunk on the calling thread
    }
  }
  workers.clear();  // joins
}

std::vector<std::uint16_t> bytes_to_half(std::span<const std::uint8_t> bytes, unsigned threads) {
  std::vector<std::uint16_t> out(bytes.size());
  for_each_chunk(bytes.size(), bytes.size(), threads, [&](std::size_t start, std::size_t m) {
    bytes_to_half_serial(bytes.data() + start, out.data() + start, m);
  });
  return out;
}

}  // namespace zv::gpu::detail
