// The FTP server that cameras upload to: its shared state and its four commands
// (ftp_start_server, ftp_stop_server, ftp_get_status, ftp_pending_transfers). Every picture
// received while it runs goes to the session and patient given at its start.
//
// Settings: ZELVIO_FTP_LISTEN ("0.0.0.0:2121"), ZELVIO_FTP_PASSIVE_PORTS ("50000-50100"; "0-0"
// lets the system choose), ZELVIO_FTP_ROUTE_PROBE (see get_local_ip_body).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvio/core/json.h"
#include "zelvio/core/sync.h"
#include "zelvio/host/app.h"

namespace zv::cmd {
class Registry;
}

namespace zv::ftp_server {

struct FtpTransfers;
class FtpEngine;

struct ConnectedDevice {
  std::string ip_address;
  std::string connected_at;
  ordered_json to_json() const;  // {"ipAddress", "connectedAt"}
};

struct FtpServer {
  bool is_running = false;
  std::uint16_t port = 2121;
  std::filesystem::path upload_path;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  std::optional<ConnectedDevice> connected_device;
  host::App app_handle;
  std::shared_ptr<FtpEngine> server_handle;
  std::shared_ptr<FtpTransfers> transfers;
  std::uint64_t generation = 0;  // which start the running server belongs to
};

struct FtpServerState {
  AsyncRwLock<FtpServer> inner;
  // Held by a whole start or stop, so that a stop's closing of the sessions (whose logouts
  // take `inner`) is never waited for under `inner`.
  std::mutex lifecycle;
};

// The state setup registers: not running, the listen setting's port, `upload` as the folder.
std::shared_ptr<FtpServerState> new_ftp_server_state(host::App app, std::filesystem::path upload);

void register_commands(cmd::Registry& r);

}  // namespace zv::ftp_server
