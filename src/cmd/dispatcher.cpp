/*
 * Turns a call's name into an index in a command table fixed at compile time, and that index
 * selects everything else: the stated mode, the waiting flag and the bound body. A registry fills
 * a vector of entries by the same index, and a dispatcher copies that vector, so later additions
 * to the registry do not reach it. Dispatching then picks where the entry runs: in place, as a
 * waiting task or on the runtime. Each route ends in one function that runs the body and turns its
 * result or exception into the reply.
 */
#include "zelvio/cmd/dispatcher.h"

#include <array>
#include <cstdint>
#include <exception>
#include <variant>

#include "zelvio/host/waiting.h"

namespace zv::cmd {
namespace {

constexpr Mode sync = Mode::Sync;
constexpr Mode async = Mode::Async;

constexpr CommandInfo kCommands[] = {
#define ZV_COMMAND(name, owner, mode) {#name, owner, mode},
#include "command_names.def"
#undef ZV_COMMAND
};
constexpr std::size_t kCount = sizeof kCommands / sizeof kCommands[0];
constexpr std::size_t kMinLen = 8, kMaxLen = 40;

// The indices of the names ordered by length, and where each length's run starts: the lookup
// compares only names of the call's length. Built by the compiler, so a lookup never allocates,
// not even the first one.
struct ByLength {
  std::array<std::uint16_t, kCount> index{};
  // The run of one length is start[len] up to start[len + 1]; the extra last slot closes the run
  // of 40-byte names.
  std::array<std::uint16_t, kMaxLen + 2> start{};
};
// With two 8-byte names and one of 9, start[8] is 0, start[9] is 2 and start[10] is 3. A name over
// 40 bytes is never placed, so the final count falls short of kCount and the first assertion below
// fails.
constexpr ByLength make_by_length() {
  ByLength b;
  std::size_t n = 0;
  for (std::size_t len = 0; len <= kMaxLen; ++len) {
    b.start[len] = std::uint16_t(n);
    for (std::size_t i = 0; i < kCount; ++i)
      if (kCommands[i].name.size() == len) b.index[n++] = std::uint16_t(i);
  }
  b.start[kMaxLen + 1] = std::uint16_t(n);
  return b;
}
constexpr ByLength kByLength = make_by_length();
static_assert(kByLength.start[kMaxLen + 1] == kCount, "a command name is longer than 40 bytes");
static_assert(kByLength.start[kMinLen] == 0, "a command name is shorter than 8 bytes");

// Which commands wait on the network or a timer, by index; a name there that is no
// asynchronous command of the table stops the build.
constexpr std::string_view kWaitingNames[] = {
#define ZV_WAITING(name) #name,
#include "waiting_commands.def"
#undef ZV_WAITING
};
constexpr std::array<bool, kCount> make_waits() {
  std::array<bool, kCount> w{};
  for (std::string_view name : kWaitingNames) {
    std::size_t i = 0;
    while (i < kCount && kCommands[i].name != name) ++i;
    // A throw reached during constant evaluation is a compile error, which is how a bad name stops
    // the build. The bound is tested first so that kCommands[i] is not read past its end.
    if (i == kCount || kCommands[i].mode != Mode::Async)
      throw "a waiting command is not an asynchronous command of the table";
    w[i] = true;
  }
  return w;
}
constexpr std::array<bool, kCount> kWaits = make_waits();

template <class R>
void send(const host::Reply& reply, const R& r) {
  if (r)
    reply.resolve(r.value());
  else
    reply.reject(r.error());
}

// A written text is handed over: a long answer is not copied on its way out.
void send(const host::Reply& reply, Result<TextAnswer>&& r) {
  // A temporary Result<TextAnswer> prefers this overload to the template, so resolve() gets the
  // value held by the variant and not the variant.
  if (!r)
    reply.reject(r.error());
  else
    std::visit([&](auto& v) { reply.resolve(std::move(v)); }, r.value());
}

// Needs a non-empty entry: with no ordered or text body, the plain one is called without a check.
// ArgError does not derive from std::exception, so it has its own clause and its message goes out
// without the "command failed: " prefix.
void answer(const host::Reply& reply, Entry entry, Ctx& ctx) {
  try {
    if (entry.ordered)
      send(reply, entry.ordered(ctx));
    else if (entry.text)
      send(reply, entry.text(ctx));
    else
      send(reply, entry.body(ctx));
  } catch (const ArgError& e) {
    reply.reject(e.message);
  } catch (const std::exception& e) {
    // A body's fault must still answer its call, once.
    reply.reject(std::string("command failed: ") + e.what());
  } catch (...) {
    reply.reject("command failed");
  }
}

// The context keeps a reference to the call, so the call must outlive the body; an asynchronous
// task therefore owns its call.
void run_entry(const host::App& app, const host::Call& call, Entry entry) {
  Ctx ctx(app, call);
  answer(call.reply, entry, ctx);
}

}  // namespace

const std::vector<CommandInfo>& all_commands() {
  static const std::vector<CommandInfo> v(std::begin(kCommands), std::end(kCommands));
  return v;
}

int find_command(std::string_view name) {
  // Also guards the reads of start: a 40-byte name reads start[41], the last slot.
  if (name.size() < kMinLen || name.size() > kMaxLen) return -1;
  for (std::size_t k = kByLength.start[name.size()]; k < kByLength.start[name.size() + 1]; ++k) {
    int i = kByLength.index[k];
    if (kCommands[i].name == name) return i;
  }
  return -1;
}

bool Ctx::holds_nul_text(const json& v) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get_ref<const std::string&>().find('\0') != std::string::npos;
    case json::value_t::array:
    case json::value_t::object:
      for (const auto& e : v)
        if (holds_nul_text(e)) return true;
      return false;
    default:
      return false;
  }
}

