/*
 * Computes BLAKE3 and SHA-256 digests, either of a file or of bytes in memory; only the file forms
 * return a Result, and both pass it through io_error.
 */
#include "zelvio/imaging/hashes.h"

#include "zelvio/core/hashing/hashing.h"

namespace zv::imaging {
namespace {

Result<std::string> io_error(Result<std::string> r) {
  // A failure "x" becomes "Erreur I/O: x"; a success passes through unchanged.
  if (!r) return fail("Erreur I/O: " + r.error());
  return r;
}

}  // namespace

Result<std::string> compute_raw_content_hash(const std::filesystem::path& path) {
  return io_error(hashing::hash_file_blake3(path, hashing::kBlake3Chunk));
}

Result<std::string> compute_proxy_sha256(const std::filesystem::path& path) {
  return io_error(hashing::hash_file_sha256(path, hashing::kSha256Chunk));
}

std::string raw_content_hash_of(std::span<const std::uint8_t> bytes) {
  return hashing::blake3_hex(bytes);
}

std::string proxy_sha256_of(std::span<const std::uint8_t> bytes) {
  return hashing::sha256_hex(bytes);
}

}  // namespace zv::imaging
