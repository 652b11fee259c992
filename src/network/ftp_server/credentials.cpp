/*
 * Produces the one FTP login from the sealed file, or generates, seals and writes a new one, and
 * compares what a client sends with it.
 */
#include "credentials.h"

#include <openssl/crypto.h>

#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/protect.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "ftp_login.bin";

std::string random_password() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Each round draws 32 bytes and seldom runs short of 16 usable ones; the loop covers the case
  // where it does. A byte of 200 gives 200 % 62 = 14, the letter O.
  while (out.size() < 16) {
    unsigned char b[32];
    random_bytes(b, sizeof b);
    // 248 = 4 × 62: values above it are dropped so that every character is equally likely.
    for (unsigned char c : b)
      if (c < 248 && out.size() < 16) out += alphabet[c % 62];
  }
  return out;
}

Result<FtpLogin> read_login(const fs::path& file) {
  ZV_TRY(auto sealed, read_regular_file(file, 64 * 1024));
  ZV_TRY(auto plain, host::unprotect(host::Bytes(sealed.begin(), sealed.end())));
  // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test below.
  auto j = json::parse(std::string(plain.begin(), plain.end()), nullptr, false);
  if (!j.is_object() || !j.contains("username") || !j["username"].is_string() ||
      !j.contains("password") || !j["password"].is_string())
    return fail("identifiants FTP illisibles");
  return FtpLogin{j["username"].get<std::string>(), j["password"].get<std::string>()};
}

}  // namespace

Result<FtpLogin> load_or_create_ftp_login() {
  ZV_TRY(auto dir, host::app_data_dir());
  const auto file = dir / kFile;
  // A read, unseal or parse failure falls through as a missing file does, and the new login
  // replaces what was stored.
  if (auto existing = read_login(file)) return existing;
  FtpLogin login{"zelvio", random_password()};
  json j = {{"username", login.username}, {"password", login.password}};
  const std::string text = j.dump();
  ZV_TRY(auto sealed, host::protect(host::Bytes(text.begin(), text.end())));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Impossible de créer " + dir.string() + ": " + ec.message());
  ZV_TRY_VOID(write_file_atomically(
      file, std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), 0600));
  ZV_INFO(kFtpTarget, "[FTP] identifiants de connexion créés pour l'utilisateur {}",
          login.username);
  return login;
}

bool login_matches(const FtpLogin& login, const std::string& user, const std::string& password) {
  const bool user_ok = user == login.username;
  // CRYPTO_memcmp reads the same count from both sides, so the sizes must match first. Its time
  // does not depend on where the passwords differ.
  const bool pass_ok = password.size() == login.password.size() &&
                       CRYPTO_memcmp(password.data(), login.password.data(), password.size()) == 0;
  return user_ok && pass_ok;
}

}  // namespace zv::ftp_server
