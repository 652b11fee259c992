#include <pthread.h>

#include <cstdio>
#include <iostream>

#include "shell.h"
#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/gallery/gallery.h"
#include "zelvio/catalog/geometry/geometry_commands.h"
#include "zelvio/catalog/patients/patients_commands.h"
#include "zelvio/catalog/photos/photos_commands.h"
#include "zelvio/catalog/scenarios/scenario_store.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/catalog/store/commands.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/envoi/commands.h"
#include "zelvio/envoi/package_argument.h"
#include "zelvio/export/email/email.h"
#include "zelvio/export/processor/logo_colors.h"
#include "zelvio/export/queue/commands.h"
#include "zelvio/export/queue/queue.h"
#include "zelvio/export/reports/reports.h"
#include "zelvio/face_detection/face_detection.h"
#include "zelvio/gpu/gpu_state.h"
#include "zelvio/gpu/model/commands.h"
#include "zelvio/gpu/model/lut_files.h"
#include "zelvio/gpu/vulkan/gpu_commands.h"
#include "zelvio/healing/healing.h"
#include "zelvio/host/asset_scheme.h"
#include "zelvio/imaging/missing_view.h"
#include "zelvio/ingest/capture_guide.h"
#include "zelvio/ingest/import_commands.h"
#include "zelvio/ingest/ingest_state.h"
#include "zelvio/local_masks/mask_commands.h"
#include "zelvio/look_match/command/look_match_command.h"
#include "zelvio/network/capture_token/capture_token.h"
#include "zelvio/network/ccapi_discovery/discovery.h"
#include "zelvio/network/ccapi_discovery/profiles.h"
#include "zelvio/network/ftp_server/ftp_server.h"
#include "zelvio/network/hotfolder/hotfolder.h"
#include "zelvio/network/identity.h"
#include "zelvio/network/nikon/nikon.h"
#include "zelvio/network/remote_viewer/remote_viewer.h"
#include "zelvio/network/sony/sony.h"
#include "zelvio/network/ws_server/ws_server.h"
#include "zelvio/practice/external_patients/external_patients.h"
#include "zelvio/practice/vdds_bridge/bridge.h"
#include "zelvio/practice/vdds_push/sender.h"
#include "zelvio/preview/engine/preview_engine.h"
#include "zelvio/preview/thumbnail_commands/thumbnail_commands.h"
#include "zelvio/receiver/commands.h"
#include "zelvio/receiver/sync_run.h"
#include "zelvio/scenario_mirror/scenario_mirror.h"
#include "zelvio/settings/commands.h"
#include "zelvio/shell/run.h"
#include "zelvio/shell/shell_states.h"

