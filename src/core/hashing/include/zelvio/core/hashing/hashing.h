// Content hashes of the system: BLAKE3 (unkeyed) names originals, avatars and cache entries;
// SHA-256 names proxies, outbox files and watermark images. Digests are written as 64
// lower-case hexadecimal characters, without prefix or separator. Thread-safe (no shared state).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "zelvio/core/result.h"

namespace zv::hashing {

using Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// An incremental BLAKE3 hash in plain mode (no key, no derivation context).
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher can go on being fed.
  Digest finalize() const;
  std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// An incremental SHA-256 (OpenSSL).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, std::size_t len);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finalize() const;
  std::string finalize_hex() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string blake3_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// The whole content of a file, read in chunks of `chunk` bytes (64 KiB for the content hash,
// 8 KiB for the proxy hash). An open or read failure answers the system's text
// ("No such file or directory (os error 2)").
inline constexpr std::size_t kBlake3Chunk = 64 * 1024;
inline constexpr std::size_t kSha256Chunk = 8 * 1024;
Result<std::string> hash_file_blake3(const std::filesystem::path& path,
                                     std::size_t chunk = kBlake3Chunk);
Result<std::string> hash_file_sha256(const std::filesystem::path& path,
                                     std::size_t chunk = kSha256Chunk);

}  // namespace zv::hashing
