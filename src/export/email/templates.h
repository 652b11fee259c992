// E-mail templates in the catalogue table export_templates, the five built-in templates served
// from the program (ids beginning "builtin-") and the six template variables. Texts are stored
// and returned as written: the page fills the placeholders in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::email {

enum class TemplateCategory : std::uint8_t { lab = 0, share = 1, patient_pdf = 2 };
const char* to_text(TemplateCategory c);
// "share" and "patient_pdf" exactly; anything else is lab.
TemplateCategory parse_template_category(const std::string& text);

struct EmailTemplate {
  std::string id;
  std::string name;
  TemplateCategory category = TemplateCategory::lab;
  std::optional<std::string> subcategory;
  std::string subject_template;
  std::string body_template;
  std::optional<std::string> variables_schema;
  bool is_builtin = false;
  SysTime created_at{};
  SysTime updated_at{};

  ordered_json to_json() const;
};

struct EmailTemplateInput {
  std::string name;
  std::optional<std::string> category;
  std::optional<std::string> subcategory;
  std::string subject_template;
  std::string body_template;
  std::optional<std::string> variables_schema;

  static Result<EmailTemplateInput> from_json(const json& j);  // object or array of 6
};

struct TemplateVariable {
  std::string name;
  std::string label;
  std::string description;
  ordered_json to_json() const;  // defaultValue always null
};

std::vector<EmailTemplate> builtin_email_templates();
std::vector<TemplateVariable> template_variables();

Result<std::vector<EmailTemplate>> template_list(catalog::CatalogState& state,
                                                 const std::optional<std::string>& category);
Result<EmailTemplate> template_get(catalog::CatalogState& state, const std::string& id);
Result<EmailTemplate> template_create(catalog::CatalogState& state, const EmailTemplateInput& in);
Result<EmailTemplate> template_update(catalog::CatalogState& state, const std::string& id,
                                      const EmailTemplateInput& in);
Result<bool> template_delete(catalog::CatalogState& state, const std::string& id);
Result<EmailTemplate> template_duplicate(catalog::CatalogState& state, const std::string& id,
                                         const std::string& new_name);
Result<std::uint32_t> template_init_builtins(catalog::CatalogState& state);

}  // namespace zv::email
