// Strict, field-by-field JSON reading of records, with the messages the user interface
// receives when a value does not fit: "missing field `x`", "invalid type: integer `5`,
// expected a string", "invalid value: integer `-1`, expected u32".
//
// A record type T opts in with a static member
//   static zv::Result<T> from_json(const nlohmann::json& j);
// and usually writes itself with `nlohmann::json to_json() const`.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "zelvio/core/result.h"

namespace zv {

using json = nlohmann::json;
// Keeps the order in which keys were written, for fixed records.
using ordered_json = nlohmann::ordered_json;

// The one way from a record's ordered form to a sorting value, where the key order does not
// matter (a digest, a lookup): the keys of every object sorted.
json sorted_json(const ordered_json& j);

}  // namespace zv

// A record put into a json (an array's element, an object's member, a command's answer) would
// silently lose its declared key order; that conversion does not compile. Arrays and answers of
// records are ordered_json, or the loss is asked for by name with zv::sorted_json.
template <>
struct nlohmann::adl_serializer<nlohmann::ordered_json::object_t, void> {
  template <class BasicJsonType>
  static void to_json(BasicJsonType& j, const nlohmann::ordered_json::object_t& o) {
    static_assert(std::is_same_v<BasicJsonType, nlohmann::ordered_json>,
                  "an ordered record would be sorted here: keep it ordered_json, or use "
                  "zv::sorted_json");
    nlohmann::to_json(j, o);
  }
  template <class BasicJsonType, class T>
  static void from_json(BasicJsonType&& j, T& value) {
    nlohmann::from_json(std::forward<BasicJsonType>(j), value);
  }
};

namespace zv {

// "integer `5`", "string \"a\"", "null", "map", ...: how a value is named in a mismatch.
std::string json_unexpected(const json& j);
std::string invalid_type(const json& j, std::string_view expected);
std::string missing_field(std::string_view key);

namespace detail {
template <class T, class = void>
struct has_from_json : std::false_type {};
template <class T>
struct has_from_json<T, std::void_t<decltype(T::from_json(std::declval<const json&>()))>>
    : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

std::string int_name(bool is_signed, int bits);
}  // namespace detail

// Reads one value of type T; the error is the reason, without any key or command name.
template <class T>
Result<T> read_value(const json& j);

template <class T>
Result<T> read_integer(const json& j) {
  constexpr bool s = std::numeric_limits<T>::is_signed;
  const std::string expected = detail::int_name(s, int(sizeof(T) * 8));
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expected);
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if ((!s && v < 0) || (s && (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                                v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))))
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected " + expected);
    return static_cast<T>(v);
  }
  return fail(invalid_type(j, expected));
}

template <class T>
Result<T> read_value(const json& j) {
  if constexpr (std::is_same_v<T, json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(invalid_type(j, "a boolean"));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(j);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail(invalid_type(j, sizeof(T) == 4 ? "f32" : "f64"));
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(invalid_type(j, "a string"));
    return j.get<std::string>();
  } else if constexpr (detail::is_optional<T>::value) {
    if (j.is_null()) return T{};
    auto r = read_value<typename T::value_type>(j);
    if (!r) return std::move(r).take_error();
    return T{std::move(r).value()};
  } else if constexpr (detail::is_vector<T>::value) {
    if (!j.is_array()) return fail(invalid_type(j, "a sequence"));
    T out;
    out.reserve(j.size());
    for (const auto& e : j) {
      auto r = read_value<typename T::value_type>(e);
      if (!r) return std::move(r).take_error();
      out.push_back(std::move(r).value());
    }
    return out;
  } else if constexpr (detail::is_string_map<T>::value) {
    if (!j.is_object()) return fail(invalid_type(j, "a map"));
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto r = read_value<typename T::mapped_type>(it.value());
      if (!r) return std::move(r).take_error();
      out.emplace(it.key(), std::move(r).value());
    }
    return out;
  } else {
    static_assert(detail::has_from_json<T>::value, "type has no static from_json");
    return T::from_json(j);
  }
}

// Reads the fields of one JSON object into a record; the first failure wins and later
// fields are not examined. Keys the record does not read are ignored.
class FieldReader {
 public:
  // `what` names the record in the mismatch text ("struct UiSettings").
  FieldReader(const json& j, std::string_view what);
  // The reader keeps a reference: a temporary object would be gone before the fields are read.
  FieldReader(json&&, std::string_view) = delete;

  // Required: a missing key fails with "missing field `key`". A JSON null is read as the
  // value (and refused unless T is optional).
  template <class T>
  FieldReader& req(const char* key, T& out) {
    if (!ok_) return *this;
    auto it = j_.find(key);
    if (it == j_.end()) {
      if constexpr (detail::is_optional<T>::value) {
        out.reset();
      } else {
        set_error(missing_field(key));
      }
      return *this;
    }
    take(*it, out);
    return *this;
  }
  // With a default: a missing key (or a null, when null_is_default) leaves `out` as it is.
  template <class T>
  FieldReader& opt(const char* key, T& out, bool null_is_default = true) {
    if (!ok_) return *this;
    auto it = j_.find(key);
    if (it == j_.end() || (null_is_default && it->is_null())) return *this;
    take(*it, out);
    return *this;
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The record, or the first failure.
  template <class T>
  Result<T> finish(T value) {
    if (!ok_) return fail(error_);
    return value;
  }

 private:
  template <class T>
  void take(const json& v, T& out) {
    auto r = read_value<T>(v);
    if (!r) {
      set_error(r.error());
      return;
    }
    out = std::move(r).value();
  }
  void set_error(std::string e) {
    ok_ = false;
    error_ = std::move(e);
  }

  const json& j_;
  bool ok_ = true;
  std::string error_;
};

// A present value as itself, an absent one as null: how records write their optional fields.
template <class J = ordered_json, class T>
J opt_json(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// Outside texts nest at most this deep: the parsed value is copied and destroyed recursively.
inline constexpr int kMaxJsonDepth = 256;
// Readies an outside JSON text for parsing: refuses nesting deeper than kMaxJsonDepth, and
// reads an escaped lone surrogate as U+FFFD (the text is then rewritten into `storage`).
// The result views `text` or `storage`.
Result<std::string_view> prepare_outside_json(std::string_view text, std::string& storage);
// Parses a JSON text (through prepare_outside_json); the error is the parser's message. A key
// written twice keeps its last value.
Result<json> parse_json(std::string_view text);
// As parse_json, but a key written twice in one object is an error ("duplicate field `k`"), as
// is a text that is not valid UTF-8. White space may follow the value, nothing else.
Result<json> parse_json_strict(std::string_view text);
// Compact JSON; invalid UTF-8 is replaced rather than thrown on.
std::string dump_compact(const json& j);
// Two-space indented JSON, as settings files are written.
std::string dump_pretty(const json& j);
std::string dump_pretty(const ordered_json& j);
std::string dump_compact(const ordered_json& j);

}  // namespace zv
