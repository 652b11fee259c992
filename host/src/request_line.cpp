/*
 * Parses one line of JSON and sorts it into a request kind without carrying anything out. The
 * kinds are tried in a fixed order: a fetch first, then the test-only kinds, then a command with
 * its payload. A line that fits none becomes an Invalid request with an error text and, where one
 * can be found, the caller's id.
 */
#include "request_line.h"

#include "zelvio/core/base64.h"
#include "zelvio/core/json.h"

namespace zv::host {

namespace {

// The "id" of a request line the parser refused, when it can still be read (a number or a
// plain string right after the top-level key), so that the page can match the error to its
// call; null otherwise.
json recover_request_id(std::string_view line) {
  // The scan steps over whole strings, so a brace inside a string does not change the depth. Only
  // an "id" at depth 1 counts, not one nested in the arguments.
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == '"') {
      const std::size_t start = i + 1;
      std::size_t end = start;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      // An escape advances by two, so a line ending in a backslash can push `end` one past the
      // size; hence >= and not ==.
      if (end >= line.size()) return nullptr;
      i = end;
      if (depth != 1 || line.substr(start, end - start) != "id") continue;
      std::size_t v = line.find_first_not_of(" \t\r\n", end + 1);
      // In {"cmd":"id", ...} the string "id" is a value with no colon after it, so the scan goes
      // on.
      if (v == std::string_view::npos || line[v] != ':') continue;
      v = line.find_first_not_of(" \t\r\n", v + 1);
      if (v == std::string_view::npos) return nullptr;
      // For {"id":7,"cmd":} the value text is "7". An id string that itself holds a comma or a
      // closing brace is cut short, fails to parse and gives null.
      const std::size_t stop = line.find_first_of(",}", v);
      if (stop == std::string_view::npos) return nullptr;
      auto value = parse_json(line.substr(v, stop - v));
      if (value && (value->is_number() || value->is_string())) return *value;
      return nullptr;
    }
  }
  return nullptr;
}

RequestLine invalid(json id, std::string error) {
  RequestLine r;
  r.id = std::move(id);
  r.error = "invalid request: " + error;
  return r;
}

}  // namespace

RequestLine read_request_line(std::string_view line) {
  auto req = parse_json(line);
  if (!req) return invalid(recover_request_id(line), req.error());
  if (!req->is_object()) return invalid(nullptr, "not an object");
  RequestLine r;
  if (auto it = req->find("id"); it != req->end()) r.id = *it;
  if (auto it = req->find("fetch"); it != req->end() && it->is_string()) {
    r.kind = RequestLine::Kind::Fetch;
    r.text = it->get<std::string>();
    return r;
  }
#ifdef ZELVIO_TEST_HOOKS
  if (auto it = req->find("eval"); it != req->end() && it->is_string()) {
    r.kind = RequestLine::Kind::Eval;
    r.text = it->get<std::string>();
    auto w = req->find("window");
    r.window = w != req->end() && w->is_string() ? w->get<std::string>() : "main";
    return r;
  }
  if (req->contains("clipboard")) {
    r.kind = RequestLine::Kind::Clipboard;
    return r;
  }
#endif
  auto cmd = req->find("cmd");
  if (cmd == req->end() || !cmd->is_string()) return invalid(r.id, "no command");
  r.kind = RequestLine::Kind::Call;
  r.text = cmd->get<std::string>();
  // "bytes" wins over "args", and a "bytes" that is not a base64 string is an error rather than a
  // reason to use "args". With neither, the payload stays an empty object.
  if (auto b = req->find("bytes"); b != req->end()) {
    auto bytes = b->is_string() ? base64_decode(b->get<std::string>()) : std::nullopt;
    if (!bytes) return invalid(r.id, "bytes must be base64");
    r.payload = std::move(*bytes);
  } else if (auto a = req->find("args"); a != req->end()) {
    r.payload = std::move(*a);
  }
  return r;
}

}  // namespace zv::host
