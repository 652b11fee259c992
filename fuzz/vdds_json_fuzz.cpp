// A JSON document the bridge program reads (a push request, the application's bridge file and
// its answers, the test double's record) and a raw HTTP answer of the loopback bridge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge.h"
#include "fake_pvs.h"
#include "push.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::vdds;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_push_request(bytes);
  (void)parse_bridge_info(bytes);
  (void)parse_health(bytes);
  (void)parse_media_response(bytes);
  (void)parse_export_response(bytes);
  (void)parse_import_response(bytes);
  (void)parse_received(bytes);
  if (auto answer = parse_http_answer(bytes)) (void)parse_media_response(answer->body);
  return 0;
}
