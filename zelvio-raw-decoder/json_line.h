// Compact JSON text for the one-line outputs: no blanks, keys in the order they are added.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::raw_decoder {

class JsonObject {
 public:
  JsonObject& field(std::string_view key, std::uint32_t v);
  JsonObject& field(std::string_view key, std::string_view v);
  JsonObject& field(std::string_view key, std::optional<std::uint32_t> v);
  JsonObject& field(std::string_view key, std::optional<double> v);
  JsonObject& field(std::string_view key, std::optional<std::string> v);
  // An array of single-precision numbers, each in its shortest form or null when not finite.
  JsonObject& floats(std::string_view key, const float* v, int n);
  std::string text() const { return out_ + '}'; }

 private:
  void key(std::string_view k);
  std::string out_ = "{";
};

// A JSON string literal; control characters escaped, invalid UTF-8 replaced by U+FFFD.
std::string json_string(std::string_view s);
// Shortest text that reads back to the same value; "null" when not finite.
std::string json_number(float v);
std::string json_number(double v);

}  // namespace zv::raw_decoder
