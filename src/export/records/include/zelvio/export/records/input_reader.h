// The input records of this folder are read by the edit-parameter records' rules: object or
// positional array, fields listed once in declaration order.
#pragma once

#include <string_view>
#include <utility>

#include "zelvio/gpu/model/record_json.h"

namespace zv::export_records {

template <class R>
using FieldSpec = gpu::FieldSpec<R>;

template <auto Member>
constexpr auto field(const char* key, bool required = false) {
  return gpu::read_field<Member>(key, required);
}

template <class R, std::size_t N>
Result<R> read_input(const json& j, std::string_view what, const FieldSpec<R> (&fields)[N],
                     R defaults = R{}) {
  return gpu::read_record(j, what, fields, std::move(defaults));
}

}  // namespace zv::export_records
