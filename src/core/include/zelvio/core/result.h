// A value or a French message for the user. Returned by every operation that can fail;
// nothing is thrown across a subsystem's boundary.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

// The failure side of a Result: one message text.
struct Err {
  std::string message;
};

inline Err fail(std::string message) { return Err{std::move(message)}; }

// Alternatives are reached by index, not by type, so the two stay distinct whatever T is.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}
  // Lets a function return anything T can be built from, such as a literal for
  // Result<std::string>; T and Err themselves are left to the constructors above.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Err>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first: on a failure std::get throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  // A temporary Result binds here too, so *f() gives a const reference to copy from, where
  // f().value() can be moved from.
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }
  Err take_error() && { return std::get<1>(std::move(v_)); }

  T value_or(T other) const& { return ok() ? value() : std::move(other); }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e.message)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }
  Err take_error() && { return Err{std::move(err_)}; }

 private:
  std::string err_;
  // Kept apart from the text, so a failure with an empty message still counts as one.
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace zv

// Early return of the failure of an expression yielding a Result.
#define ZV_TRY_CAT2(a, b) a##b
#define ZV_TRY_CAT(a, b) ZV_TRY_CAT2(a, b)
// Returns a bare Err, so the enclosing function may return a Result of another type.
#define ZV_TRY_VOID(expr)                                          \
  do {                                                             \
    auto&& zv_try_r_ = (expr);                                     \
    if (!zv_try_r_.ok()) return std::move(zv_try_r_).take_error(); \
  } while (0)
// Several statements without a block, so that a variable declared in `decl` outlives the macro;
// under an `if` it needs braces.
#define ZV_TRY_IMPL(var, decl, expr)                 \
  auto&& var = (expr);                               \
  if (!var.ok()) return std::move(var).take_error(); \
  decl = std::move(var).value()
#define ZV_TRY(decl, expr) ZV_TRY_IMPL(ZV_TRY_CAT(zv_try_, __LINE__), decl, expr)
