/*
 * Finds the size of the primary screen. An environment override is used alone when set; otherwise
 * xrandr is run under a deadline and its text is parsed line by line. The parser prefers the
 * primary output, then the first connected output with a mode, then the current size of the whole
 * X screen. Failures come back as messages for the user.
 */
#include "zelvio/host/screen.h"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "zelvio/host/process.h"

namespace zv::host {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Reads a positive number at the front of `s` and drops it from `s`.
std::optional<std::uint32_t> take_number(std::string_view& s) {
  // from_chars takes neither a sign nor leading spaces for an unsigned type, and a number beyond
  // 32 bits sets ec, so it is refused like zero. From "2560x1440" this returns 2560 and leaves
  // "x1440".
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p == s.data() || v == 0) return std::nullopt;
  s.remove_prefix(static_cast<std::size_t>(p - s.data()));
  return v;
}

// "2560x1440" alone, or followed by "+X+Y" when it is a monitor's geometry.
std::optional<Size> parse_wxh(std::string_view s, bool geometry) {
  auto w = take_number(s);
  if (!w || s.empty() || s.front() != 'x') return std::nullopt;
  s.remove_prefix(1);
  auto h = take_number(s);
  if (!h) return std::nullopt;
  // A geometry must go on with '+', and a plain size must end here. The offsets after the '+' are
  // not read.
  if (geometry ? (s.empty() || s.front() != '+') : !s.empty()) return std::nullopt;
  return Size{*w, *h};
}

// The geometry of an output line "DP-1 connected [primary] 2560x1440+0+0 ...".
std::optional<Size> output_geometry(std::string_view line, bool& primary) {
  primary = false;
  // The leading space matters: "DP-2 disconnected" does not contain " connected". The 10 below is
  // the length of this text.
  auto pos = line.find(" connected");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(pos + 10);
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    auto end = rest.find(' ');
    std::string_view word = rest.substr(0, end);
    if (word == "primary") {
      primary = true;
    } else if (auto g = parse_wxh(word, true)) {
      return g;
    } else {
      // In "HDMI-1 connected (normal left ..." the first word is "(normal", neither "primary" nor
      // a size.
      return std::nullopt;  // a connected output without a mode
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

// "Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767".
std::optional<Size> screen_current(std::string_view line) {
  // rfind with position 0 tests only the start of the line. After "current " (8 characters), "1920
  // x 1080, maximum" gives 1920, the 3 characters " x " are dropped, and 1080 ends at the comma.
  if (line.rfind("Screen ", 0) != 0) return std::nullopt;
  auto pos = line.find("current ");
  if (pos == std::string_view::npos) return std::nullopt;
  std::string_view s = line.substr(pos + 8);
  auto w = take_number(s);
  if (!w || s.rfind(" x ", 0) != 0) return std::nullopt;
  s.remove_prefix(3);
  auto h = take_number(s);
  if (!h) return std::nullopt;
  return Size{*w, *h};
}

}  // namespace

// A primary output with a mode returns at once, even when an earlier output was already kept in
// `first`. A primary output without a mode gives no geometry, so the fallbacks still apply.
Result<Size> parse_xrandr_size(std::string_view text) {
  std::optional<Size> first, current;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    bool primary = false;
    if (auto g = output_geometry(line, primary)) {
      if (primary) return *g;
      if (!first) first = g;
    } else if (!current) {
      current = screen_current(line);
    }
  }
  if (first) return *first;
  if (current) return *current;
  return fail("aucun moniteur dans la sortie de xrandr");
}

Result<Size> primary_screen_size() {
  if (const char* v = std::getenv("ZELVIO_SCREEN_SIZE"); v && *v) {
    // A malformed override is an error and does not fall through to xrandr; an empty one counts as
    // unset.
    if (auto s = parse_wxh(v, false)) return *s;
    return fail(std::string("ZELVIO_SCREEN_SIZE invalide: \"") + v +
                "\" (attendu par exemple 2560x1440)");
  }
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return fail("aucun écran: DISPLAY n'est pas défini");
  ChildOptions o;
  // With --current xrandr reports the known configuration without polling the hardware for
  // changes.
  o.args = {"--current"};
  o.deadline = std::chrono::milliseconds(3000);
  o.poll = std::chrono::milliseconds(20);
  auto r = run_child("xrandr", o);
  if (!r) return fail("xrandr indisponible: " + r.error());
  if (r->timed_out) return fail("xrandr n'a pas répondu à temps");
  if (r->exit_code != 0) {
    std::string err = r->err.substr(0, r->err.find('\n'));
    return fail("xrandr a échoué (code " + std::to_string(r->exit_code) + "): " + err);
  }
  return parse_xrandr_size(r->out);
}

}  // namespace zv::host
