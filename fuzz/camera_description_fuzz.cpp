// A camera's description document as fetched from the location its SSDP answer named: the
// Sony device and service descriptions, and the Canon CCAPI description.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zelvio/network/camera_net/http.h"
#include "zelvio/network/ccapi_discovery/discovery.h"
#include "zelvio/network/sony/sony.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string text = camera_net::decode_charset(std::string(raw), "utf-8");
  const auto friendly = sony::description_element_text(text, "friendlyName");
  const auto udn = sony::description_element_text(text, "UDN");
  if (auto scpd = sony::description_element_text(text, "SCPDURL"))
    (void)camera_net::resolve_url("http://127.0.0.1:64321/desc.xml", *scpd);
  (void)sony::describe_from_documents("http://127.0.0.1:64321/desc.xml", text,
                                      friendly.value_or(""), udn.value_or(""));
  if (auto cam = ccapi_discovery::parse_ccapi_description(text, "eth0")) (void)cam->dump();
  (void)camera_net::decode_charset(std::string(raw), "iso-8859-1");
  return 0;
}
