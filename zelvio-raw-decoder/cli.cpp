/*
 * Turns the command line into one of three commands, runs it and maps the outcome to an exit
 * status. raw_decoder_main builds the parser over a CliValues that the parse fills; to_cli then
 * checks the result again and yields a typed Cli for run. The CliValues must outlive the parser,
 * whose options keep references into it. `--help` and `--version` leave through the parser's
 * exceptions, while the `help` command is answered by run_help before to_cli is reached.
 */
#include "cli.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "develop.h"
#include "exif.h"

namespace zv::raw_decoder {

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// A cut file, told apart so that a caller refuses it rather than report a broken decode.
constexpr int kExitEndsEarly = 3;

const char* const kInputHelp = "Path to the RAW input file (CR3, NEF, ARW, etc.)";
const char* const kOutputHelp =
    "Path where the decoded blob (header + RGB8 pixels) will be written";

// The three commands bind the same v.input, which works because one parse accepts a single
// command.
void add_input(CLI::App* cmd, CliValues& v) {
  cmd->add_option("--input", v.input, kInputHelp)->required()->type_name("INPUT");
}

// The command the parse went into, if any.
const CLI::App* selected(const CLI::App& app) {
  // Without a filter this lists the commands that were parsed; the filter overload used in
  // run_help searches the declared ones.
  const auto subs = app.get_subcommands();
  return subs.empty() ? nullptr : subs.front();
}

std::string usage_of(const CLI::App& app) {
  const CLI::App* cmd = selected(app);
  const CLI::App& target = cmd ? *cmd : app;
  const std::string name =
      cmd ? std::string(kProgramName) + " " + cmd->get_name() : std::string(kProgramName);
  // make_usage belongs to CLI::Formatter, not to its base class, hence the cast and the plain
  // fallback line for another formatter.
  auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(target.get_formatter());
  return formatter ? formatter->make_usage(&target, name) : "Usage: " + name + "\n";
}

// The parser's error form on standard error; the command line was not accepted.
int usage_error(const CLI::App& app, const std::string& message) {
  std::cerr << "error: " << message << "\n\n"
            << usage_of(app) << "\nFor more information, try '--help'.\n";
  return kExitUsage;
}

// `help [COMMAND]`: the program's help, or that of the command named.
int run_help(const CLI::App& app, const CliValues& v) {
  const CLI::App* target = &app;
  std::string name = kProgramName;
  // Each topic is looked up below the previous one: `help decode` finds decode, but `help decode
  // exif` then searches inside decode and ends as a usage error.
  for (const auto& topic : v.help_topics) {
    const auto found =
        target->get_subcommands([&](const CLI::App* s) { return s->get_name() == topic; });
    if (found.empty()) return usage_error(app, "the subcommand '" + topic + "' wasn't recognized");
    target = found.front();
    name += " " + topic;
  }
  // Straight to the formatter: App::help() would describe the `help` command that was parsed.
  std::cout << target->get_formatter()->make_help(target, name, CLI::AppFormatMode::Normal);
  return 0;
}

// The final std::get relies on Exif being the only alternative left; a fourth command needs its
// own branch before it, or std::get throws.
Status run(const Cli& cli) {
  if (const auto* d = std::get_if<Decode>(&cli)) return decode_command(d->input, d->output);
  if (const auto* d = std::get_if<Dimensions>(&cli)) return dimensions_command(d->input);
  return exif_command(std::get<Exif>(cli).input);
}

}  // namespace

std::unique_ptr<CLI::App> build_raw_decoder_cli(CliValues& v) {
  auto app =
      std::make_unique<CLI::App>("RAW decoder sidecar for Zelvio Desktop (LGPL-2.1)", kProgramName);
  app->set_version_flag("-V,--version", std::string(kProgramName) + " " + kProgramVersion);
  // Exactly one: once `help` is taken, a following `decode` no longer matches as a command and
  // lands in help_topics.
  app->require_subcommand(1);

  auto* decode = app->add_subcommand(
      "decode", "Decode a RAW file to RGB8 sRGB pixels, written to a binary file");
  add_input(decode, v);
  decode->add_option("--output", v.output, kOutputHelp)->required()->type_name("OUTPUT");

  add_input(app->add_subcommand("dimensions", "Print `{\"width\": N, \"height\": M}` to stdout"),
            v);
  add_input(app->add_subcommand(
                "exif", "Print a JSON object with RAW-level EXIF + orientation + wb to stdout"),
            v);

  auto* help =
      app->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("COMMAND", v.help_topics, "The subcommand whose help to print");
  return app;
}

Result<Cli> to_cli(const CLI::App& app, const CliValues& v) {
  const CLI::App* cmd = selected(app);
  if (cmd == nullptr) return Error{"a subcommand is required but one was not provided", {}};
  const std::string& name = cmd->get_name();
  // `help` declares no --input, and count() throws for an unknown option, so the name is tested
  // first.
  const bool has_input = name != "help" && cmd->count("--input") > 0;
  auto missing = [](const char* what) {
    return Error{std::string("the following required argument was not provided: ") + what, {}};
  };
  if (name == "decode") {
    if (!has_input) return missing("input");
    if (cmd->count("--output") == 0) return missing("output");
    return Cli{Decode{v.input, v.output}};
  }
  if (name == "dimensions" || name == "exif") {
    if (!has_input) return missing("input");
    return name == "exif" ? Cli{Exif{v.input}} : Cli{Dimensions{v.input}};
  }
  return Error{"the subcommand '" + name + "' wasn't recognized", {}};
}

int raw_decoder_main(int argc, char** argv) {
  CliValues values;
  auto app = build_raw_decoder_cli(values);
  if (argc <= 1) {
    std::cerr << app->help();
    return kExitUsage;
  }
  // The help and version exceptions also derive from ParseError, so their handlers come first;
  // otherwise `--help` would end as a usage error with status 2.
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app->exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app->exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app->exit(e);
  } catch (const CLI::ParseError& e) {
    // A first word that names no command says more than "a subcommand is required".
    const std::string first = argv[1];
    // `frob x.nef` is answered with the unknown word 'frob', while a leading option such as
    // `--frob` keeps the parser's own message.
    if (selected(*app) == nullptr && !first.empty() && first[0] != '-') {
      return usage_error(*app, "the subcommand '" + first + "' wasn't recognized");
    }
    return usage_error(*app, e.what());
  }
  // Must precede to_cli, which knows only the three file commands and would reject `help`.
  if (const CLI::App* cmd = selected(*app); cmd && cmd->get_name() == "help") {
    return run_help(*app, values);
  }
  auto cli = to_cli(*app, values);
  if (!cli.ok()) return usage_error(*app, cli.error().message);
  auto status = run(cli.value());
  if (!status.ok()) {
    std::cerr << error_report(status.error()) << std::flush;
    return status.error().ends_early ? kExitEndsEarly : kExitFailed;
  }
  return 0;
}

}  // namespace zv::raw_decoder
