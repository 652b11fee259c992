/*
 * Reads a record from an object by key or from an array by position, handing values to the fields'
 * take functions. A failure can come after some fields were taken.
 */
#include "zelvio/core/record_reader.h"

namespace zv {
namespace {

std::string invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace

Status read_record(const json& j, std::string_view name, const std::vector<RecordField>& fields,
                   std::size_t min_elements) {
  if (j.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The object keeps its members in byte order of their keys.
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A key that matches no field is ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (it.key() != fields[i].key) continue;
        ZV_TRY_VOID(fields[i].take(it.value()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return {};
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    // Zero means that all fields are needed. With 3 fields and a minimum of 2, an array of 2
    // passes and the third field is not taken.
    const std::size_t need = min_elements ? min_elements : fields.size();
    const std::string expected =
        "struct " + std::string(name) + " with " + std::to_string(fields.size()) + " elements";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= n) {
        if (i < need) return fail(invalid_length(n, expected));
        break;
      }
      ZV_TRY_VOID(fields[i].take(j[i]));
    }
    // Surplus elements are refused only after the fields have been read.
    if (n > fields.size()) return fail(invalid_length(n, "fewer elements in array"));
    return {};
  }
  return fail(invalid_type(j, "struct " + std::string(name)));
}

}  // namespace zv
