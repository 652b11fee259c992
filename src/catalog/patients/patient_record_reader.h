// Reading an argument record from the page: an object whose members are matched by exact key,
// or an array giving the fields by position. Shared by the patient and session records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::catalog {

struct RecordField {
  const char* key;
  bool required;
  // Reads the member's value (null included) into the record, or gives the reason it does not fit.
  std::function<Status(const json&)> take;
};

// Object form: members in byte order of their keys, unknown keys skipped, the first value that
// does not fit fails, then the first required key not seen (in field order) fails. Array form:
// one element per field; an array shorter than `min_elements` (all fields when 0) fails with
// "invalid length {n}, expected struct {name} with {fields} elements", a longer one than the
// fields with "invalid length {n}, expected fewer elements in array". Any other value fails
// with "invalid type: ..., expected struct {name}".
Status read_record(const json& j, std::string_view name, const std::vector<RecordField>& fields,
                   std::size_t min_elements = 0);

// Field readers: a required text (a JSON string only), an optional text, an optional boolean.
RecordField text_field(const char* key, std::string& out);
RecordField opt_text_field(const char* key, std::optional<std::string>& out);
RecordField opt_bool_field(const char* key, std::optional<bool>& out);

}  // namespace zv::catalog
