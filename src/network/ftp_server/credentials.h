// The login the cameras use: user "zelvio" and a password of 16 random letters and digits,
// made on first use and kept sealed (host::protect) in a 0600 file of the per-user data
// folder. Never logged.
#pragma once

#include <string>

#include "zelvio/core/result.h"

namespace zv::ftp_server {

struct FtpLogin {
  std::string username;
  std::string password;
};

// The stored login, or a new one stored now (also when the file cannot be opened any more).
Result<FtpLogin> load_or_create_ftp_login();
bool login_matches(const FtpLogin& login, const std::string& user, const std::string& password);

}  // namespace zv::ftp_server
