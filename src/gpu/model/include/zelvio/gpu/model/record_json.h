// The JSON forms shared by the edit-parameter records.
//
// Reading: a record is read from an already parsed value, either an object (keys matched
// exactly, unknown keys skipped, keys visited in ascending byte order, the first failing field
// ends the reading) or a positional array in declaration order (a shorter array leaves the
// remaining fields at their defaults, a longer one fails). Messages follow the JSON reader's
// wording: "invalid type: null, expected f32", "invalid length 37, expected fewer elements in
// array", "missing field `x`", "unknown variant `Brush`, expected `brush` or `color`".
//
// Writing: one compact object, every field in declaration order, no whitespace; a 32-bit float
// in its shortest decimal form that reads back to the same value, always with a fraction or an
// exponent (0.0, 25.0, 1e-7), and null when not finite. The same record always gives the same
// bytes, so the text can serve as a cache key.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::gpu {

// ---- messages

// "invalid length 3, expected struct HealSpot with 5 elements".
std::string invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected `a` or `b`" (or "expected one of `a`, `b`, `c`").
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names);

// ---- reading

// One field of a record: its key, how its value is read into the record and written out of it,
// and whether the record cannot do without it (a missing required field fails the reading).
// A record's table of fields, in declaration order, serves both directions.
template <class R>
struct FieldSpec {
  const char* key;
  Status (*read)(R&, const json&);
  void (*write)(const R&, std::string&);
  bool required = false;
};

template <auto Member>
struct member_traits;
template <class R, class T, T R::*M>
struct member_traits<M> {
  using record = R;
  using type = T;
};

// Reads a member by its type's rule (zv::read_value: f32, bool, text, lists, optionals, raw
// JSON values and records with from_json).
template <auto Member>
Status read_member(typename member_traits<Member>::record& r, const json& v) {
  auto x = read_value<typename member_traits<Member>::type>(v);
  if (!x) return std::move(x).take_error();
  r.*Member = std::move(x).value();
  return {};
}

template <class T>
void write_value(std::string& out, const T& v);

template <auto Member>
void write_member(const typename member_traits<Member>::record& r, std::string& out) {
  write_value(out, r.*Member);
}

template <auto Member>
constexpr FieldSpec<typename member_traits<Member>::record> field(const char* key,
                                                                  bool required = false) {
  return {key, &read_member<Member>, &write_member<Member>, required};
}
// A field of a record that is only ever written.
template <auto Member>
constexpr FieldSpec<typename member_traits<Member>::record> write_field(const char* key) {
  return {key, nullptr, &write_member<Member>, false};
}
// A field of a record that is only ever read.
template <auto Member>
constexpr FieldSpec<typename member_traits<Member>::record> read_field(const char* key,
                                                                       bool required = false) {
  return {key, &read_member<Member>, nullptr, required};
}

// Reads a record of N fields from an object or a positional array; `what` is the record's
// expectation ("struct LocalMask"). `value` holds the defaults of the fields not given.
template <class R, std::size_t N>
Result<R> read_record(const json& j, std::string_view what, const FieldSpec<R> (&fields)[N],
                      R value = R{}) {
  if (j.is_object()) {
    bool seen[N] = {};
    for (auto it = j.begin(); it != j.end(); ++it) {
      for (std::size_t i = 0; i < N; ++i) {
        if (it.key() != fields[i].key) continue;
        ZV_TRY_VOID(fields[i].read(value, it.value()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return fail(missing_field(fields[i].key));
    return value;
  }
  if (j.is_array()) {
    const std::size_t n = j.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < n) {
        ZV_TRY_VOID(fields[i].read(value, j[i]));
      } else if (fields[i].required) {
        return fail(
            invalid_length(n, std::string(what) + " with " + std::to_string(N) + " elements"));
      }
    }
    if (n > N) return fail(invalid_length(n, "fewer elements in array"));
    return value;
  }
  return fail(invalid_type(j, what));
}

// ---- writing

// Appends a 32-bit float as described above.
void write_f32(std::string& out, float v);
// Appends a parsed JSON value compactly: object members in ascending byte order of their keys,
// numbers in their shortest form (floats with a fraction or an exponent), non-finite as null.
void write_raw_json(std::string& out, const json& v);
// Appends a JSON string literal (invalid UTF-8 replaced).
void write_text(std::string& out, std::string_view s);

namespace detail {
template <class T>
struct is_opt : std::false_type {};
template <class T>
struct is_opt<std::optional<T>> : std::true_type {};
template <class T>
struct is_vec : std::false_type {};
template <class T>
struct is_vec<std::vector<T>> : std::true_type {};
}  // namespace detail

// A value by its type; records write themselves through `write_json(std::string&) const`.
template <class T>
void write_value(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    write_f32(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_text(out, v);
  } else if constexpr (std::is_same_v<T, json>) {
    write_raw_json(out, v);
  } else if constexpr (detail::is_opt<T>::value) {
    if (v) {
      write_value(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (detail::is_vec<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_value(out, v[i]);
    }
    out += ']';
  } else {
    v.write_json(out);
  }
}

// Appends the record as one object holding every field of the table, in its order.
template <class R, std::size_t N>
void write_record(std::string& out, const R& r, const FieldSpec<R> (&fields)[N]) {
  out += '{';
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ',';
    out += '"';
    out += fields[i].key;
    out += "\":";
    fields[i].write(r, out);
  }
  out += '}';
}

// The record's written text.
template <class R>
std::string record_text(const R& r) {
  std::string out;
  r.write_json(out);
  return out;
}

// The record's written form as a JSON value, for command answers.
template <class R>
ordered_json record_to_json(const R& r) {
  return ordered_json::parse(record_text(r));
}

}  // namespace zv::gpu
