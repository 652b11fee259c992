/*
 * Exposes the receiver functions as named commands: each handler reads its arguments from the
 * context, calls into the receiver code and turns the outcome into JSON. A failure comes back as
 * the Result's error, except for status, discovery and tunnel state, whose functions return plain
 * values. register_commands binds the handlers to the names that callers use.
 */
#include "zelvio/receiver/commands.h"

#include "zelvio/receiver/connection.h"
#include "zelvio/receiver/discovery.h"
#include "zelvio/receiver/remote.h"

namespace zv::receiver {
namespace {

Result<ordered_json> cmd_unpair(cmd::Ctx& c) {
  auto id = c.req<std::string>("practitionerId");
  ZV_TRY_VOID(forget_pairing(id));
  return ordered_json(nullptr);
}

Result<ordered_json> cmd_inspect(cmd::Ctx& c) {
  auto address = c.req<std::string>("address");
  ZV_TRY(ReceiverInspection i, receiver_inspect(address));
  return i.to_json();
}

Result<ordered_json> cmd_pair(cmd::Ctx& c) {
  PairArgs a;
  a.address = c.req<std::string>("address");
  a.expectedFingerprint = c.req<std::string>("expectedFingerprint");
  a.code = c.req<std::string>("code");
  a.practitionerId = c.req<std::string>("practitionerId");
  a.practitionerLabel = c.opt<std::string>("practitionerLabel");
  a.label = c.opt<std::string>("label");
  a.remote = c.opt<RemotePairParams>("remote");
  ZV_TRY(ReceiverStatus s, receiver_pair(a));
  return s.to_json();
}

// A server that can't be reached doesn't fail the command: receiver_status puts the reason in the
// error field of its record.
Result<ordered_json> cmd_status(cmd::Ctx& c) {
  auto id = c.req<std::string>("practitionerId");
  auto remote = c.opt<RemoteParams>("remote");
  return receiver_status(id, remote).to_json();
}

Result<ordered_json> cmd_discover(cmd::Ctx& c) {
  const bool deep = c.opt<bool>("deep").value_or(false);
  ordered_json list = ordered_json::array();
  for (const auto& r : discover_receivers(deep)) list.push_back(r.to_json());
  return list;
}

Result<ordered_json> cmd_remote_open(cmd::Ctx& c) {
  auto relay = c.req<std::string>("relayUrl");
  auto id = c.req<std::string>("receiverId");
  auto token = c.req<std::string>("token");
  // The id is trimmed here as in cmd_remote_status, so both name the same tunnel when the caller's
  // text has stray spaces.
  ZV_TRY(std::string local, ensure_tunnel(relay, trim_unicode(id), token));
  return ordered_json(local);
}

Result<ordered_json> cmd_remote_status(cmd::Ctx& c) {
  auto id = c.req<std::string>("receiverId");
  auto m = tunnel_message(trim_unicode(id));
  // No message for this id gives null, which is a normal answer and not an error.
  return m ? ordered_json(*m) : ordered_json(nullptr);
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("receiver_unpair", cmd::Mode::Sync, &cmd_unpair);
  r.add("receiver_inspect", cmd::Mode::Async, &cmd_inspect);
  r.add("receiver_pair", cmd::Mode::Async, &cmd_pair);
  r.add("receiver_status", cmd::Mode::Async, &cmd_status);
  r.add("receiver_discover", cmd::Mode::Async, &cmd_discover);
  r.add("receiver_remote_open", cmd::Mode::Async, &cmd_remote_open);
  r.add("receiver_remote_status", cmd::Mode::Async, &cmd_remote_status);
}

}  // namespace zv::receiver
