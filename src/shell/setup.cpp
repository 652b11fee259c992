#include <cstdio>
#include <iostream>

#include "shell.h"
#include "zelvio/core/log.h"
#include "zelvio/envoi/retrait.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/host/paths.h"
#include "zelvio/network/capture_token/capture_token.h"
#include "zelvio/network/ftp_server/ftp_server.h"
#include "zelvio/network/remote_viewer/remote_viewer.h"
#include "zelvio/network/ws_server/ws_server.h"
#include "zelvio/practice/vdds_bridge/bridge.h"
#include "zelvio/practice/vdds_push/sender.h"
#include "zelvio/preview/engine/preview_engine.h"
#include "zelvio/preview/thumbnail_worker/thumbnail_worker.h"
#include "zelvio/scenario_mirror/scenario_mirror.h"
#include "zelvio/settings/proxy_settings.h"
#include "zelvio/settings/system_info.h"
#include "zelvio/settings/ui_settings.h"

namespace zv::shell {

Status setup_application(host::App app, const std::vector<std::string>& argv) {
  // Later subsystems add their steps here, in their place in the order.
  const bool splash_foreground = settings::get_ui_settings().splash_foreground;
  if (auto s = create_splash(app, splash_foreground); !s)
    std::cerr << "[Setup] Écran de démarrage non créé: " << s.error() << std::endl;

  ZV_TRY_VOID(install_logging(app));
  // The preview engine starts once the log file takes lines, so that its start-up and GPU
  // context lines are kept.
  ZV_TRY(auto engine, preview::engine::spawn_preview_engine(app));
  app.manage(std::move(engine));
  install_crash_handler();
  ZV_INFO(kRootTarget, "🚀 Application started - logging system initialized");
  auto log_dir = host::app_log_dir();
  if (log_dir) {
    ZV_INFO(kRootTarget, "Log directory: {}", log_dir->string());
    purge_old_logs(*log_dir, 10);
  } else {
    ZV_INFO(kRootTarget, "Log directory: {}", log_dir.error());
  }
  settings::log_system_info();

  if (auto res = host::resource_dir()) {
    auto models = *res / "models";
    ZV_INFO(kRootTarget, "[Models] Dossier modèles (resource): {}", models.string());
    // The face detector reads it from its write-once cell.
    face_detection::store_models_resource_dir(models);
  } else {
    ZV_WARN(kRootTarget, "[Models] Résolution du dossier modèles échouée: {}", res.error());
  }

  scan_command_line_deep_link(app, argv);
  register_deep_link_listener(app);

  auto main = app.windows().get("main");
  if (!main) {
    std::fprintf(stderr, "fatal: window \"main\" missing\n");
    std::_Exit(101);
  }
  // The web view keeps its own settings; this step only reaches it on the event loop.
  app.run_on_main(
      [] { std::cout << "Tentative de désactivation de l'autofill WebView2..." << std::endl; });

  capture_token::start_capture_token(app);
  remote_viewer::start_remote_viewer(app);
  // The tablet viewer state is registered before the port 9001 server starts, which merges
  // its routes; the server logs its own failure.
  app.runtime().spawn([app] { ws_server::run_mobile_server(app); });
  vdds_push::install_push_hooks();
  vdds_bridge::spawn_vdds_loopback_bridge(app);
  // The mirror starts before the FTP server state is built.
  scenario_mirror::start_scenario_mirror(app);
  register_camera_states(app);
  app.manage(preview::start_thumbnail_queue(app));
  settings::spawn_startup_proxy_alignment(app);
  app.runtime().spawn([] { envoi::remove_abandoned_pickup_builds(); });
  ZV_INFO(kRootTarget, "Backend prêt, en attente de l'initialisation GPU du frontend...");
  return {};
}

}  // namespace zv::shell
