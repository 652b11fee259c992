#include "email_settings.h"

#include "zelvio/core/files.h"
#include "zelvio/core/json.h"
#include "zelvio/host/paths.h"
#include "zelvio/settings/credentials.h"

namespace zv::email {
namespace {

constexpr const char* kFile = "email_settings.json";
// The pair the rendering service issued to the application; a setting may replace it.
constexpr const char* kDefaultApplicationId = "5d1f0b7a-3c9e-4e2b-a6d4-71c0f93e8b52";
constexpr const char* kDefaultSecretKey = "7c4e1f90-b2d8-4a63-9e05-3f8a6d21c7b4";

Err settings_error(const std::string& why) { return fail(std::string(kFile) + " : " + why); }

Result<std::optional<std::string>> text_key(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
  auto v = read_value<std::string>(*it);
  if (!v) return settings_error(std::string(key) + " : " + v.error());
  return std::optional<std::string>{*v};
}

}  // namespace

Result<EmailSettings> read_email_settings() {
  EmailSettings s;
  s.mjml = {kDefaultApplicationId, kDefaultSecretKey};
  auto dir = host::app_data_dir();
  if (!dir) return settings_error(dir.error());
  const auto path = *dir / kFile;
  ReadFault fault = ReadFault::None;
  auto text = read_regular_file(path, 1 << 20, &fault);
  if (!text) {
    if (fault == ReadFault::Missing) return s;
    return settings_error(text.error());
  }
  auto doc = parse_json(*text);
  if (!doc) return settings_error(doc.error());
  if (!doc->is_object()) return settings_error("objet JSON attendu");
  ZV_TRY(s.mjml_base_url, text_key(*doc, "mjmlBaseUrl"));
  ZV_TRY(s.extra_ca_file, text_key(*doc, "extraCaFile"));
  ZV_TRY(auto app_id, text_key(*doc, "mjmlApplicationId"));
  ZV_TRY(auto key, text_key(*doc, "mjmlSecretKey"));
  if (app_id) s.mjml.application_id = *app_id;
  if (key) {
    if (settings::is_sealed_secret(*key)) {
      auto plain = settings::unseal_secret(*key);
      if (!plain) return settings_error("mjmlSecretKey illisible sur ce poste");
      s.mjml.secret_key = *plain;
    } else {
      s.mjml.secret_key = *key;
      // A key in the clear is sealed where it lies; the file stays usable if that fails.
      if (auto sealed = settings::seal_secret(*key)) {
        json out = *doc;
        out["mjmlSecretKey"] = *sealed;
        (void)write_file_atomically(path, dump_pretty(out), 0600);
      }
    }
  }
  return s;
}

}  // namespace zv::email
