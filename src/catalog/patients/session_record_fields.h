// Field readers of the session, speciality and clinical case argument records, on the shared
// record reading of patient_record_reader.h.
#pragma once

#include "patient_record_reader.h"

namespace zv::catalog {

// A field read as T (an optional T gives none for null).
template <class T>
RecordField typed_field(const char* key, bool required, T& out) {
  return {key, required, [&out](const json& v) -> Status {
            ZV_TRY(out, read_value<T>(v));
            return {};
          }};
}

}  // namespace zv::catalog
