/*
 * Turns the remote_* commands into operations on the shared tablet state. A handler fetches that
 * state through tablets, reads any arguments by name, calls the remote_* function it stands for
 * and gives the outcome back as JSON. No handler takes the state's lock, so the functions they
 * call must do so themselves.
 */
#include "remote_internal.h"

namespace zv::remote_viewer {

namespace {

using cmd::Ctx;
using cmd::Mode;

// The shared_ptr keeps the state alive while a handler works on it, even as a temporary inside one
// expression.
std::shared_ptr<RemoteViewerState> tablets(Ctx& c) { return c.state<RemoteViewerState>("state"); }

Result<ordered_json> cmd_pairing_create(Ctx& c) {
  return cmd::record_answer(remote_pairing_create(*tablets(c)));
}

Result<json> cmd_publish(Ctx& c) {
  auto s = tablets(c);
  auto message = c.req<json>("message");
  auto skip = c.opt<std::string>("skip");
  return cmd::answer(remote_publish(*s, std::move(message), skip));
}

Result<ordered_json> cmd_devices_list(Ctx& c) { return remote_devices_list(*tablets(c)); }

Result<json> cmd_device_rename(Ctx& c) {
  auto s = tablets(c);
  auto id = c.req<std::string>("id");
  auto label = c.req<std::string>("label");
  return cmd::answer(remote_device_rename(*s, id, label));
}

// Answers null for an unknown id too: remote_device_forget returns quietly when it finds no entry,
// so the caller can't tell the two cases apart.
Result<json> cmd_device_forget(Ctx& c) {
  auto s = tablets(c);
  remote_device_forget(*s, c.req<std::string>("id"));
  return json(nullptr);
}

Result<json> cmd_connected_count(Ctx& c) { return json(remote_connected_count(*tablets(c))); }

Result<json> cmd_send_files(Ctx& c) {
  auto s = tablets(c);
  auto device = c.req<std::string>("deviceId");
  auto batch = c.req<std::string>("batchId");
  auto paths = c.req<std::vector<std::string>>("paths");
  return cmd::answer(remote_send_files(*s, device, batch, paths));
}

Result<json> cmd_outbox_cancel(Ctx& c) {
  auto s = tablets(c);
  remote_outbox_cancel(*s, c.req<std::string>("batchId"));
  return json(nullptr);
}

}  // namespace

// The strings are the names callers use; they must stay the same when a handler function is
// renamed.
void register_remote_viewer_commands(cmd::Registry& r) {
  r.add("remote_pairing_create", Mode::Async, &cmd_pairing_create);
  r.add("remote_publish", Mode::Async, &cmd_publish);
  r.add("remote_devices_list", Mode::Async, &cmd_devices_list);
  r.add("remote_device_rename", Mode::Async, &cmd_device_rename);
  r.add("remote_device_forget", Mode::Async, &cmd_device_forget);
  r.add("remote_connected_count", Mode::Async, &cmd_connected_count);
  r.add("remote_send_files", Mode::Async, &cmd_send_files);
  r.add("remote_outbox_cancel", Mode::Async, &cmd_outbox_cancel);
}

}  // namespace zv::remote_viewer
