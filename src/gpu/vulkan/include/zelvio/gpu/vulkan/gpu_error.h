// The failure of a GPU operation, by kind: callers answer out-of-memory differently from the rest.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zv::gpu {

struct GpuError {
  enum class Kind { OutOfMemory, Validation, Other };
  Kind kind = Kind::Other;
  std::string text;

  static GpuError out_of_memory(std::string t) { return {Kind::OutOfMemory, std::move(t)}; }
  static GpuError validation(std::string t) { return {Kind::Validation, std::move(t)}; }
  static GpuError other(std::string t) { return {Kind::Other, std::move(t)}; }

  // The text shown to callers.
  std::string message() const {
    switch (kind) {
      case Kind::OutOfMemory:
        return "Mémoire GPU insuffisante: " + text;
      case Kind::Validation:
        return "Erreur de validation GPU: " + text;
      case Kind::Other:
        break;
    }
    return text;
  }
};

// A value or a GpuError.
template <class T>
class GpuResult {
 public:
  GpuResult(T v) : v_(std::move(v)) {}
  GpuResult(GpuError e) : v_(std::move(e)) {}
  explicit operator bool() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const GpuError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, GpuError> v_;
};

}  // namespace zv::gpu
