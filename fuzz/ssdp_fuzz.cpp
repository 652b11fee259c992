// One SSDP datagram answering a search, as the Sony and Canon discoveries read it, with the
// location URL it names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvio/network/camera_net/http.h"
#include "zelvio/network/camera_net/ssdp.h"
#include "zelvio/network/ccapi_discovery/discovery.h"
#include "zelvio/network/sony/sony.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string text =
      camera_net::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto answer = sony::parse_ssdp_answer(text)) {
    (void)sony::is_sony_imaging_answer(*answer);
    if (auto url = camera_net::parse_absolute_url(answer->location))
      (void)camera_net::ip_host(url->host);
  }
  (void)ccapi_discovery::ssdp_header_value(text, "ST");
  (void)ccapi_discovery::ssdp_header_value(text, "USN");
  if (auto location = ccapi_discovery::ssdp_header_value(text, "LOCATION"))
    (void)camera_net::resolve_url(*location, "/DigitalImagingDesc.xml");
  return 0;
}
