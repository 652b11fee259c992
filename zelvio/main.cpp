// The desktop application's entry: reads the bridge option and hands over to the shell.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zelvio/lib/run.h"

int main(int argc, char** argv) {
  zv::shell::RunArgs args;
  for (int i = 0; i < argc; ++i) args.argv.emplace_back(argv[i]);
  if (const char* b = std::getenv("ZELVIO_BRIDGE")) args.bridge_path = b;
  // "--bridge PATH" is the host's own option; it wins over the environment and is not passed on
  // as an argument of the application (deep links and package files are looked for in the rest).
  for (std::size_t i = 1; i < args.argv.size(); ++i) {
    if (args.argv[i] == "--bridge" && i + 1 < args.argv.size()) {
      args.bridge_path = args.argv[i + 1];
      args.argv.erase(args.argv.begin() + long(i), args.argv.begin() + long(i) + 2);
      break;
    }
  }
  int code = zv::shell::run(args);
  std::cout.flush();
  std::fflush(nullptr);
  // Tasks and threads end with the process; no destructor waits for them.
  ::_exit(code);
}
