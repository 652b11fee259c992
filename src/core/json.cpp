#include "zelvio/core/json.h"

#include <fmt/format.h>

namespace zv {

namespace detail {
std::string int_name(bool is_signed, int bits) {
  return fmt::format("{}{}", is_signed ? "i" : "u", bits);
}
}  // namespace detail

static std::string float_text(double d) {
  std::string s = json(d).dump();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string json_unexpected(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case json::value_t::number_float: return "floating point `" + float_text(j.get<double>()) + "`";
    case json::value_t::string: return "string " + json(j.get<std::string>()).dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    default: return "unknown value";
  }
}

std::string invalid_type(const json& j, std::string_view expected) {
  return "invalid type: " + json_unexpected(j) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

FieldReader::FieldReader(const json& j, std::string_view what) : j_(j) {
  if (!j.is_object()) set_error(invalid_type(j, what));
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

Result<json> parse_json_strict(std::string_view text) {
  std::vector<std::vector<std::string>> keys;  // keys seen, per open object
  std::string duplicate;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end: if (!keys.empty()) keys.pop_back(); break;
      case json::parse_event_t::key: {
        if (keys.empty() || !duplicate.empty()) break;
        auto k = parsed.get<std::string>();
        for (const auto& seen : keys.back())
          if (seen == k) duplicate = k;
        keys.back().push_back(std::move(k));
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return j;
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

std::string dump_compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
std::string dump_compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }
std::string dump_pretty(const ordered_json& j) {
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace zv
