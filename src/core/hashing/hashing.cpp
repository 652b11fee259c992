/*
 * Computes BLAKE3 and SHA-256 digests as lowercase hex, from memory or from a regular file read in
 * blocks. Both hashers offer the same update and finalize_hex, which lets the templates hex_of and
 * hash_file serve either one. Each object owns its library state through a pointer, and finalising
 * leaves that state able to take more data.
 */
#include "zelvio/core/hashing/hashing.h"

#include <blake3.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"

namespace zv::hashing {

// The high half of a byte comes first: 0xAF gives "af", and 0x05 keeps its zero as "05".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

// ---- BLAKE3 ----

struct Blake3::State {
  blake3_hasher h;
};

Blake3::Blake3() : s_(std::make_unique<State>()) { blake3_hasher_init(&s_->h); }
Blake3::~Blake3() = default;
// A moved-from hasher has no state left: it may be destroyed or assigned to, but not fed or
// finalised.
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(const void* data, std::size_t len) { blake3_hasher_update(&s_->h, data, len); }

Digest Blake3::finalize() const {
  Digest d;
  // The library writes the digest without changing the hasher, so no copy is needed here, unlike
  // in Sha256.
  blake3_hasher_finalize(&s_->h, d.data(), d.size());
  return d;
}

std::string Blake3::finalize_hex() const { return to_hex(finalize()); }

// ---- SHA-256 ----

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : s_(std::make_unique<State>()) {
  EVP_DigestInit_ex(s_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t len) { EVP_DigestUpdate(s_->ctx, data, len); }

Digest Sha256::finalize() const {
  // Finalising consumes a context: work on a copy so that feeding may go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, s_->ctx);
  Digest d;
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, d.data(), &len);
  EVP_MD_CTX_free(copy);
  return d;
}

std::string Sha256::finalize_hex() const { return to_hex(finalize()); }

// ---- one-shot and files ----

namespace {

template <class H>
std::string hex_of(const void* data, std::size_t len) {
  H h;
  h.update(data, len);
  return h.finalize_hex();
}

// The chunk size sets how much is read at a time and has no effect on the digest. An empty file
// gives the digest of empty input.
template <class H>
Result<std::string> hash_file(const std::filesystem::path& path, std::size_t chunk) {
  ZV_TRY(RegularFile file, RegularFile::open(path));
  // From here the descriptor is closed by hand, on the error return as well as after the loop.
  const int fd = file.release();
  H h;
  // With an empty buffer read would return 0, which looks like the end of the file, and any file
  // would get the digest of empty input.
  std::vector<unsigned char> buf(chunk == 0 ? 1 : chunk);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may change errno.
      const int err = errno;
      ::close(fd);
      return fail(os_error_text(err));
    }
    if (n == 0) break;
    h.update(buf.data(), std::size_t(n));
  }
  ::close(fd);
  return h.finalize_hex();
}

}  // namespace

std::string blake3_hex(std::span<const std::uint8_t> bytes) {
  return hex_of<Blake3>(bytes.data(), bytes.size());
}
std::string blake3_hex(std::string_view bytes) {
  return hex_of<Blake3>(bytes.data(), bytes.size());
}
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_of<Sha256>(bytes.data(), bytes.size());
}
std::string sha256_hex(std::string_view bytes) {
  return hex_of<Sha256>(bytes.data(), bytes.size());
}

Result<std::string> hash_file_blake3(const std::filesystem::path& path, std::size_t chunk) {
  return hash_file<Blake3>(path, chunk);
}

Result<std::string> hash_file_sha256(const std::filesystem::path& path, std::size_t chunk) {
  return hash_file<Sha256>(path, chunk);
}

}  // namespace zv::hashing
