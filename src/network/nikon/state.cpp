#include "state.h"

#include "nikon_log.h"
#include "zelvio/catalog/store/catalog_manager.h"

namespace zv::nikon {

NikonStateImpl::NikonStateImpl() : work(asio::make_work_guard(io)) {
  thread = std::thread([this] { io.run(); });
}

NikonStateImpl::~NikonStateImpl() {
  {
    auto f = fields.lock();
    f->event_loop.reset();
    f->pending.reset();
  }
  work.reset();
  io.stop();
  if (thread.joinable()) thread.join();
  blocking.join();
}

NikonState::NikonState() : impl(std::make_unique<NikonStateImpl>()) {}
NikonState::~NikonState() = default;

std::shared_ptr<NikonState> new_nikon_state() { return std::make_shared<NikonState>(); }

void emit(const host::App& app, const std::string& name, const ordered_json& payload) {
  if (app) (void)app.emit(name, payload);
}

namespace {

Result<fs::path> catalogue_folder(const host::App& app, bool upload, const char* none) {
  auto state = app ? app.try_state<catalog::CatalogState>() : nullptr;
  if (!state) return fail(none);
  fs::path dir;
  {
    auto g = state->inner.lock();
    if (!g) return fail("catalog lock: " + g.error());
    if (!**g) return fail(none);
    // Nikon pictures keep to a folder of their own, so that preparing it never touches the
    // FTP uploads beside it.
    dir = upload ? (**g)->config.upload_path / "nikon" : (**g)->config.root_path / "nikon_buffer";
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("create " + dir.string() + ": " + ec.message());
  return dir;
}

}  // namespace

Result<fs::path> nikon_buffer_dir(const host::App& app) {
  return catalogue_folder(app, false, "Aucun catalogue ouvert.");
}

Result<fs::path> nikon_upload_dir(const host::App& app) {
  return catalogue_folder(
      app, true, "Aucun catalogue ouvert — ouvre une session avant de connecter la caméra.");
}

ordered_json NikonStatus::to_json() const {
  ordered_json j;
  j["pending"] = pending;
  j["connected"] = connected;
  j["eventLoopRunning"] = running;
  j["cameraName"] = camera_name ? ordered_json(*camera_name) : ordered_json(nullptr);
  return j;
}

NikonStatus nikon_status_of(NikonStateImpl& s) {
  auto f = s.fields.lock();
  NikonStatus st{f->pending.has_value(), f->link || f->event_loop.has_value(),
                 f->event_loop.has_value(), std::nullopt};
  if (f->link)
    st.camera_name = f->link->camera_name;
  else if (f->camera_name && !f->camera_name->empty())
    st.camera_name = f->camera_name;
  return st;
}

}  // namespace zv::nikon
