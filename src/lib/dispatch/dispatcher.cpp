/*
 * Maps command names to function pointers and runs the one an IPC call asks for. A command's index
 * in the table generated from command_names.def is the shared key: Registry::add fills the slot at
 * that index, and Dispatcher copies the slots when constructed, so it does not see bodies added
 * later. Sync commands run on the calling thread and async ones on the app's runtime; both go
 * through run_entry to answer, which turns a result or an exception into the reply.
 */
#include "zelvio/dispatch/dispatcher.h"

#include <array>
#include <exception>

namespace zv::cmd {
namespace {

constexpr Mode sync = Mode::Sync;
constexpr Mode async = Mode::Async;

const CommandInfo kCommands[] = {
#define ZV_COMMAND(name, owner, mode) {#name, owner, mode},
#include "command_names.def"
#undef ZV_COMMAND
};
constexpr std::size_t kCount = sizeof kCommands / sizeof kCommands[0];
// Names in the .def file must be 8 to 40 characters long: find_command rejects shorter ones
// unseen, and a longer one would index past by_len.
constexpr std::size_t kMinLen = 8, kMaxLen = 40;

// Indices of the names of each length: the lookup compares only names of the call's length.
struct Buckets {
  std::array<std::vector<int>, kMaxLen + 1> by_len;
  Buckets() {
    for (std::size_t i = 0; i < kCount; ++i) by_len[kCommands[i].name.size()].push_back(int(i));
  }
};
const Buckets& buckets() {
  static const Buckets b;
  return b;
}

void answer(const host::Reply& reply, Body body, Ctx& ctx) {
  try {
    auto r = body(ctx);
    if (r) reply.resolve(r.value());
    else reply.reject(r.error());
  } catch (const ArgError& e) {
    reply.reject(e.message);
  } catch (const std::exception& e) {
    // A body's fault must still answer its call, once.
    reply.reject(std::string("command failed: ") + e.what());
  } catch (...) {
    reply.reject("command failed");
  }
}

void run_entry(const host::App& app, const host::Call& call, Body body) {
  Ctx ctx(app, call);
  answer(call.reply, body, ctx);
}

}  // namespace

const std::vector<CommandInfo>& all_commands() {
  static const std::vector<CommandInfo> v(std::begin(kCommands), std::end(kCommands));
  return v;
}

int find_command(std::string_view name) {
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  for (int i : buckets().by_len[name.size()])
    if (kCommands[i].name == name) return i;
  return -1;
}

std::string Ctx::arg_prefix(const char* key) const {
  return std::string("invalid args `") + key + "` for command `" + name() + "`: ";
}

const json* Ctx::find(const char* key) const {
  // A bytes payload has no keys, so asking for one is an error, whereas a value that is not an
  // object reads as an absent key.
  if (call_.has_bytes())
    throw ArgError{arg_prefix(key) + "command " + name() + " expected a value for key " + key +
                   " but the IPC call used a bytes payload"};
  const json& a = call_.args();
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

void Ctx::throw_missing_state(const char* param) const {
  throw ArgError{std::string("state not managed for field `") + param + "` on command `" + name() +
                 "`. The state must be registered before the command is used."};
}

void Registry::add(std::string_view name, Mode mode, Body body) {
  if (bodies_.empty()) bodies_.resize(kCount, nullptr);
  int i = find_command(name);
  if (i < 0) {
    errors_.push_back(std::string(name) + ": not a known command");
    return;
  }
  if (kCommands[i].mode != mode) {
    errors_.push_back(std::string(name) + ": registered with the wrong mode");
    return;
  }
  // The first body keeps the slot; a duplicate only adds a line to errors_.
  if (bodies_[std::size_t(i)]) {
    errors_.push_back(std::string(name) + ": registered twice");
    return;
  }
  bodies_[std::size_t(i)] = body;
}

Dispatcher::Dispatcher(const Registry& registry) : bodies_(registry.bodies_) {
  // A registry that had no successful or failed add has no slots at all; after this every table
  // index is valid, as dispatch assumes.
  bodies_.resize(kCount, nullptr);
}

bool Dispatcher::dispatch(const host::App& app, host::Call&& call) const {
  int i = find_command(call.name);
  // Returns before call is moved from, so the caller still holds it, unanswered.
  if (i < 0 || !bodies_[std::size_t(i)]) return false;
  Body body = bodies_[std::size_t(i)];
  if (kCommands[i].mode == Mode::Sync) {
    run_entry(app, call, body);
  } else {
    // The task owns its app copy and the call, because it can run after dispatch has returned.
    app.runtime().spawn([app, c = std::move(call), body]() { run_entry(app, c, body); });
  }
  return true;
}

bool Dispatcher::registered(std::string_view name) const {
  int i = find_command(name);
  return i >= 0 && bodies_[std::size_t(i)];
}

std::size_t Dispatcher::size() const {
  std::size_t n = 0;
  for (auto b : bodies_) n += b != nullptr;
  return n;
}

Mode Dispatcher::mode(std::string_view name) const {
  int i = find_command(name);
  return i < 0 ? Mode::Sync : kCommands[i].mode;
}

}  // namespace zv::cmd
