/*
 * Appends JSON text to a caller's string and words two error messages for bad input.
 * write_raw_json walks a parsed value recursively, passing strings and object keys to write_text
 * and doubles to write_float. write_f32 enters the same number path with its own limits for plain
 * decimals. write_float takes the shortest digits from std::to_chars, and lay_out then places the
 * point or the exponent.
 */
#include "zelvio/gpu/model/record_json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zv::gpu {

std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// The wording depends on the count: two names are joined by "or", three or more give "expected one
// of `a`, `b`, `c`".
std::string unknown_variant(std::string_view got, const std::vector<std::string_view>& names) {
  std::string s = "unknown variant `" + std::string(got) + "`, ";
  auto quoted = [](std::string_view n) { return fmt::format("`{}`", n); };
  if (names.empty()) return s + "there are no variants";
  if (names.size() == 1) return s + "expected " + quoted(names[0]);
  if (names.size() == 2) return s + "expected " + quoted(names[0]) + " or " + quoted(names[1]);
  s += "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) s += (i ? ", " : "") + quoted(names[i]);
  return s;
}

namespace {

// Lays out the shortest digits of a number: plain decimals while the decimal exponent stays
// within reach (`max_int` digits before the point, `min_frac` zeros after it), otherwise
// "d.ddde±x". `sci` is std::to_chars' shortest scientific text, "[-]d[.ddd]e±xx".
void lay_out(std::string& out, std::string_view sci, int max_int, int min_frac) {
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  // atoi accepts the plus sign in "+01". For 1.25e+01 the digits are 125, exp10 is 1, k is -1 and
  // kk is 2, which prints 12.5.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = int(digits.size());
  const int k = exp10 - (length - 1);  // value = digits × 10^k
  const int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  // 1.5e+02 has k = 1, so one zero follows the digits: 150.0. Zero arrives as 0e+00 and leaves as
  // 0.0.
  if (k >= 0 && kk <= max_int) {
    out += digits;
    out.append(std::size_t(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int) {
    out += digits.substr(0, std::size_t(kk));
    out += '.';
    out += digits.substr(std::size_t(kk));
  } else if (kk > min_frac && kk <= 0) {
    // For 1e-05 kk is -4, so four zeros follow the point: 0.00001.
    out += "0.";
    out.append(std::size_t(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

template <class F>
void write_float(std::string& out, F v, int max_int, int min_frac) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  lay_out(out, std::string_view(buf, std::size_t(r.ptr - buf)), max_int, min_frac);
}

}  // namespace

// The limits differ from those for doubles: 1e-6 has kk = -5, which prints 0.000001 here but 1e-6
// through write_raw_json.
void write_f32(std::string& out, float v) { write_float(out, v, 13, -6); }

void write_text(std::string& out, std::string_view s) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
  out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

void write_raw_json(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // a parsed object keeps keys sorted
        if (!first) out += ',';
        first = false;
        write_text(out, it.key());
        out += ':';
        write_raw_json(out, it.value());
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        write_raw_json(out, v[i]);
      }
      out += ']';
      break;
    }
    case json::value_t::number_float:
      write_float(out, v.get<double>(), 16, -5);
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    // Kept apart from the signed case so that values above the int64 maximum keep their digits.
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::string:
      write_text(out, v.get_ref<const std::string&>());
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    default:
      out += "null";
      break;
  }
}

}  // namespace zv::gpu
