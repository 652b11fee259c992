/*
 * Finds Sony cameras on the local network by SSDP and fetches the description of a chosen one. The
 * scan sends one search from each usable IPv4 address, then polls those sockets until the window
 * closes, keeping one entry per device. The location in such an entry is what the describe command
 * takes as input; it downloads the device document, follows it to the service document and hands
 * both results to describe_from_documents.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/identity/interfaces.h"
#include "zelvio/network/camera_net/http.h"
#include "zelvio/network/camera_net/ssdp.h"
#include "zelvio/network/sony/sony.h"

namespace zv::sony {

namespace {

constexpr const char* kTarget = "zelvio_lib::network::sony";

std::string upper_ascii(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold for non-ASCII bytes,
  // hence the cast.
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  auto list = identity::interface_addresses();
  if (!list) return out;
  for (const auto& a : *list)
    if (a.is_ipv4 && (a.address >> 24) != 127) out.push_back(identity::ipv4_text(a.address));
  return out;
}

}  // namespace

// Accepts a 200 reply or a NOTIFY, and needs both LOCATION and USN. Header names match in any
// case, ST and NT fill the same field, and a repeated header keeps its last value.
std::optional<SsdpAnswer> parse_ssdp_answer(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  while (i <= text.size()) {
    auto j = text.find('\n', i);
    std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!line.empty() && line.back() == '\r' && j != std::string::npos) line.pop_back();
    lines.push_back(line);
    if (j == std::string::npos) break;
    i = j + 1;
  }
  if (lines.empty()) return std::nullopt;
  const std::string first(trim_ascii(lines[0]));
  if (first.rfind("HTTP/1.1 200", 0) != 0 && first.rfind("HTTP/1.0 200", 0) != 0 &&
      first.rfind("NOTIFY", 0) != 0)
    return std::nullopt;
  std::optional<std::string> location, usn, st, server;
  for (std::size_t k = 1; k < lines.size(); ++k) {
    // Split at the first colon only, as the URL in LOCATION contains more of them.
    auto colon = lines[k].find(':');
    if (colon == std::string::npos) continue;
    const std::string name = upper_ascii(std::string(trim_ascii(lines[k].substr(0, colon))));
    const std::string value(trim_ascii(lines[k].substr(colon + 1)));
    if (name == "LOCATION")
      location = value;
    else if (name == "USN")
      usn = value;
    else if (name == "ST" || name == "NT")
      st = value;
    else if (name == "SERVER")
      server = value;
  }
  if (!location || !usn) return std::nullopt;
  return SsdpAnswer{*location, *usn, st, server};
}

bool is_sony_imaging_answer(const SsdpAnswer& a) {
  return (a.st && *a.st == kSonySearchTarget) ||
         a.usn.find(kSonySearchTarget) != std::string::npos ||
         (a.server && a.server->find("SonyImagingDevice") != std::string::npos);
}

// Keeps the window within 500 to 10000 ms and derives the MX seconds from it, within 1 to 5: 500
// gives {500, 1}, 3500 gives {3500, 3} and 60000 gives {10000, 5}.
std::pair<std::uint64_t, unsigned> sony_window_and_mx(std::uint64_t window_ms) {
  const std::uint64_t w = std::clamp<std::uint64_t>(window_ms, 500, 10000);
  return {w, unsigned(std::clamp<std::uint64_t>(w / 1000, 1, 5))};
}

namespace {

Result<ordered_json> sony_scan(cmd::Ctx& c) {
  const auto [w, mx] = sony_window_and_mx(c.req<std::uint64_t>("windowMs"));
  const auto addresses = local_ipv4_addresses();
  if (addresses.empty()) return fail("aucune interface IPv4 pour la découverte SSDP");
  const auto group = camera_net::ssdp_group();
  const std::string request = camera_net::msearch_request(kSonySearchTarget, mx);
  std::vector<std::unique_ptr<camera_net::SsdpSocket>> sockets;
  // An interface that cannot open its socket or send is skipped, so one bad interface does not end
  // the scan; it fails only when no socket is left.
  for (const auto& a : addresses) {
    auto s = camera_net::SsdpSocket::open(a, false);
    if (!s) {
      ZV_DEBUG(kTarget, "[sony discovery] bind {} impossible: {}", a, s.error());
      continue;
    }
    if (auto sent = (*s)->send(request, group); !sent) {
      ZV_DEBUG(kTarget, "[sony discovery] M-SEARCH via {} refusé: {}", a, sent.error());
      continue;
    }
    sockets.push_back(std::move(s).value());
  }
  if (sockets.empty()) return fail("aucune interface IPv4 pour la découverte SSDP");
  ZV_INFO(kTarget, "[sony discovery] M-SEARCH envoyé sur {} interface(s), fenêtre {} ms",
          sockets.size(), w);
  using Clock = std::chrono::steady_clock;
  // The window starts once the requests are out, so slow socket setup does not shorten it.
  const auto deadline = Clock::now() + std::chrono::milliseconds(w);
  std::set<std::string> seen;
  ordered_json out = ordered_json::array();
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Sockets are polled in turn, so each wait is capped at 100 ms to keep a silent one from
    // holding up the others. With 40 ms left, the wait is 40.
    const auto wait = std::min(remaining, std::chrono::milliseconds(100));
    bool got_any = false;
    for (auto& s : sockets) {
      auto d = s->receive(wait);
      if (!d || !*d) continue;
      got_any = true;
      auto answer = parse_ssdp_answer((*d)->text);
      if (!answer || !is_sony_imaging_answer(*answer)) continue;
      // The camera's address is taken from LOCATION, not from the datagram's sender; an answer
      // whose host is not an IP address is dropped.
      auto url = camera_net::parse_absolute_url(answer->location);
      if (!url) continue;
      auto ip = camera_net::ip_host(url->host);
      if (!ip) continue;
      // A USN such as "uuid:abc::urn:x" is cut to "uuid:abc", so answers for several services of
      // one device, or through several interfaces, count once. The first one is kept.
      const auto sep = answer->usn.find("::");
      const std::string udn = sep == std::string::npos ? answer->usn : answer->usn.substr(0, sep);
      if (!seen.insert(udn).second) continue;
      ZV_INFO(kTarget, "[sony discovery] boîtier {} ({}) via {}:{}", udn, answer->location,
              (*d)->sender_address, (*d)->sender_port);
      ordered_json cam;
      cam["udn"] = udn;
      cam["ip"] = *ip;
      cam["location"] = answer->location;
      cam["server"] = answer->server.value_or("");
      out.push_back(std::move(cam));
    }
    // Prevents a busy loop if the receives return at once without data.
    if (!got_any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

// Any missing element or failed download ends the call with its own message. The service
// document's address is known only after the device document is read, so the two downloads run one
// after the other.
Result<ordered_json> sony_describe(cmd::Ctx& c) {
  auto location = c.req<std::string>("location");
  camera_net::HttpGetOptions o;
  o.timeout = std::chrono::milliseconds(5000);
  auto device = camera_net::http_get_text(location, o);
  if (!device) return fail("description HTTP: " + device.error());
  auto friendly = description_element_text(device->body, "friendlyName");
  if (!friendly) return fail("balise <friendlyName> absente");
  auto udn = description_element_text(device->body, "UDN");
  if (!udn) return fail("balise <UDN> absente");
  auto scpd = description_element_text(device->body, "SCPDURL");
  if (!scpd) return fail("balise <SCPDURL> absente");
  // SCPDURL may be a relative path, so it is resolved against the URL the device document came
  // from.
  auto service_url = camera_net::resolve_url(location, *scpd);
  if (!service_url) return fail("description URL: " + service_url.error());
  auto service = camera_net::http_get_text(*service_url, o);
  if (!service) return fail("description HTTP: " + service.error());
  return describe_from_documents(location, service->body, *friendly, *udn);
}

}  // namespace

void register_commands(cmd::Registry& r) {
  r.add("sony_scan", cmd::Mode::Async, &sony_scan);
  r.add("sony_describe", cmd::Mode::Async, &sony_describe);
}

}  // namespace zv::sony
