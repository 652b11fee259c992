/*
 * Builds one compact JSON object as text. Each JsonObject call appends its key and value to out_
 * at once, so keys keep the call order and a repeated key is written twice. Strings leave as valid
 * UTF-8 whatever bytes come in.
 */
#include "json_line.h"

#include <charconv>
#include <cmath>

namespace zv::raw_decoder {

namespace {

template <class F>
std::string shortest(F v) {
  // JSON has no NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Gives the fewest digits that read back as the same F. That is why float has its own overload:
  // 0.1f prints as 0.1, but widened to double it would print as 0.10000000149011612.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  std::size_t n;
  unsigned min;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, min = 0x10000;
  else
    return 0;
  if (i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: for n = 3 the mask is 0x0F.
  unsigned cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values past
  // U+10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string json_number(float v) { return shortest(v); }
std::string json_number(double v) { return shortest(v); }

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c >= 0x80) {
      const std::size_t n = utf8_length(s, i);
      if (n == 0) {
        // U+FFFD replaces one byte at a time, so a sequence cut after E2 82 gives two of them.
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      // i has already moved past the sequence, so the shared ++i must be skipped.
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + '"';
}

void JsonObject::key(std::string_view k) {
  // A text of at most one character counts as having no field yet, so no comma goes before the
  // first key.
  if (out_.size() > 1) out_ += ',';
  out_ += json_string(k);
  out_ += ':';
}

JsonObject& JsonObject::field(std::string_view k, std::uint32_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, std::string_view v) {
  key(k);
  out_ += json_string(v);
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, std::optional<std::uint32_t> v) {
  key(k);
  // A missing value keeps its key with null, so the set of keys does not depend on the file.
  out_ += v ? std::to_string(*v) : "null";
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, std::optional<double> v) {
  key(k);
  out_ += v ? json_number(*v) : "null";
  return *this;
}

JsonObject& JsonObject::field(std::string_view k, std::optional<std::string> v) {
  key(k);
  out_ += v ? json_string(*v) : "null";
  return *this;
}

JsonObject& JsonObject::floats(std::string_view k, const float* v, int n) {
  key(k);
  out_ += '[';
  for (int i = 0; i < n; ++i) {
    if (i) out_ += ',';
    out_ += json_number(v[i]);
  }
  out_ += ']';
  return *this;
}

}  // namespace zv::raw_decoder
