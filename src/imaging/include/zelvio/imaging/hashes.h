// The two digests every imported photo carries: the content hash of its source (BLAKE3, what
// the duplicate test compares) and the hash of its proxy JPEG (SHA-256). Both stream the file
// through a fixed buffer, never holding it whole, and keep no state: any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "zelvio/core/result.h"

namespace zv::imaging {

// 64 lower-case hexadecimal characters, read in 64 KiB pieces. Fails with "Erreur I/O: " and
// the system's text ("Erreur I/O: No such file or directory (os error 2)").
Result<std::string> compute_raw_content_hash(const std::filesystem::path& path);
// SHA-256 of the file, read in 8 KiB pieces; same text and failures.
Result<std::string> compute_proxy_sha256(const std::filesystem::path& path);

// The same two digests of bytes already in memory.
std::string raw_content_hash_of(std::span<const std::uint8_t> bytes);
std::string proxy_sha256_of(std::span<const std::uint8_t> bytes);

}  // namespace zv::imaging
