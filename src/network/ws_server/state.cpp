#include "zelvio/core/log.h"
#include "zelvio/network/ws_server/ws_server.h"

namespace zv::ws_server {

ordered_json ConnectedMobile::to_json() const {
  ordered_json j;
  j["deviceId"] = device_id;
  j["deviceName"] = device_name;
  j["model"] = model;
  j["os"] = os;
  j["ipAddress"] = ip_address;
  j["connectedAt"] = connected_at;
  return j;
}

bool PushChannel::push(PushFrame f) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (closed_) return false;
    queue_.push_back(std::move(f));
  }
  if (wake_) wake_();
  return true;
}

std::vector<PushFrame> PushChannel::take() {
  std::lock_guard<std::mutex> l(m_);
  return std::exchange(queue_, {});
}

void PushChannel::close() {
  std::lock_guard<std::mutex> l(m_);
  closed_ = true;
  queue_.clear();
}

PushOutcome push_to_phone(const MobileServerFields& fields, PushFrame frame) {
  if (!fields.push_sender) return PushOutcome::NoPhone;
  return fields.push_sender->push(std::move(frame)) ? PushOutcome::Queued
                                                    : PushOutcome::SessionGone;
}

void set_mobile_capture_session(MobileServerState& state, bool active) {
  auto f = state.inner.write();
  if (f->capture_session_active != active)
    ZV_INFO(kMobileLog, "[MobileServer] Session de capture mobile: {}",
            active ? "ACTIVE" : "inactive");
  f->capture_session_active = active;
  // The next capture session starts with no known phone.
  if (!active) f->accepted_device_ids.clear();
}

void disconnect_phone_from_desktop(MobileServerState& state) {
  set_mobile_capture_session(state, false);
  auto f = state.inner.read();
  if (f->push_sender) {
    ZV_INFO(kMobileLog, "[MobileServer] Déconnexion du mobile pilotée par le desktop");
    (void)push_to_phone(*f, PushFrame{true, {}});
  }
}

namespace {

void run_switches(std::shared_ptr<MobileServerState> state) {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      auto g = state->switches.lock_ignoring_poison();
      if (g->queued.empty()) {
        g->running = false;
        return;
      }
      batch.swap(g->queued);
    }
    for (auto& f : batch) f();
  }
}

void queue_switch(std::shared_ptr<MobileServerState> state, std::function<void()> fn) {
  {
    auto g = state->switches.lock_ignoring_poison();
    g->queued.push_back(std::move(fn));
    if (g->running) return;
    g->running = true;
  }
  state->app_handle.runtime().spawn([state] { run_switches(state); });
}

}  // namespace

void spawn_set_mobile_capture_session(std::shared_ptr<MobileServerState> state, bool active) {
  MobileServerState* s = state.get();
  queue_switch(std::move(state), [s, active] { set_mobile_capture_session(*s, active); });
}

void spawn_disconnect_phone_from_desktop(std::shared_ptr<MobileServerState> state) {
  MobileServerState* s = state.get();
  queue_switch(std::move(state), [s] { disconnect_phone_from_desktop(*s); });
}

}  // namespace zv::ws_server
