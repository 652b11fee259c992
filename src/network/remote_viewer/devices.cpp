/*
 * Manages the paired devices: listing, renaming, forgetting and merging them, and counting live
 * viewers. Functions given a RemoteViewerState take its lock themselves, while those given a
 * RemoteInner expect the caller to hold it. Devices and connections are linked only by token, so a
 * device's connected and viewing flags are worked out afresh for each listing. Rename and forget
 * save the registry before announcing the new list.
 */
#include <algorithm>

#include "remote_internal.h"
#include "zelvio/core/log.h"

namespace zv::remote_viewer {

using remote_outbox::insert_batch;
using remote_outbox::pending_batches_for_device;
using remote_outbox::remove_batch;
using remote_outbox::save_batch;

namespace {}  // namespace

ordered_json remote_device_infos(const RemoteInner& inner) {
  ordered_json list = ordered_json::array();
  for (const auto& d : inner.devices) {
    bool connected = false, viewing = false;
    // A device may hold several connections, so all are checked. With only an inbox open it is
    // connected but not viewing.
    for (const auto& [id, c] : inner.connections)
      if (tokens_equal(c.token, d.token)) {
        connected = true;
        if (c.role != "inbox") viewing = true;
      }
    ordered_json j;
    j["id"] = d.id;
    j["status"] = d.status;
    j["createdAt"] = d.created_at;
    j["lastSeen"] = opt_json(d.last_seen);
    j["deviceName"] = opt_json(d.device_name);
    j["model"] = opt_json(d.model);
    j["os"] = opt_json(d.os);
    j["label"] = opt_json(d.label);
    j["canReceive"] = std::find(d.features.begin(), d.features.end(), "inbox") != d.features.end();
    j["connected"] = connected;
    j["viewing"] = viewing;
    list.push_back(std::move(j));
  }
  return list;
}

void announce_remote_devices(const RemoteInner& inner) {
  inner.emit("remote:devices", remote_device_infos(inner));
}

// Only queues a close frame; the connections stay in the map. They carry their own copy of the
// token, so this also works once the device's entry is gone.
void close_device_connections(RemoteInner& inner, const std::string& token) {
  for (auto& [id, c] : inner.connections)
    if (tokens_equal(c.token, token) && c.sender) c.sender->push({true, {}});
}

// Keeps the entry at position and drops the others with the same device_id; a missing or blank
// device_id merges nothing. Entries A (dev1, labelled), B (dev2), C (dev1) with position 2 become
// B, C, and C takes A's label. C is now at index 1, so callers must not reuse position afterwards.
void merge_duplicate_devices(RemoteInner& inner, std::size_t position) {
  if (position >= inner.devices.size()) return;
  // Copies, not references: the vector they come from is moved from and replaced below.
  const std::string survivor_id = inner.devices[position].id;
  const auto device_id = inner.devices[position].device_id;
  if (!device_id || is_blank(*device_id)) return;
  std::vector<RemoteDevice> kept, replaced;
  for (auto& d : inner.devices) {
    if (d.id != survivor_id && d.device_id && *d.device_id == *device_id)
      replaced.push_back(std::move(d));
    else
      kept.push_back(std::move(d));
  }
  inner.devices = std::move(kept);
  // Never null, since the loop always puts the survivor in kept.
  RemoteDevice* survivor = find_device_by_id(inner.devices, survivor_id);
  // A label the survivor already has wins; otherwise the last labelled duplicate in registry order
  // gives its own.
  if (!survivor->label)
    for (auto it = replaced.rbegin(); it != replaced.rend(); ++it)
      if (it->label) {
        survivor->label = it->label;
        break;
      }
  for (const auto& old : replaced) {
    ZV_INFO(kLogTarget, "[Remote] Appareil déjà appairé ({}) : l'ancienne entrée est remplacée",
            old.label         ? *old.label
            : old.device_name ? *old.device_name
                              : "?");
    for (auto b : pending_batches_for_device(inner.outbox, old.id)) {
      // Pending batches move to the survivor's id, otherwise they would stay addressed to an entry
      // that no longer exists.
      b.device_id = survivor_id;
      save_batch(inner.outbox, b);
      insert_batch(inner.outbox, std::move(b));
    }
    close_device_connections(inner, old.token);
  }
}

// Needs the write lock although it only lists, because expired pairings are purged first; the file
// is written only if some went.
ordered_json remote_devices_list(RemoteViewerState& state) {
  auto g = state.write();
  if (purge_expired_pairings(g->devices, g->now()) > 0) g->save_devices();
  return remote_device_infos(*g);
}

Status remote_device_rename(RemoteViewerState& state, const std::string& id,
                            const std::string& label) {
  auto g = state.write();
  RemoteDevice* d = find_device_by_id(g->devices, id);
  if (!d) return fail("Appareil inconnu");
  const std::string trimmed = trim_unicode_space(label);
  // A label that is blank after trimming clears the field, so the device's own name shows again.
  // Longer ones are cut to 60 Unicode scalars, not bytes.
  d->label = trimmed.empty() ? std::nullopt : std::optional(first_scalars(trimmed, 60));
  g->save_devices();
  announce_remote_devices(*g);
  return {};
}

void remote_device_forget(RemoteViewerState& state, const std::string& id) {
  auto g = state.write();
  RemoteDevice* d = find_device_by_id(g->devices, id);
  if (!d) return;
  // Copied because d points into the vector that remove_remote_device changes, and the token is
  // needed afterwards to close the connections.
  const std::string token = d->token;
  // Batches are cancelled while the entry still exists, so that their events can carry the
  // device's name.
  for (const auto& b : pending_batches_for_device(g->outbox, id))
    if (auto removed = remove_batch(g->outbox, b.batch_id))
      emit_outbox_event(*g, *removed, "cancelled");
  remove_remote_device(g->devices, id);
  g->save_devices();
  close_device_connections(*g, token);
  announce_remote_devices(*g);
}

// Counts connections, not devices: one tablet with two viewer connections counts as 2, and inbox
// connections are left out.
std::size_t remote_connected_count(RemoteViewerState& state) {
  auto g = state.read();
  return std::size_t(std::count_if(g->connections.begin(), g->connections.end(),
                                   [](const auto& kv) { return kv.second.role != "inbox"; }));
}

}  // namespace zv::remote_viewer
