/*
 * Bridges the command registry and the import routine: the registered handler unpacks the request,
 * runs import_files on the shared catalogue state and returns the resulting photos as JSON.
 */
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/ingest/import_commands.h"
#include "zelvio/ingest/import_routine.h"

namespace zv::ingest {

namespace {

Result<ordered_json> ingest_import_files(cmd::Ctx& c) {
  auto paths = c.req<std::vector<std::string>>("paths");
  auto patient_id = c.req<std::string>("patientId");
  auto session_id = c.req<std::string>("sessionId");
  auto recursive = c.opt<bool>("recursive");
  auto method = c.opt<std::string>("acquisitionMethod");
  auto catalog = c.state<catalog::CatalogState>("state");
  ZV_TRY(auto photos,
         import_files(c.app(), paths, patient_id, session_id, recursive, method, *catalog));
  // Made an array explicitly: a default ordered_json is null, so an import yielding no photos
  // would answer null instead of [].
  ordered_json out = ordered_json::array();
  for (const auto& p : photos) out.push_back(p.to_json());
  return out;
}

}  // namespace

void register_import_commands(cmd::Registry& r) {
  r.add("ingest_import_files", cmd::Mode::Async, &ingest_import_files);
}

}  // namespace zv::ingest
