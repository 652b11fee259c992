// The single handler of every command call of the page: finds the name among the known
// commands and hands the call to its entry (on the calling thread for a synchronous command,
// as a detached task for an asynchronous one). Holds no state between calls.
#pragma once

#include <string_view>

#include "zelvio/cmd/command.h"

namespace zv::cmd {

struct CommandInfo {
  std::string_view name;
  int owner;  // the owning subsystem's number
  Mode mode;
};

// Every command name the page may call, registered or not yet.
const std::vector<CommandInfo>& all_commands();
// The index of `name` among all_commands(), or -1. Allocates nothing.
int find_command(std::string_view name);

class Dispatcher {
 public:
  // Takes the bodies of a filled registry.
  explicit Dispatcher(const Registry& registry);
  // True when the call was taken (and will be answered by the entry); false when no
  // registered command has that name.
  bool dispatch(const host::App& app, host::Call&& call) const;
  bool registered(std::string_view name) const;
  std::size_t size() const;
  Mode mode(std::string_view name) const;

 private:
  std::vector<Entry> bodies_;
};

}  // namespace zv::cmd