std::string Ctx::arg_prefix(const char* key) const {
  return std::string("invalid args `") + key + "` for command `" + name() + "`: ";
}

const json* Ctx::find(const char* key) const {
  // Comes before the lookup, so reading even an optional key refuses a bytes payload.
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
  add_entry(name, mode, Entry{body, nullptr});
}

void Registry::add(std::string_view name, Mode mode, OrderedBody body) {
  add_entry(name, mode, Entry{nullptr, body});
}

void Registry::add(std::string_view name, Mode mode, TextBody body) {
  add_entry(name, mode, Entry{nullptr, nullptr, body});
}

// A refused row leaves its slot as it was, so the first valid registration wins.
void Registry::add_entry(std::string_view name, Mode mode, Entry entry) {
  if (bodies_.empty()) bodies_.resize(kCount);
  int i = find_command(name);
  if (i < 0) {
    errors_.push_back(std::string(name) + ": not a known command");
    return;
  }
  if (kCommands[i].mode != mode) {
    errors_.push_back(std::string(name) + ": registered with the wrong mode");
    return;
  }
  if (bodies_[std::size_t(i)]) {
    errors_.push_back(std::string(name) + ": registered twice");
    return;
  }
  bodies_[std::size_t(i)] = entry;
}

Dispatcher::Dispatcher(const Registry& registry) : bodies_(registry.bodies_) {
  // A registry that never accepted a size has no slots; this gives every index an empty one.
  bodies_.resize(kCount);
}

bool Dispatcher::dispatch(const host::App& app, host::Call&& call) const {
  int i = find_command(call.name);
  // Returns before the call is moved from, so the caller can still answer it.
  if (i < 0 || !bodies_[std::size_t(i)]) return false;
  Entry entry = bodies_[std::size_t(i)];
  if (kCommands[i].mode == Mode::Sync) {
    run_entry(app, call, entry);
  } else if (kWaits[std::size_t(i)]) {
    // Read before the move, since the order in which arguments are evaluated is unspecified.
    const std::int64_t caller = call.caller;
    host::spawn_waiting(app, caller,
                        [app, c = std::move(call), entry]() { run_entry(app, c, entry); });
  } else {
    app.runtime().spawn([app, c = std::move(call), entry]() { run_entry(app, c, entry); });
  }
  return true;
}

bool Dispatcher::registered(std::string_view name) const {
  int i = find_command(name);
  return i >= 0 && bool(bodies_[std::size_t(i)]);
}

std::size_t Dispatcher::size() const {
  std::size_t n = 0;
  for (const auto& b : bodies_) n += bool(b);
  return n;
}

Mode Dispatcher::mode(std::string_view name) const {
  int i = find_command(name);
  // An unknown name also gives Sync, so the result does not tell whether the command exists.
  return i < 0 ? Mode::Sync : kCommands[i].mode;
}

}  // namespace zv::cmd
