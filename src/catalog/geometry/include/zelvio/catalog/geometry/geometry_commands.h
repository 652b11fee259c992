// Every command of geometry, proxy maintenance and the thumbnail queue, for the shell's table.
#pragma once

#include <string>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/cmd/command.h"

namespace zv::geometry {

// Lists the session's photos (newest first), announces them with "thumbnail-progress" (and
// "thumbnail-generation-complete" when there are none) and queues each one.
Status generate_session_thumbnails_progressive(catalog::CatalogState& state, const host::App& app,
                                               const std::string& session_id);
Result<json> cmd_generate_session_thumbnails_progressive(cmd::Ctx& c);

void register_geometry_subsystem_commands(cmd::Registry& r);

}  // namespace zv::geometry
