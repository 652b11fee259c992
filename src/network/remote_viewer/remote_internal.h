// Private helpers of the tablet side.
#pragma once

#include <string>
#include <string_view>

#include "zelvio/network/remote_viewer/remote_viewer.h"

namespace zv::remote_viewer {

using remote_outbox::OutboxBatch;

inline constexpr const char* kLogTarget = "zelvio_lib::network::remote_viewer";
inline constexpr std::uint16_t kDevicePort = 9001;
inline std::uint16_t device_port(const RemoteEnvironment& env) {
  return env.device_port ? env.device_port() : kDevicePort;
}

// The workstation's address, MAC and host name for the pairing payload.
Result<PairingNetwork> default_network_info(std::uint16_t port);

// Queues the "outbox:cancel" message for the batch's tablet.
void send_outbox_cancel(RemoteInner& inner, const OutboxBatch& b);

// Unicode White_Space removed at both ends (UTF-8 text).
std::string trim_unicode_space(std::string_view s);
bool is_blank(std::string_view s);
// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_scalars(std::string_view s, std::size_t n);

}  // namespace zv::remote_viewer
