#include "shell.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/log.h"
#include "zelvio/host/paths.h"
#include "zelvio/network/ftp_server/ftp_server.h"
#include "zelvio/network/hotfolder/hotfolder.h"

namespace zv::shell {

// The FTP server's state (the server itself starts on command), with the open catalogue's
// upload folder, else "upload" under the per-user data folder; the hot folder's, off.
void register_camera_states(host::App app) {
  std::filesystem::path upload;
  if (auto catalog = app.try_state<catalog::CatalogState>()) {
    auto g = catalog->inner.lock_ignoring_poison();
    if (*g) upload = (*g)->config.upload_path;
  }
  if (upload.empty()) {
    if (auto data = host::app_data_dir())
      upload = *data / "upload";
    else
      ZV_WARN(kRootTarget, "[Setup] dossier de données introuvable: {}", data.error());
  }
  app.manage(ftp_server::new_ftp_server_state(app, upload));
  app.manage(hotfolder::new_hotfolder_state(app));
}

}  // namespace zv::shell
