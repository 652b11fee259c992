/*
 * Carries file batches from the outbox to a tablet's inbox connections and follows them to their
 * end. offer_batch queues an offer, the tablet's answers come back through handle_outbox_ack, and
 * expiry or cancellation sends an "outbox:cancel" message. Changes of a batch's state are reported
 * as "remote:outbox" events built from its current counts. The functions work on a RemoteInner and
 * take no lock, so the caller must already hold the state's lock for writing when devices, queues
 * or the outbox are touched.
 */
#include "remote_internal.h"
#include "zelvio/core/log.h"

namespace zv::remote_viewer {

using remote_outbox::batch_counts;
using remote_outbox::mark_outbox_file;
using remote_outbox::OutboxBatch;
using remote_outbox::OutboxFileState;
using remote_outbox::remove_batch;
using remote_outbox::sweep_expired_batches;

namespace {

constexpr const char* kOutboxTarget = "zelvio_lib::network::remote_outbox";

// An unset hostname function and a failed lookup both give an empty string, so an offer still goes
// out, with an empty "from".
std::string host_name_or_empty(const RemoteInner& inner) {
  if (!inner.env.hostname) return "";
  auto h = inner.env.hostname();
  return h ? *h : std::string();
}

json cancel_message(const std::string& batch_id) {
  return json{{"type", "outbox:cancel"}, {"payload", {{"batchId", batch_id}}}};
}

}  // namespace

// Prefers the user's label, then the device's own name, then its model. An unknown id, or an entry
// with none of the three, gets the generic French wording, so messages have a name to show.
std::string outbox_device_name(const RemoteInner& inner, const std::string& device_id) {
  for (const auto& d : inner.devices)
    if (d.id == device_id) {
      if (d.label) return *d.label;
      if (d.device_name) return *d.device_name;
      if (d.model) return *d.model;
      break;
    }
  return "l'appareil";
}

void emit_outbox_event(const RemoteInner& inner, const OutboxBatch& batch, const std::string& state,
                       const std::optional<std::string>& reason) {
  const auto c = batch_counts(batch);
  json p{{"batchId", batch.batch_id},
         {"deviceId", batch.device_id},
         {"deviceName", outbox_device_name(inner, batch.device_id)},
         {"failed", c.failed},
         {"reason", reason ? json(*reason) : json(nullptr)},
         {"saved", c.saved},
         {"state", state},
         {"total", c.total}};
  inner.emit("remote:outbox", p);
}

// Pushes to every open inbox connection of the device, without stopping at the first. True means
// at least one queue took the text, not that the tablet received it; false covers an unknown
// device, no inbox connection and queues already closed.
bool send_to_inbox(RemoteInner& inner, const std::string& device_id, const std::string& text) {
  const RemoteDevice* d = find_device_by_id(inner.devices, device_id);
  if (!d) return false;
  bool taken = false;
  for (auto& [id, c] : inner.connections)
    if (c.role == "inbox" && tokens_equal(c.token, d->token) && c.sender &&
        c.sender->push({false, text}))
      taken = true;
  return taken;
}

// Files already saved are left out, so a repeated offer asks only for the rest. With three files,
// one saved, one failed and one untouched, the offer lists two: a failed file is offered again.
json build_outbox_offer(const OutboxBatch& batch, const std::string& from) {
  json files = json::array();
  for (const auto& f : batch.files)
    if (f.state != OutboxFileState::saved)
      files.push_back({{"id", f.id},
                       {"mime", f.mime},
                       {"name", f.name},
                       {"sha256", f.sha256},
                       {"size", f.size}});
  return json{{"type", "outbox"},
              {"payload",
               {{"batchId", batch.batch_id},
                {"createdAt", batch.created_at},
                {"files", files},
                {"from", from}}}};
}

// The offer is queued first because its result picks the state: "sending" when an inbox took it,
// "waiting" when none did.
void offer_batch(RemoteInner& inner, const OutboxBatch& batch) {
  const std::string text =
      remote_envelope_text(build_outbox_offer(batch, host_name_or_empty(inner)));
  emit_outbox_event(inner, batch,
                    send_to_inbox(inner, batch.device_id, text) ? "sending" : "waiting");
}

// The device is found from the connection's token, never from the message, so a tablet can't name
// another device in its payload. Malformed messages are dropped without an event.
void handle_outbox_ack(RemoteInner& inner, const std::string& token, const json& message) {
  if (token.empty()) return;
  const RemoteDevice* d = find_device_by_token(inner.devices, token);
  if (!d) return;
  const std::string device_id = d->id;
  if (!message.is_object()) return;
  auto type = message.find("type");
  // A missing type, or one other than "outbox:saved", counts as a file that was not saved.
  const bool saved = type != message.end() && *type == "outbox:saved";
  auto payload_it = message.find("payload");
  if (payload_it == message.end() || !payload_it->is_object()) return;
  const json& payload = *payload_it;
  auto batch_id = payload.find("batchId");
  auto file_id = payload.find("fileId");
  if (batch_id == payload.end() || !batch_id->is_string() || file_id == payload.end() ||
      !file_id->is_string())
    return;
  std::optional<std::string> reason;
  if (auto r = payload.find("reason"); r != payload.end() && r->is_string())
    reason = r->get<std::string>();
  auto batch = mark_outbox_file(inner.outbox, *batch_id, device_id, *file_id, saved, reason);
  if (!batch) return;
  const auto c = batch_counts(*batch);
  const std::string name = outbox_device_name(inner, batch->device_id);
  // This test must come first: a fully saved batch also satisfies the saved + failed test below
  // and would be reported as partial. Of 5 files, 3 saved and 2 failed is "partial", while 3 saved
  // and 1 failed is still "sending". Only a fully saved batch is removed here.
  if (c.saved == c.total) {
    ZV_INFO(kOutboxTarget, "[Outbox] Lot {} livré : {} fichier(s) enregistrés sur {}",
            batch->batch_id, c.total, name);
    remove_batch(inner.outbox, batch->batch_id);
    emit_outbox_event(inner, *batch, "done");
  } else if (c.saved + c.failed == c.total) {
    ZV_INFO(kOutboxTarget, "[Outbox] Lot {} : {} fichier(s) non enregistrés ({})", batch->batch_id,
            c.failed, reason ? *reason : "?");
    emit_outbox_event(inner, *batch, "partial", reason);
  } else {
    emit_outbox_event(inner, *batch, "sending");
  }
}

void expire_outbox_batches(RemoteInner& inner) {
  for (const auto& b : sweep_expired_batches(inner.outbox, inner.now())) {
    ZV_INFO(kOutboxTarget, "[Outbox] Lot {} non livré en 24 h : abandonné", b.batch_id);
    // The result is ignored: a tablet without an open inbox gets no cancel message, yet the page
    // is still told of the expiry.
    send_to_inbox(inner, b.device_id, remote_envelope_text(cancel_message(b.batch_id)));
    emit_outbox_event(inner, b, "expired");
  }
}

// Used by the cancel command as well.
void send_outbox_cancel(RemoteInner& inner, const OutboxBatch& b) {
  // Nothing is kept for later if no inbox is connected, and no event is emitted; reporting the
  // cancellation is left to the caller.
  send_to_inbox(inner, b.device_id, remote_envelope_text(cancel_message(b.batch_id)));
}

}  // namespace zv::remote_viewer
