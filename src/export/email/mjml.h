// MJML e-mail bodies and the client of the outside MJML rendering service, which turns them
// into HTML (POST {"mjml": …} to <mjmlBaseUrl>/v1/render, HTTP Basic authentication).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "email_settings.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::email {

// The document for a plain-text body, the practice's logo above and its name in a footer.
std::string build_email_mjml(const std::string& body_text,
                             const std::optional<std::string>& cabinet_name,
                             const std::optional<std::string>& logo_url);

struct MjmlError {
  std::optional<std::int32_t> line;
  std::string message;
  std::optional<std::string> tag_name;

  static Result<MjmlError> from_json(const json& j);
  // "Ligne 12: M (tag: mj-text)", each part only when present.
  std::string display() const;
};

struct MjmlApiResponse {
  std::optional<std::string> html;
  std::optional<std::vector<MjmlError>> errors;
  static Result<MjmlApiResponse> from_json(const json& j);
};

// What an exchange that got an answer yields: the HTML, or the French message of the first
// step that fails (status, reading, the service's errors, no HTML).
Result<std::string> judge_mjml_answer(long status, const std::string& body);

// The whole call; `credentials` none takes the settings' pair. Connect 10 s, total 60 s.
Result<std::string> call_mjml_api(const std::string& mjml,
                                  const std::optional<MjmlCredentials>& credentials);

}  // namespace zv::email
