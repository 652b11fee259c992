// The connection test and the sending of one e-mail through a stored SMTP account.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::email {

struct EmailAttachment {
  std::string file_path;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;

  static Result<EmailAttachment> from_json(const json& j);  // object or array of 3
};

struct SendEmailInput {
  std::string config_id;
  std::vector<std::string> to;
  std::optional<std::vector<std::string>> cc;
  std::string subject;
  std::string body_html;
  std::optional<std::string> body_text;  // accepted, not sent
  std::optional<std::vector<EmailAttachment>> attachments;

  static Result<SendEmailInput> from_json(const json& j);  // object or array of 7
};

struct SendEmailResult {
  bool success = false;
  std::optional<std::string> message_id;
  std::optional<std::string> error;
  ordered_json to_json() const;
};

// Marks the account verified when the server accepts its login. Blocks up to the time-outs.
Result<bool> smtp_config_test(catalog::CatalogState& state, const std::string& id);
// A refusal by the server is a SendEmailResult, not a failure.
Result<SendEmailResult> smtp_send_email(catalog::CatalogState& state, const SendEmailInput& in);

}  // namespace zv::email
