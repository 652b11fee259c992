// Errors of the decoder program: a message, optionally wrapping the operating system's cause.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zv::raw_decoder {

struct Error {
  std::string message;
  std::optional<std::string> cause;  // only the file errors carry one
  bool ends_early = false;           // the file stops before its picture's data does
};

// A value or an Error; the program throws nothing across its own files.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<std::monostate>;
inline Status success() { return Status(std::monostate{}); }

// "No such file or directory (os error 2)": the system's text for an errno value.
std::string os_error_text(int err);

// "Error: msg", then a blank line, "Caused by:" and the cause indented by four spaces; ends
// with a line feed.
std::string error_report(const Error& e);

}  // namespace zv::raw_decoder
