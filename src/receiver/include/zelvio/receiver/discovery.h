// Finding practice servers on the local network: a UDP probe broadcast (answered by the
// servers' announces), on request a scan of the small subnets for the HTTPS port, and a merge
// of the addresses that present one certificate. Nothing found is trusted: pairing and the
// pinned client check certificates.
//
// Settings for tests (environment): ZELVIO_RECEIVER_DISCOVERY_PORT (UDP port of the probe,
// 9003), ZELVIO_RECEIVER_BROADCAST_TARGETS ("ip[:port],…" in place of the computed
// destinations), ZELVIO_RECEIVER_SCAN_PORT (8787), and the interface list of interfaces.h.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/identity/interfaces.h"
#include "zelvio/receiver/client.h"

namespace zv::receiver {

struct DiscoveryMsg {
  std::string proto;
  std::uint8_t v = 0;
  std::string type;
  std::optional<std::uint16_t> port;
  std::optional<std::string> cabinet_id;
  std::optional<std::string> receiver_version;
  std::optional<std::uint32_t> protocol_version;
  std::optional<std::string> label;

  static DiscoveryMsg probe();
  // Compact, every key present in declaration order.
  std::string encode() const;
  // One JSON value and nothing but white space after it; a duplicated key is an error.
  static Result<DiscoveryMsg> decode(std::string_view datagram);
};

struct DiscoveredReceiver {
  std::string address;  // "ip:port"
  std::string label;
  std::optional<std::string> receiverVersion;
  std::optional<std::uint32_t> protocolVersion;
  std::optional<std::string> cabinetId;
  ordered_json to_json() const;
};

struct UdpTarget {
  in_addr_t address;  // host byte order
  std::uint16_t port;
  bool operator==(const UdpTarget&) const = default;
};

// Never fails; blocks for the listening window (1.5 s) and, with deep, the scan.
std::vector<DiscoveredReceiver> discover_receivers(bool deep);

std::vector<UdpTarget> broadcast_targets();
std::vector<UdpTarget> broadcast_targets_of(
    const Result<std::vector<identity::InterfaceAddress>>& list, std::uint16_t port);
std::vector<in_addr_t> scan_candidates();
std::vector<in_addr_t> scan_candidates_of(
    const Result<std::vector<identity::InterfaceAddress>>& list);
std::optional<DiscoveredReceiver> probe_scan_address(in_addr_t ip, const HttpClient& client);
std::optional<std::pair<in_addr_t, in_addr_t>> default_route_interface();

// Keeps, of the records sharing a certificate fingerprint, the one in the default route's
// network (else the first seen); records whose fingerprint is unknown are kept. Sorted by
// address text. `fingerprint_of` gives nothing when GET /cert failed.
std::vector<DiscoveredReceiver> merge_same_servers(
    std::vector<DiscoveredReceiver> found,
    const std::function<std::optional<std::string>(const std::string&)>& fingerprint_of,
    std::optional<std::pair<in_addr_t, in_addr_t>> route);

}  // namespace zv::receiver
