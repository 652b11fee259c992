// For the migration tests: a stored value as the tables of expected rows write it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "zelvio/core/sqlite.h"

namespace zv::testing {

inline std::string render(const sql::Value& v) {
  switch (v.type()) {
    case sql::Value::Type::Null:
      return "NULL";
    case sql::Value::Type::Integer:
      return std::to_string(std::get<std::int64_t>(v.v));
    case sql::Value::Type::Real:
      return fmt::format("{}", std::get<double>(v.v));
    case sql::Value::Type::Text:
      return std::get<std::string>(v.v);
    case sql::Value::Type::Blob:
      return "<blob>";
  }
  return "";
}

}  // namespace zv::testing
