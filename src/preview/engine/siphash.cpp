/*
 * Computes a keyed 64-bit hash over bytes that may arrive in pieces of any length. Writes gather
 * bytes into 8-byte words and mix each full word into four state words with one round; finishing
 * mixes in the remainder and the length, then runs three more rounds. The split between writes
 * does not affect the result, but the order of the bytes does.
 */
#include "siphash.h"

#include <bit>
#include <cstring>

namespace zv::preview::engine {
namespace {

inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull) {}

void SipHash13::compress(std::uint64_t m) {
  v3_ ^= m;
  round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHash13::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  for (std::uint8_t b : bytes) {
    // The first byte lands in the lowest bits: bytes 01 02 give a tail of 0x0201.
    tail_ |= std::uint64_t(b) << (8 * tail_len_);
    if (++tail_len_ == 8) {
      compress(tail_);
      tail_ = 0;
      tail_len_ = 0;
    }
  }
}

void SipHash13::write_f32(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  const std::uint8_t le[4] = {std::uint8_t(bits), std::uint8_t(bits >> 8), std::uint8_t(bits >> 16),
                              std::uint8_t(bits >> 24)};
  write(le);
}

// Works on copies of the state, so more bytes can be written afterwards.
std::uint64_t SipHash13::finish() const {
  std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // At most 7 bytes are pending, which leaves the top byte free for the length modulo 256.
  const std::uint64_t b = (length_ << 56) | tail_;
  v3 ^= b;
  round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace zv::preview::engine
