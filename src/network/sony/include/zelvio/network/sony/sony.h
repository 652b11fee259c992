// Sony cameras offering the DigitalImaging service: their discovery over SSDP (sony_scan) and
// the reading of their device and service descriptions (sony_describe). No state survives a
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"

namespace zv::cmd {
class Registry;
}

namespace zv::sony {

inline constexpr const char* kSonySearchTarget = "urn:schemas-sony-com:service:DigitalImaging:1";

struct SsdpAnswer {
  std::string location;
  std::string usn;
  std::optional<std::string> st;
  std::optional<std::string> server;
};

std::optional<SsdpAnswer> parse_ssdp_answer(const std::string& text);
bool is_sony_imaging_answer(const SsdpAnswer& a);
// The listening window (500 to 10,000 ms) and the MX value (1 to 5) of a requested window.
std::pair<std::uint64_t, unsigned> sony_window_and_mx(std::uint64_t window_ms);

// The text of the first element of that exact name, not an XML parser: no namespace prefix,
// no entity decoding; nothing for a self-closing element.
std::optional<std::string> description_element_text(const std::string& text,
                                                    const std::string& name);
// (major, minor), or the unreadable-value failure for X_ServerVersion.
Result<std::pair<std::uint32_t, std::uint32_t>> parse_server_version(const std::string& text);
enum class PtpClass { V2, V3, Undetermined };
PtpClass classify_ptp_generation(const std::string& text);

// The description answer from the two documents' texts and the location they came from.
Result<ordered_json> describe_from_documents(const std::string& location,
                                             const std::string& service_text,
                                             const std::string& friendly_name,
                                             const std::string& udn);

void register_commands(cmd::Registry& r);

}  // namespace zv::sony
