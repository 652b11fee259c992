// The tablet routes as the port 9001 server mounts them: GET /remote/ws, /remote/photo/:id,
// /remote/thumb/:id and /remote/outbox/:batch/:file, other methods refused with 405.
#pragma once

#include <memory>

#include "zelvio/network/remote_viewer/remote_viewer.h"
#include "zelvio/network/ws_server/ws_server_routes.h"

namespace zv::remote_viewer {

ws_server::TabletRoutes remote_router(std::shared_ptr<RemoteViewerState> state);

}  // namespace zv::remote_viewer
