// Runs an outside tool (ImageMagick) through the shell and gives its standard output.
#pragma once

#include <cstdio>
#include <string>

namespace zv::preview::testing {

inline std::string run_tool(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace zv::preview::testing
