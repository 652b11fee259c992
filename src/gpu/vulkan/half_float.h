// 8-bit pixels to IEEE binary16 for the rgba16float input textures: byte / 255 in single
// precision, rounded to the nearest half, ties to even. The hardware conversion is used when the
// processor has one; the software one gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace zv::gpu::detail {

std::uint16_t float_to_half_soft(float v);
float half_to_float(std::uint16_t h);

// True when the CPU (and the operating system) can run the F16C conversion.
bool cpu_has_f16c();
// F16C when available, else the software conversion.
void floats_to_half(const float* in, std::uint16_t* out, std::size_t n);

// Worker threads for the conversion: the machine's parallelism, at most 8, 4 when unknown.
unsigned half_conversion_threads();
// Values per chunk for `count` values over `threads`: ⌊count / threads⌋ rounded up to whole
// pixels (4 values); the last chunk takes the rest.
std::size_t half_conversion_chunk(std::size_t count, unsigned threads);

// fn(start, count) over the values [0, n) in chunks of half_conversion_chunk(n, threads), each
// on a scoped thread, all joined before it returns; in one call on the calling thread when the
// work (`bytes`) is under 1 MiB or there is one thread, and a chunk no thread can be had for
// runs there too.
void for_each_chunk(std::size_t n, std::size_t bytes, unsigned threads,
                    const std::function<void(std::size_t, std::size_t)>& fn);

void bytes_to_half_serial(const std::uint8_t* in, std::uint16_t* out, std::size_t n);
// On the calling thread below 1 MiB or with one thread, otherwise in chunks on scoped threads.
std::vector<std::uint16_t> bytes_to_half(std::span<const std::uint8_t> bytes,
                                         unsigned threads = half_conversion_threads());

}  // namespace zv::gpu::detail
