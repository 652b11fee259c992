// Canon cameras offering the Camera Control API, found over SSDP (ccapi_discover): one search
// from every usable IPv4 address, then the device description of each camera that answered.
#pragma once

#include <optional>
#include <string>

#include "zelvio/core/json.h"

namespace zv::cmd {
class Registry;
}

namespace zv::ccapi_discovery {

// The text of the first element whose local name (after any namespace prefix) is `name`, up
// to the next "<"; nothing for a self-closing or empty element. A scan, not an XML parser.
std::optional<std::string> xml_element_text(const std::string& document, const std::string& name);
// The value of the first header line of that name (ASCII case ignored).
std::optional<std::string> ssdp_header_value(const std::string& text, const std::string& name);
// A found camera from its description, or nothing without a usable X_accessURL.
std::optional<ordered_json> parse_ccapi_description(const std::string& text,
                                                    const std::string& interface_name);

void register_discovery_commands(cmd::Registry& r);

}  // namespace zv::ccapi_discovery
