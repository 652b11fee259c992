// One command call from the page: a name, a payload (a JSON value or raw bytes) and a reply
// channel answered at most once. Calls are moved, never copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::host {

using Bytes = std::vector<unsigned char>;

// An answer its command wrote out itself, exactly as dump() of its value would (compact, valid
// UTF-8): a list of tens of thousands of records leaves without a tree of values built for it.
struct JsonText {
  std::string text;
};

// A command's answer as it was given, either kind of JSON or its text, seen without a copy.
class AnswerValue {
 public:
  explicit AnswerValue(const json& v) : plain_(&v) {}
  explicit AnswerValue(const ordered_json& v) : ordered_(&v) {}
  explicit AnswerValue(const JsonText& t) : text_(&t.text) {}
  // A written text its sink may take over rather than copy.
  explicit AnswerValue(JsonText&& t) : text_(&t.text), owned_(&t.text) {}
  bool is_binary() const {
    if (text_) return false;
    return plain_ ? plain_->is_binary() : ordered_->is_binary();
  }
  const json::binary_t& binary() const {
    return plain_ ? plain_->get_binary() : ordered_->get_binary();
  }
  // The compact text; throws json::exception on text that is not UTF-8.
  std::string dump() const {
    if (text_) return *text_;
    return plain_ ? plain_->dump() : ordered_->dump();
  }
  // The same, added to `out`; a written text goes in with room for a few closing bytes, so that
  // a long answer is not moved again when its line is ended.
  void append_to(std::string& out) const {
    if (!text_) {
      out += dump();
      return;
    }
    out.reserve(out.size() + text_->size() + 8);
    out += *text_;
  }
  // `before`, the compact text, then `after`; a text given over is framed where it lies.
  std::string framed(std::string_view before, std::string_view after) const {
    std::string out;
    if (owned_) {
      out = std::move(*owned_);
      out.insert(0, before);
    } else {
      out = before;
      append_to(out);
    }
    out += after;
    return out;
  }

 private:
  const json* plain_ = nullptr;
  const ordered_json* ordered_ = nullptr;
  const std::string* text_ = nullptr;
  std::string* owned_ = nullptr;
};

// Answers the page's pending call. Thread-safe; only the first answer is sent.
class Reply {
 public:
  // The value keeps the order of its keys: fixed records answer their fields in order.
  using Sink = std::function<void(bool ok, const ordered_json& value)>;
  // Sees the answer as given (a sink that only writes it out needs no ordered copy).
  using ValueSink = std::function<void(bool ok, const AnswerValue& value)>;
  Reply() = default;
  explicit Reply(Sink sink) : st_(std::make_shared<St>(std::move(sink), nullptr)) {}
  static Reply of_values(ValueSink sink) {
    Reply r;
    r.st_ = std::make_shared<St>(nullptr, std::move(sink));
    return r;
  }

  // Resolves with a value. False when an answer was already sent.
  bool resolve(const json& value) const { return send(true, value); }
  bool resolve(const ordered_json& value) const { return send(true, value); }
  bool resolve(const JsonText& value) const { return send(true, value); }
  // The same; a sink of values may take the text over.
  bool resolve(JsonText&& value) const {
    if (!st_ || !st_->values) return send(true, std::as_const(value));
    if (st_->done.exchange(true)) return false;
    st_->values(true, AnswerValue(std::move(value)));
    return true;
  }
  // Rejects with a text.
  bool reject(const std::string& message) const { return send(false, json(message)); }
  bool answered() const { return st_ && st_->done.load(); }

 private:
  struct St {
    St(Sink s, ValueSink v) : sink(std::move(s)), values(std::move(v)) {}
    Sink sink;
    ValueSink values;
    std::atomic<bool> done{false};
  };
  template <class J>
  bool send(bool ok, const J& v) const {
    if (!st_ || st_->done.exchange(true)) return false;
    if (st_->values)
      st_->values(ok, AnswerValue(v));
    else if constexpr (std::is_same_v<J, ordered_json>)
      st_->sink(ok, v);
    else if constexpr (std::is_same_v<J, JsonText>)
      st_->sink(ok, ordered_json::parse(v.text));
    else
      st_->sink(ok, ordered_json(v));
    return true;
  }
  std::shared_ptr<St> st_;
};

struct Call {
  std::string name;
  std::variant<json, Bytes> payload = json::object();
  Reply reply;
  // Who sent it, for the shares of what callers hold: a bridge client's process id; 0 for the
  // desktop's pages and the program itself.
  std::int64_t caller = 0;

  bool has_bytes() const { return payload.index() == 1; }
  const json& args() const {
    static const json empty = json::object();
    return payload.index() == 0 ? std::get<0>(payload) : empty;
  }
};

// A request to a custom URI scheme and its answer.
struct SchemeRequest {
  std::string url;    // "preview://localhost/frame?pane=1"
  std::string path;   // "/frame"
  std::string query;  // "pane=1"
  std::string method = "GET";
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  Bytes body;
  // Not empty: the request fails with this text instead of being answered.
  std::string error;
};
// Called once with the answer, from any thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

}  // namespace zv::host
