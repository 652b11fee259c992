// The program's entry: command line, dispatch to the three commands, error report, exit status
// (0 success, 1 failed command, 2 command line not accepted).
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "errors.h"

namespace CLI {
class App;
}

namespace zv::raw_decoder {

inline constexpr const char* kProgramName = "zelvio-raw-decoder";
inline constexpr const char* kProgramVersion = "0.6.0";

// The parsed command line: exactly one command. Paths stay the bytes the system handed over.
struct Decode {
  std::string input;
  std::string output;
};
struct Dimensions {
  std::string input;
};
struct Exif {
  std::string input;
};
using Cli = std::variant<Decode, Dimensions, Exif>;

// Where the parser stores what it read, before it becomes a Cli.
struct CliValues {
  std::string input;
  std::string output;
  std::vector<std::string> help_topics;
};

std::unique_ptr<CLI::App> build_raw_decoder_cli(CliValues& values);

// Re-checks the parse: the command given and its options, with the parser's wording.
Result<Cli> to_cli(const CLI::App& app, const CliValues& values);

int raw_decoder_main(int argc, char** argv);

}  // namespace zv::raw_decoder
