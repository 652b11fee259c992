// Reading an argument record from the page: an object whose members are matched by exact key,
// or an array giving the fields by position. Shared by the records of every subsystem whose
// inputs take both forms.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv {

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

// A field read as T (an optional T gives none for null; any other T refuses null).
template <class T>
RecordField typed_field(const char* key, bool required, T& out) {
  return {key, required, [&out](const json& v) -> Status {
            ZV_TRY(out, read_value<T>(v));
            return {};
          }};
}

// A required text (a JSON string only), an optional text, an optional boolean.
inline RecordField text_field(const char* key, std::string& out) {
  return typed_field(key, true, out);
}
inline RecordField opt_text_field(const char* key, std::optional<std::string>& out) {
  return typed_field(key, false, out);
}
inline RecordField opt_bool_field(const char* key, std::optional<bool>& out) {
  return typed_field(key, false, out);
}

}  // namespace zv
