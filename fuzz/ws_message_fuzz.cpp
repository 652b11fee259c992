// The text of one WebSocket message on port 9001: as a phone's message, as a tablet's hello,
// and as a tablet's later message (handled against a registry that knows no tablet).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "zelvio/network/remote_viewer/remote_session.h"
#include "zelvio/network/ws_server/ws_messages.h"

namespace {
const auto g_state = std::make_shared<zv::remote_viewer::RemoteViewerState>();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zv::ws_server::read_incoming_ws_message(text);
  if (auto hello = zv::remote_viewer::read_hello(text); hello && hello->v != 1)
    (void)zv::remote_viewer::version_error_message(hello->v);
  zv::remote_viewer::TabletSession session;
  session.token = "fuzz";
  session.display_name = "Tablette";
  zv::remote_viewer::handle_tablet_text(*g_state, session, text);
  return 0;
}
