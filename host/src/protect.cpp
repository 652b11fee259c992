/*
 * Encrypts and authenticates small byte strings with AES-256-GCM, under a random key kept in a
 * file in the user's local data folder. protect() and unprotect() each load the key anew through
 * load_key(), which creates it on first use, and wipe it on return. A sealed value holds a version
 * byte, the nonce, the ciphertext and the tag, in that order. Losing or replacing the key file
 * makes every earlier sealed value unreadable.
 */
#include "zelvio/host/protect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "zelvio/core/errors.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"

namespace zv::host {
namespace {

namespace fs = std::filesystem;

// First byte of each sealed value; unprotect() refuses any other number, so a change of layout
// needs a new one.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr const char* kKeyFileName = "protect.key";

// Wiped when it goes out of scope, so the key does not linger in freed memory.
struct Key {
  unsigned char b[kKeyLen];
  Key() = default;
  // Without copies the key stays in one place, and functions fill it by reference.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(b, sizeof b); }
};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Err key_error(const std::string& cause) { return fail("Erreur clé de protection: " + cause); }

// Creates the folder owner-only when missing; an existing folder is left as it is.
Status ensure_key_dir(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return key_error(error_code_text(ec));
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return key_error(last_os_error_text());
  return {};
}

// Checks the open descriptor rather than the path, so the file examined is the very one read even
// if the name is replaced meanwhile.
Status read_key(int fd, const fs::path& path, Key& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return key_error(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return key_error(path.string() + " n'est pas un fichier");
  if (st.st_uid != ::geteuid())
    return key_error(path.string() + " n'appartient pas à l'utilisateur courant");
  // Any group or other permission is refused, not repaired: 0600 & 077 is 0 and passes, 0640 & 077
  // is 040 and fails.
  if ((st.st_mode & 077) != 0)
    return key_error(
        fmt::format("{} est accessible à d'autres utilisateurs (mode {:04o}), "
                    "fichier refusé",
                    path.string(), st.st_mode & 07777));
  if (st.st_size != off_t(kKeyLen)) return key_error(path.string() + " est invalide");
  std::size_t got = 0;
  // read() may return fewer bytes than asked, so it loops; an early end of file means the file
  // shrank after the size check.
  while (got < kKeyLen) {
    ssize_t n = ::read(fd, key.b + got, kKeyLen - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return key_error(last_os_error_text());
    if (n == 0) return key_error(path.string() + " est invalide");
    got += std::size_t(n);
  }
  return {};
}

Status write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return key_error(last_os_error_text());
    p += w;
    n -= std::size_t(w);
  }
  return {};
}

// Writes a fresh key beside the final name and links it into place, so that a reader never
// sees a partial key and two first users cannot end up with different keys.
Status create_key(const fs::path& dir, const fs::path& path) {
  // The random suffix keeps simultaneous creators off each other's temporary file, and the same
  // folder means the same file system, which link() requires.
  const fs::path tmp = dir / (std::string(".") + kKeyFileName + "." + uuid_v4());
  Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (f.fd < 0) return key_error(last_os_error_text());
  Status st = [&]() -> Status {
    // The umask can remove bits from the mode given to open(); this sets exactly 0600.
    if (::fchmod(f.fd, 0600) != 0) return key_error(last_os_error_text());
    Key fresh;
    random_bytes(fresh.b, sizeof fresh.b);
    ZV_TRY_VOID(write_all(f.fd, fresh.b, sizeof fresh.b));
    // The bytes are flushed before the final name exists, so the name is not published ahead of
    // its content.
    if (::fsync(f.fd) != 0) return key_error(last_os_error_text());
    // link() does not overwrite, unlike rename(). EEXIST means another process published its key
    // first: this one is discarded and the caller reads the winner's.
    if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)
      return key_error(last_os_error_text());
    return {};
  }();
  ::unlink(tmp.c_str());
  return st;
}

Status load_key(Key& key) {
  auto dir_r = app_local_data_dir();
  if (!dir_r) return key_error(dir_r.error());
  const fs::path dir = dir_r.value();
  ZV_TRY_VOID(ensure_key_dir(dir));
  const fs::path path = dir / kKeyFileName;
  // The first pass creates a missing key; the second opens whichever key ended up under the name.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd >= 0) return read_key(f.fd, path, key);
    // O_NOFOLLOW makes open() fail with ELOOP when the key path is a symbolic link.
    if (errno == ELOOP) return key_error(path.string() + " n'est pas un fichier");
    if (errno != ENOENT) return key_error(last_os_error_text());
    ZV_TRY_VOID(create_key(dir, path));
  }
  return key_error(path.string() + " introuvable");
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

Err crypto_error() { return fail("Erreur de chiffrement des données protégées"); }

}  // namespace

Result<Bytes> protect(const Bytes& plain) {
  Key key;
  ZV_TRY_VOID(load_key(key));
  // Five plain bytes give 1 + 12 + 5 + 16 = 34 sealed bytes.
  Bytes out(1 + kNonceLen + plain.size() + kTagLen);
  out[0] = kVersion;
  unsigned char* nonce = out.data() + 1;
  unsigned char* body = nonce + kNonceLen;
  // GCM requires a nonce that is not reused under the same key, so each call draws a new one.
  random_bytes(nonce, kNonceLen);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: choose the cipher, set the nonce length, then supply key and nonce. The
  // last call, with a null output, feeds the version byte as authenticated but unencrypted data.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.b, nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) != 1)
    return crypto_error();
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), int(plain.size())) != 1)
    return crypto_error();
  unsigned char fin[16];  // GCM emits nothing at the end; the buffer only satisfies the call
  if (EVP_EncryptFinal_ex(ctx.get(), fin, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagLen), body + plain.size()) != 1)
    return crypto_error();
  return out;
}

Result<Bytes> unprotect(const Bytes& sealed) {
  // The minimum is 29 bytes, the sealed form of an empty input; this also keeps the subtraction
  // for body_len from wrapping.
  if (sealed.size() < 1 + kNonceLen + kTagLen) return fail("Données protégées trop courtes");
  if (sealed[0] != kVersion)
    return fail(fmt::format("Données protégées de version inconnue ({})", int(sealed[0])));
  Key key;
  ZV_TRY_VOID(load_key(key));
  const unsigned char* nonce = sealed.data() + 1;
  const unsigned char* body = nonce + kNonceLen;
  const std::size_t body_len = sealed.size() - 1 - kNonceLen - kTagLen;
  // Copied because the OpenSSL control call takes a non-const pointer, while `sealed` is const.
  Bytes tag(body + body_len, body + body_len + kTagLen);
  Bytes out(body_len);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.b, nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) != 1)
    return crypto_error();
  if (body_len > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, int(body_len)) != 1)
    return crypto_error();
  // The expected tag must be set before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagLen), tag.data()) != 1)
    return crypto_error();
  unsigned char fin[16];
  if (EVP_DecryptFinal_ex(ctx.get(), fin, &len) != 1) {
    // The text was decrypted before the tag was checked, so on a mismatch it is wiped and not
    // returned.
    OPENSSL_cleanse(out.data(), out.size());
    return fail("Données protégées altérées ou protégées par un autre utilisateur");
  }
  return out;
}

}  // namespace zv::host
