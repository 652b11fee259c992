// For C++ tests: a stand-in program of tests/e2e (a practice server, a relay), run for one
// test. It prints a JSON line with its port and facts first, may print more lines, and
// serves until its standard input closes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zelvio/core/json.h"

namespace zv::testing {

class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    facts = next_line();
  }
  ~StandIn() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (out_) std::fclose(out_);
  }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // The next JSON line the program printed (null at its end).
  json next_line() {
    std::string line;
    int c;
    while (out_ && (c = std::fgetc(out_)) != EOF && c != '\n') line += static_cast<char>(c);
    auto j = parse_json(line);
    return j ? *j : json();
  }
  int port() const { return facts.value("port", 0); }

  json facts;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

inline std::string e2e_script(const char* name) {
  return std::string(ZELVIO_SOURCE_DIR) + "/tests/e2e/" + name;
}

}  // namespace zv::testing
