// For tests: every log line written while a capture lives, from any thread, with the date and
// time prefix removed.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zelvio/core/log.h"

namespace zv::log {

class LogCapture {
 public:
  LogCapture() {
    Config c;
    c.max_level = Level::debug;
    c.outputs.push_back([this](Level, std::string_view, const std::string& line) {
      auto at = line.find("][", line.find("][") + 2);  // after "[date][time"
      std::lock_guard g(m_);
      lines_.push_back(at == std::string::npos ? line : line.substr(at + 1));
    });
    install(std::move(c));
  }
  ~LogCapture() { reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard g(m_);
    return lines_;
  }
  // Every line, each followed by a line end.
  std::string all() const {
    std::string s;
    for (const auto& line : lines()) s += line + "\n";
    return s;
  }
  // How many lines contain `text`.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool has(const std::string& text) const { return count(text) > 0; }
  void clear() {
    std::lock_guard g(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace zv::log
