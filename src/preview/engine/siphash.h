// SipHash-1-3 with a 128-bit key, fed in pieces: the engine's source keys and mask signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zv::preview::engine {

class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void write(std::span<const std::uint8_t> bytes);
  void write_u8(std::uint8_t b) { write(std::span<const std::uint8_t>(&b, 1)); }
  // The 4 little-endian bytes of the float's bit pattern.
  void write_f32(float v);
  std::uint64_t finish() const;

 private:
  void compress(std::uint64_t m);
  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::size_t tail_len_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace zv::preview::engine
