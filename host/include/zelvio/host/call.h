// One command call from the page: a name, a payload (a JSON value or raw bytes) and a reply
// channel answered at most once. Calls are moved, never copied.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::host {

using Bytes = std::vector<unsigned char>;

// Answers the page's pending call. Thread-safe; only the first answer is sent.
class Reply {
 public:
  // The value keeps the order of its keys: fixed records answer their fields in order.
  using Sink = std::function<void(bool ok, const ordered_json& value)>;
  Reply() = default;
  explicit Reply(Sink sink) : st_(std::make_shared<St>(std::move(sink))) {}

  // Resolves with a value. False when an answer was already sent.
  bool resolve(const json& value) const { return send(true, ordered_json(value)); }
  bool resolve(const ordered_json& value) const { return send(true, value); }
  // Rejects with a text.
  bool reject(const std::string& message) const { return send(false, ordered_json(message)); }
  bool answered() const { return st_ && st_->done.load(); }

 private:
  struct St {
    explicit St(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  bool send(bool ok, const ordered_json& v) const {
    if (!st_ || st_->done.exchange(true)) return false;
    st_->sink(ok, v);
    return true;
  }
  std::shared_ptr<St> st_;
};

struct Call {
  std::string name;
  std::variant<json, Bytes> payload = json::object();
  Reply reply;

  bool has_bytes() const { return payload.index() == 1; }
  const json& args() const {
    static const json empty = json::object();
    return payload.index() == 0 ? std::get<0>(payload) : empty;
  }
};

// A request to a custom URI scheme and its answer.
struct SchemeRequest {
  std::string url;     // "preview://localhost/frame?pane=1"
  std::string path;    // "/frame"
  std::string query;   // "pane=1"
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
