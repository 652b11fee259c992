// How a subsystem offers its commands to the page. Each subsystem has a
//   void register_commands(zv::cmd::Registry&);
// that binds its bodies to their names. A body reads its arguments and states through the
// context, in the order it declares them, and answers a JSON value or a French message.
//
//   Result<json> photo_set_rating(cmd::Ctx& c) {
//     auto state = c.state<CatalogState>("state");
//     auto id = c.req<std::string>("photoId");
//     auto rating = c.req<int>("rating");
//     ...
//   }
//
// A missing or mistyped argument or an unregistered state ends the body at that read; the
// call is answered with the framework's text and nothing else is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"
#include "zelvio/host/call.h"

namespace zv::cmd {

enum class Mode { Sync, Async };

// Raised by the readers of a context; caught by the command's entry, never beyond it.
struct ArgError {
  std::string message;
};

class Ctx {
 public:
  Ctx(host::App app, const host::Call& call) : app_(std::move(app)), call_(call) {}

  const host::App& app() const { return app_; }
  const std::string& name() const { return call_.name; }
  bool has_bytes() const { return call_.has_bytes(); }

  // A required argument: a missing key, a null (unless T is optional) or a value of the
  // wrong type ends the body with the framework's text.
  template <class T>
  T req(const char* key) const {
    if constexpr (detail::is_optional<T>::value) {
      return opt<typename T::value_type>(key);
    } else {
      const json* v = find(key);
      if (!v)
        throw ArgError{arg_prefix(key) + "command " + name() + " missing required key " + key};
      return read<T>(key, *v);
    }
  }
  // An optional argument: a missing key or a JSON null gives nothing.
  template <class T>
  std::optional<T> opt(const char* key) const {
    const json* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return read<T>(key, *v);
  }
  // A shared state registered by type; `param` is the body's name for it.
  template <class S>
  std::shared_ptr<S> state(const char* param) const {
    auto s = app_.try_state<S>();
    if (!s) throw_missing_state(param);
    return s;
  }

 private:
  std::string arg_prefix(const char* key) const;
  static bool holds_nul_text(const json& v);
  const json* find(const char* key) const;
  [[noreturn]] void throw_missing_state(const char* param) const;
  template <class T>
  T read(const char* key, const json& v) const {
    // A NUL cuts a path or an id short in every system call: such text is no argument.
    if constexpr (!std::is_same_v<T, json>)
      if (holds_nul_text(v)) throw ArgError{arg_prefix(key) + "caractère nul interdit"};
    auto r = read_value<T>(v);
    if (!r) throw ArgError{arg_prefix(key) + r.error()};
    return std::move(r).value();
  }

  host::App app_;
  const host::Call& call_;
};

// A body's result as the command's answer: the value as JSON, or null for a Status.
template <class T>
Result<json> answer(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return json(std::move(r).value());
}
inline Result<json> answer(Status r) {
  if (!r) return std::move(r).take_error();
  return json(nullptr);
}

// A list of records (each with to_json()) as a JSON array, or the failure's message.
template <class T>
Result<ordered_json> list_answer(Result<std::vector<T>> r) {
  if (!r) return std::move(r).take_error();
  ordered_json a = ordered_json::array();
  for (const auto& e : *r) a.push_back(e.to_json());
  return a;
}
// One record (with to_json()) as the answer, or the failure's message.
template <class T>
Result<ordered_json> record_answer(Result<T> r) {
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

using Body = Result<json> (*)(Ctx&);
// A body whose answer is a fixed record, written with its fields in their order.
using OrderedBody = Result<ordered_json> (*)(Ctx&);
// A body that may answer the text it wrote itself rather than a value.
using TextAnswer = std::variant<json, host::JsonText>;
using TextBody = Result<TextAnswer> (*)(Ctx&);

struct Entry {
  Body body = nullptr;
  OrderedBody ordered = nullptr;
  TextBody text = nullptr;
  explicit operator bool() const { return body || ordered || text; }
};

// Binds bodies to the command names the program knows. A name that is not among them, or a
// mode other than its stated one, is a fault of the build; errors() lists such rows.
class Registry {
 public:
  void add(std::string_view name, Mode mode, Body body);
  void add(std::string_view name, Mode mode, OrderedBody body);
  void add(std::string_view name, Mode mode, TextBody body);
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  friend class Dispatcher;
  void add_entry(std::string_view name, Mode mode, Entry entry);
  std::vector<Entry> bodies_;  // by index of the known commands
  std::vector<std::string> errors_;
};

}  // namespace zv::cmd