namespace zv::shell {

// Every subsystem's commands; each later subsystem adds its line here.
static cmd::Registry build_registry() {
  cmd::Registry r;
  register_logging_commands(r);
  register_splash_commands(r);
  register_deep_link_commands(r);
  register_restart_commands(r);
  settings::register_commands(r);
  register_system_info_command(r);
  gpu::register_commands(r);
  gpu::register_gpu_commands(r);
  preview::engine::register_preview_commands(r);
  preview::register_thumbnail_commands(r);
  catalog::register_store_commands(r);
  catalog::register_patients_subsystem_commands(r);
  catalog::register_photos_subsystem_commands(r);
  geometry::register_geometry_subsystem_commands(r);
  catalog::register_gallery_commands(r);
  ingest::register_import_subsystem_commands(r);
  export_processor::register_commands(r);
  healing::register_commands(r);
  local_masks::register_commands(r);
  face_detection::register_commands(r);
  look_match::register_commands(r);
  export_queue::register_commands(r);
  email::register_commands(r);
  nikon::register_commands(r);
  receiver::register_commands(r);
  receiver::register_sync_commands(r);
  envoi::register_commands(r);
  capture_token::register_capture_token_commands(r);
  network::register_identity_commands(r);
  ws_server::register_ws_server_commands(r);
  remote_viewer::register_remote_viewer_commands(r);
  catalog::register_scenario_commands(r);
  scenario_mirror::register_commands(r);
  reports::register_commands(r);
  ftp_server::register_commands(r);
  ccapi_discovery::register_profile_commands(r);
  hotfolder::register_commands(r);
  sony::register_commands(r);
  ccapi_discovery::register_discovery_commands(r);
  vdds_push::register_commands(r);
  vdds_bridge::register_commands(r);
  external_patients::register_commands(r);
  return r;
}

const cmd::Dispatcher& dispatcher() {
  static const cmd::Dispatcher d = [] {
    auto r = build_registry();
    for (const auto& e : r.errors()) std::fprintf(stderr, "command table: %s\n", e.c_str());
    return cmd::Dispatcher(r);
  }();
  return d;
}

struct BuiltConfig {
  host::RunOptions options;
  bool ok = false;
};

static void* build_config_thread(void* p) {
  auto* c = static_cast<BuiltConfig*>(p);
  host::WindowConfig main;
  main.label = "main";
  main.url = "/";
  main.title = "Zelvio";
  main.width = 1920;
  main.height = 1080;
  main.visible = false;
  main.browser_args = kBrowserArgs;
  c->options.windows.push_back(main);
  c->options.info.name = "Zelvio";
  c->options.info.version = ZELVIO_VERSION;
  c->ok = true;
  return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack, as its parsers may recurse deeply.
static Result<host::RunOptions> build_config() {
  BuiltConfig c;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  int rc = pthread_create(&t, &attr, build_config_thread, &c);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(t, nullptr);
  if (!c.ok) return fail("error while creating the application configuration");
  return std::move(c.options);
}

int run(const RunArgs& args) {
  host::Builder b;
  for (auto& p : platform_plugins(args.argv)) b.plugin(std::move(p));

  auto catalog = std::make_shared<catalog::CatalogState>();
  b.manage(catalog);
  // The page may show files of the open catalogue (and of the per-user cache), and the
  // placeholders of a scenario's missing views, which stand in the per-user temporary folder.
  host::set_asset_roots([weak = std::weak_ptr<catalog::CatalogState>(catalog)] {
    std::vector<std::filesystem::path> roots;
    if (auto state = weak.lock()) {
      auto guard = state->inner.lock_ignoring_poison();
      if (*guard) roots.push_back((*guard)->config.root_path);
    }
    // Only the folder itself: a link put in its place would open wherever it points.
    if (auto placeholders = imaging::missing_view_folder())
      if (auto real = host::folder_not_link(*placeholders)) roots.push_back(std::move(*real));
    return roots;
  });
  b.manage(std::make_shared<ingest::IngestStateWrapper>());
  b.manage(std::make_shared<ingest::CaptureGuideState>());
  b.manage(std::make_shared<gpu::GpuState>());
  b.register_uri_scheme("preview", &preview::engine::handle_preview_protocol);
  b.manage(std::make_shared<gpu::LutCacheState>());
  b.manage(std::make_shared<StartupDeepLinkState>());
  auto envoi = std::make_shared<EnvoiDemarrage>();
  *envoi->path.lock_ignoring_poison() = envoi::find_package_argument(args.argv);
  b.manage(envoi);
  b.manage(std::make_shared<export_queue::ExportQueueState>());
  b.manage(std::make_shared<reports::PdfEngineState>());
  b.manage(std::make_shared<ws_server::SignalingServerState>());
  b.manage(nikon::new_nikon_state());
  b.manage(std::make_shared<scenario_mirror::ScenarioMirrorState>());

  // An asynchronous command's body runs on a task: its call need not wait for the main loop.
  b.invoke_handler(
      [app = b.app()](host::Call&& call) { return dispatcher().dispatch(app, std::move(call)); },
      [](std::string_view name) { return dispatcher().mode(name) == cmd::Mode::Async; });
  // Events that only say how far a piece of work has gone, with the payload's key naming the
  // work: a client slow to read gets the latest of each rather than all of them. Every other
  // event ends or fails a piece of work or changes what the page shows, and reaches it.
  // An import's files each have a task of their own, so its progress is one per kind; the
  // log's lines come to the page as they are written, and a late client gets the last one.
  for (const auto& [event, work] : {std::pair<const char*, const char*>{"ingest:progress", ""},
                                    {"export_progress", "queueItemId"},
                                    {"thumbnail-progress", "sessionId"},
                                    {"look-match:progress", "jobId"},
                                    {"ftp:upload-progress", "filename"},
                                    {"sync:progress", ""},
                                    {"nikon-buffer-progress", ""},
                                    {"catalog_copy_progress", ""},
                                    {"envoi:progression", ""},
                                    {"envoi:retrait", ""},
                                    {"raw-hash-backfill-progress", ""},
                                    {"recover-photos-progress", ""},
                                    {"log://log", ""}})
    b.progress_event(event, work);
  std::vector<std::string> argv = args.argv;
  b.setup([argv](host::App app) { return setup_application(app, argv); });

  auto config = build_config();
  if (!config) {
    std::cerr << config.error() << "\n";
    return 101;
  }
  config->argv = args.argv;
  config->bridge_path = args.bridge_path;
  config->frontend = args.frontend;
  config->desktop = args.desktop;
  auto rc = b.run(std::move(config).value());
  if (!rc) {
    std::cerr << "error while running the application: " << rc.error() << "\n";
    return 101;
  }
  return rc.value();
}

}  // namespace zv::shell
