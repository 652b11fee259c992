// Laboratory contacts in the catalogue table lab_contacts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::email {

enum class LabSpecialty { prosthetic, orthodontics, implantology, general, other };
const char* to_text(LabSpecialty s);
// Exact: the first four names give their value, anything else (NULL included) other.
LabSpecialty parse_lab_specialty(const std::optional<std::string>& text);

struct LabContactInput {
  std::string name;
  std::string email;
  std::optional<std::string> lab_name;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> specialty;  // free text; "general" when absent
  std::optional<std::string> default_template_id;
  std::optional<std::string> notes;
  std::optional<bool> is_favorite;

  static Result<LabContactInput> from_json(const json& j);  // object or array of 9
};

struct LabContact {
  std::string id;
  std::string name;
  std::string email;
  std::optional<std::string> lab_name;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  LabSpecialty specialty = LabSpecialty::general;
  std::optional<std::string> default_template_id;
  std::optional<std::string> notes;
  bool is_favorite = false;
  SysTime created_at{};
  SysTime updated_at{};

  ordered_json to_json() const;
};

Result<std::vector<LabContact>> list_lab_contacts(catalog::CatalogState& state);
Result<LabContact> get_lab_contact(catalog::CatalogState& state, const std::string& id);
Result<LabContact> create_lab_contact(catalog::CatalogState& state, const LabContactInput& in);
Result<LabContact> update_lab_contact(catalog::CatalogState& state, const std::string& id,
                                      const LabContactInput& in);
Result<bool> delete_lab_contact(catalog::CatalogState& state, const std::string& id);
Result<bool> set_lab_contact_favorite(catalog::CatalogState& state, const std::string& id,
                                      bool favorite);
// At most 20; the query's own % and _ act as wildcards.
Result<std::vector<LabContact>> search_lab_contacts(catalog::CatalogState& state,
                                                    const std::string& query);

}  // namespace zv::email
