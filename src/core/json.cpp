/*
 * Reads JSON from outside and writes it back, reporting bad input as a failed Result instead of an
 * exception. Both parsers first pass the text through prepare_outside_json, which bounds the
 * nesting and replaces lone surrogate escapes, and then hand the result to the library. The error
 * texts name the offending value by kind and content, and FieldReader and the strict parser report
 * in the same style. The dump functions accept strings that are not valid UTF-8.
 */
#include "zelvio/core/json.h"

#include <fmt/format.h>

namespace zv {

namespace detail {
std::string int_name(bool is_signed, int bits) {
  return fmt::format("{}{}", is_signed ? "i" : "u", bits);
}
}  // namespace detail

// Rebuilds the value recursively in the json type, whose objects keep their keys in byte order:
// {"b":1,"a":2} comes out as {"a":2,"b":1}. Arrays keep their order, and signed, unsigned and
// floating numbers keep their kind.
json sorted_json(const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::object: {
      json out = json::object();
      for (const auto& [key, value] : j.items()) out[key] = sorted_json(value);
      return out;
    }
    case ordered_json::value_t::array: {
      json out = json::array();
      for (const auto& value : j) out.push_back(sorted_json(value));
      return out;
    }
    case ordered_json::value_t::string:
      return j.get_ref<const std::string&>();
    case ordered_json::value_t::boolean:
      return j.get<bool>();
    case ordered_json::value_t::number_integer:
      return j.get<std::int64_t>();
    case ordered_json::value_t::number_unsigned:
      return j.get<std::uint64_t>();
    case ordered_json::value_t::number_float:
      return j.get<double>();
    case ordered_json::value_t::binary:
      return json::binary(j.get_binary());
    case ordered_json::value_t::discarded:
      return json(json::value_t::discarded);
    case ordered_json::value_t::null:
      break;
  }
  return nullptr;
}

// Keeps a float recognisable as one: a text with neither point nor exponent gets ".0", while 1e+20
// stays as it is.
static std::string float_text(double d) {
  std::string s = json(d).dump();
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string json_unexpected(const json& j) {
  switch (j.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(j.get<double>()) + "`";
    case json::value_t::string:
      // Dumping the string again adds the quotes and escapes, so a line break in the value cannot
      // split the message.
      return "string " + json(j.get<std::string>()).dump();
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
    default:
      return "unknown value";
  }
}

std::string invalid_type(const json& j, std::string_view expected) {
  return "invalid type: " + json_unexpected(j) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

// A constructor has no Result to return, so a value that is not an object is recorded as the
// reader's error.
FieldReader::FieldReader(const json& j, std::string_view what) : j_(j) {
  if (!j.is_object()) set_error(invalid_type(j, what));
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash), or -1.
int escaped_unit(std::string_view text, std::size_t i) {
  // The length test comes first, so the reads of text[i] and text[i + 1] stay in range even when i
  // lies past the end.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_value(text[k]);
    if (h < 0) return -1;
    // Four hex digits give at most 65535, which fits an int; "00E9" gives 14 * 16 + 9 = 233.
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Returns `text` itself when nothing had to change, otherwise a view into `storage`, which must
// then outlive the result. It scans without checking the grammar; that is left to the parser that
// runs next.
Result<std::string_view> prepare_outside_json(std::string_view text, std::string& storage) {
  int depth = 0;
  bool in_string = false;
  bool copied = false;
  std::size_t kept = 0;  // bytes of `text` already in `storage` when copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        // Exactly kMaxJsonDepth levels pass and one more fails, before the parser builds anything.
        // Brackets inside strings are not counted.
        if (++depth > kMaxJsonDepth)
          return fail("JSON trop imbriqué (plus de " + std::to_string(kMaxJsonDepth) + " niveaux)");
      } else if (c == ']' || c == '}') {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\') {
      const int unit = escaped_unit(text, i);
      if (unit < 0) {
        ++i;  // a two-character escape; the parser judges it
        continue;
      }
      const bool high = unit >= 0xD800 && unit <= 0xDBFF;
      const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
      if (high) {
        const int next = escaped_unit(text, i + 6);
        if (next >= 0xDC00 && next <= 0xDFFF) {
          i += 11;  // a whole pair
          continue;
        }
      }
      if (high || low) {
        // Half of a pair, as a page writes half an emoji: read as U+FFFD.
        if (!copied) {
          storage.clear();
          copied = true;
        }
        storage.append(text.substr(kept, i - kept));
        storage.append("\\uFFFD");
        kept = i + 6;
      }
      // Together with the loop's own step this passes the six characters of the escape.
      i += 5;
    }
  }
  if (!copied) return text;
  storage.append(text.substr(kept));
  return std::string_view(storage);
}

// `storage` has to live until the parse ends, as `text` may now point into it. A repeated key is
// accepted here and its last value stays.
Result<json> parse_json(std::string_view text) {
  std::string storage;
  ZV_TRY(text, prepare_outside_json(text, storage));
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return fail(e.what());
  }
}

// Like parse_json, but a key repeated within one object is an error. The callback just notes the
// first duplicate and lets the parse go on, so a syntax error later in the text is reported in its
// place.
Result<json> parse_json_strict(std::string_view text) {
  std::string storage;
  ZV_TRY(text, prepare_outside_json(text, storage));
  // A stack with one list per open object, so {"a":{"a":1}} passes while {"a":1,"a":2} fails.
  std::vector<std::vector<std::string>> keys;  // keys seen, per open object
  std::string duplicate;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key: {
        if (keys.empty() || !duplicate.empty()) break;
        auto k = parsed.get<std::string>();
        for (const auto& seen : keys.back())
          if (seen == k) duplicate = k;
        keys.back().push_back(std::move(k));
        break;
      }
      default:
        break;
    }
    // Returning false would drop the value from the result.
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

// An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped. The
// replace handler writes U+FFFD for invalid UTF-8, where the default would throw.
std::string dump_compact(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string dump_compact(const ordered_json& j) {
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}
std::string dump_pretty(const json& j) {
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}
std::string dump_pretty(const ordered_json& j) {
  return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace zv
