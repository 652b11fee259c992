// The loopback HTTP bridge through which the bridge program reaches the running application:
// 127.0.0.1 on a port the system picks, published with a per-run token in vdds-bridge.json of
// the per-user local data folder; routes /health, /vdds/media, /vdds/export, /romexis/import.
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "zelvio/cmd/command.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::vdds_bridge {

// Binds, publishes vdds-bridge.json and serves until the server fails; the failure's message
// ("bind loopback : …", "app_local_data_dir : …", "création … : …", "écriture … : …",
// "serveur VDDS : …"). Each connection is served on the blocking pool.
Status start_vdds_loopback_bridge(const host::App& app);

// Starts the bridge on a thread of its own; a failure is logged, the application goes on.
void spawn_vdds_loopback_bridge(const host::App& app);

using BridgeRequest = boost::beast::http::request<boost::beast::http::string_body>;
struct BridgeAnswer {
  unsigned status = 200;
  std::string content_type;  // empty: none
  std::string body;
};
// One request as read from a connection, answered: the token is the run's; a route that throws
// answers 500.
BridgeAnswer answer_bridge_request(const host::App& app, const std::string& token,
                                   const BridgeRequest& req);

// photo_locate.
void register_commands(cmd::Registry& r);

}  // namespace zv::vdds_bridge
