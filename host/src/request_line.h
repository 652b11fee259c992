// One line of the page's protocol, read without acting on it: a command call, a fetch of a
// scheme URL, a script to evaluate (test builds), or the error answer the line gets.
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "zelvio/host/call.h"

namespace zv::host {

struct RequestLine {
  enum class Kind { Call, Fetch, Eval, Clipboard, Invalid };
  Kind kind = Kind::Invalid;
  json id;             // echoed in the answer (null when it cannot be read)
  std::string text;    // the command, the URL or the script
  std::string window;  // the page an Eval runs in
  std::variant<json, Bytes> payload = json::object();  // a Call's arguments or bytes
  std::string error;                                   // an Invalid line's answer
};

RequestLine read_request_line(std::string_view line);

}  // namespace zv::host
