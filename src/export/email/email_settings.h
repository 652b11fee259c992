// The e-mail settings file "email_settings.json" of app_data_dir(), read on every use:
// "mjmlBaseUrl" (the rendering service, HTTPS), "mjmlApplicationId" and "mjmlSecretKey" (its
// credential pair; a key written there in the clear is sealed in the file at first reading) and
// "extraCaFile" (a PEM file trusted besides the system's certificates, for SMTP and MJML).
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/result.h"

namespace zv::email {

struct MjmlCredentials {
  std::string application_id;
  std::string secret_key;
};

struct EmailSettings {
  std::optional<std::string> mjml_base_url;
  MjmlCredentials mjml;
  std::optional<std::string> extra_ca_file;
};

// A missing file gives the defaults. Fails with "email_settings.json : …" when the file cannot be
// read or parsed, or its key cannot be unsealed on this workstation.
Result<EmailSettings> read_email_settings();

}  // namespace zv::email
