// Strict JSON records: a schema read in one streaming pass, so that the first fault in the
// document is the one reported, with its place (" at line L column C"). Known fields keep their
// JSON types; unknown keys are skipped; a field met twice, a missing required field, or an
// array form of the wrong length is a fault. And the JSON string escaping of every file and
// body this program writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "result.h"

namespace zv::vdds {

enum class JsonKind { Bool, U16, U32, U64, String, StringMap, StringArray, Record, RecordArray };

struct JsonSchema;

struct JsonField {
  const char* name;
  JsonKind kind;
  bool required = false;
  bool nullable = false;               // null reads as absent
  const JsonSchema* record = nullptr;  // for Record and RecordArray
};

struct JsonSchema {
  const char* name;  // as named in faults: "struct {name}"
  std::vector<JsonField> fields;
};

// The record as a JSON object holding only the known fields met (null values left out), array
// forms turned into objects; or the first fault's text.
Result<nlohmann::json> read_json_record(std::string_view bytes, const JsonSchema& schema);

// A JSON string: the quotation mark, reverse solidus and controls escaped (\b \t \n \f \r
// short, others as \u00xx), every other byte as it is.
void append_json_string(std::string& out, std::string_view s);
std::string json_quoted(std::string_view s);
// Compact, keys in byte order, invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& j);

}  // namespace zv::vdds
