/*
 * Searches for cameras over SSDP from each usable IPv4 interface in parallel, then fetches the
 * announced descriptions one after another and turns each into a JSON record. ccapi_discover
 * drives the sequence: every search runs as a blocking task that returns its own list, so the
 * tasks share no state and the merging happens in the calling thread. The two text scanners and
 * parse_ccapi_description depend on their arguments alone. An interface or description that fails
 * is passed over, so one bad answer does not cost the others; with nothing found the result is an
 * empty array.
 */
#include "zelvio/network/ccapi_discovery/discovery.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <vector>

#include "zelvio/cmd/command.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/identity/interfaces.h"
#include "zelvio/network/camera_net/http.h"
#include "zelvio/network/camera_net/ssdp.h"

namespace zv::ccapi_discovery {

namespace {

constexpr const char* kTarget = "zelvio_lib::network::ccapi";
constexpr const char* kServiceTarget =
    "urn:schemas-canon-com:service:ICPO-CameraControlAPIService:1";
constexpr const char* kDeviceTarget = "urn:schemas-canon-com:device:ICPO-CameraControlAPIService:1";
// Descriptions fetched per call at most: each costs a request of up to 4 s.
constexpr std::size_t kMaxCandidates = 32;

struct Usable {
  std::string name;
  std::string address;
};

// A failed interface listing gives the same empty vector as a machine without a usable address, so
// the caller cannot tell the two apart.
std::vector<Usable> usable_ccapi_interfaces() {
  std::vector<Usable> out;
  auto list = identity::interface_addresses();
  if (!list) return out;
  for (const auto& a : *list) {
    // The address is a number with its first octet on top, so a shift by 24 leaves that octet and
    // a shift by 16 the first two. Loopback (127.x.x.x) and link-local addresses (169.254.x.x,
    // 0xA9FE) are dropped.
    if (!a.is_ipv4 || (a.address >> 24) == 127 || (a.address >> 16) == 0xA9FE) continue;
    if (identity::is_virtual_interface(a.name)) continue;
    out.push_back({a.name, identity::ipv4_text(a.address)});
  }
  return out;
}

struct Heard {
  std::string url;
  std::string sender;
};

// One interface's search: both requests, then every answer naming the service until the time
// is over.
Result<std::vector<Heard>> ccapi_ssdp_search(const Usable& itf, std::chrono::milliseconds t) {
  ZV_TRY(auto socket, camera_net::SsdpSocket::open(itf.address, true));
  const auto group = camera_net::ssdp_group();
  ZV_TRY_VOID(socket->send(camera_net::msearch_request(kServiceTarget, 1), group));
  ZV_TRY_VOID(socket->send(camera_net::msearch_request(kDeviceTarget, 1), group));
  // The clock starts after both requests are sent, so a slow send does not shorten the listening
  // time.
  const auto deadline = std::chrono::steady_clock::now() + t;
  std::vector<Heard> urls;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The cast cuts fractions of a millisecond, so 0.4 ms left would become a wait of 0. The floor
    // of 10 ms avoids that, and the search may overrun its deadline by about as much.
    auto wait = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                         std::chrono::milliseconds(10));
    auto d = socket->receive(wait);
    if (!d) {
      // An error whose text names a refusal or a reset does not end the search: listening goes on,
      // and the deadline test at the top of the loop still bounds it. Any other error becomes the
      // result of this interface, and the answers gathered so far are dropped with it.
      if (d.error().find("refused") != std::string::npos ||
          d.error().find("reset") != std::string::npos)
        continue;
      return std::move(d).take_error();
    }
    if (!*d) break;
    const auto& text = (*d)->text;
    // An answer may name the service in either header, so both are joined and tested together; a
    // missing one counts as empty text. Lowering the case here is what lets the lower-case needle
    // below match.
    const std::string names = ascii_lower_text(ssdp_header_value(text, "ST").value_or("") + " " +
                                               ssdp_header_value(text, "USN").value_or(""));
    if (names.find("icpo-cameracontrolapiservice") == std::string::npos) continue;
    auto location = ssdp_header_value(text, "LOCATION");
    if (location && location->rfind("http://", 0) == 0)
      urls.push_back({*location, (*d)->sender_address});
  }
  return urls;
}

Result<ordered_json> ccapi_discover(cmd::Ctx& c) {
  const auto requested = c.opt<std::uint64_t>("timeoutMs");
  // The caller's timeout is forced into 500 to 10000 ms: 100 becomes 500, 60000 becomes 10000, and
  // no value at all means 2500.
  const auto t = std::chrono::milliseconds(
      requested ? std::clamp<std::uint64_t>(*requested, 500, 10000) : 2500);
  const auto itfs = usable_ccapi_interfaces();
  if (itfs.empty()) {
    ZV_WARN(kTarget, "[CCAPI] recherche SSDP : aucune carte réseau utilisable");
    return ordered_json::array();
  }
  const auto start = std::chrono::steady_clock::now();
  // Two results are nested: the outer one tells whether the task ran, the inner one whether the
  // search worked. Only an inner failure is logged below.
  std::vector<std::future<Result<Result<std::vector<Heard>>>>> searches;
  // The interface and the time are captured by value, so a task does not depend on this function's
  // locals.
  for (const auto& itf : itfs)
    searches.push_back(
        c.app().runtime().spawn_blocking([itf, t] { return ccapi_ssdp_search(itf, t); }));
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> candidates;  // url, interface
  // Results are taken in interface order, not in order of completion, so searches[i] belongs to
  // itfs[i] and a URL heard twice is credited to the earlier interface.
  for (std::size_t i = 0; i < searches.size(); ++i) {
    auto joined = searches[i].get();
    if (!joined) continue;
    auto& r = *joined;
    if (!r) {
      ZV_WARN(kTarget, "[CCAPI] recherche SSDP via {} ({}) impossible : {}", itfs[i].name,
              itfs[i].address, r.error());
      continue;
    }
    ZV_INFO(kTarget, "[CCAPI] recherche SSDP via {} ({}) : {} réponse(s) Canon", itfs[i].name,
            itfs[i].address, r->size());
    for (const auto& h : *r) {
      // A description is fetched only from the camera that announced it.
      auto url = camera_net::parse_absolute_url(h.url);
      // A host that is not an IPv4 address has no value here, which compares unequal to the
      // sender, so such an answer is skipped too.
      if (!url || camera_net::ipv4_host(url->host) != h.sender) {
        ZV_WARN(kTarget, "[CCAPI] fiche UPnP {} ignorée : annoncée par {}", h.url, h.sender);
        continue;
      }
      // The size test comes first, so once the list is full no further URL is added to either
      // container.
      if (candidates.size() < kMaxCandidates && seen.insert(h.url).second)
        candidates.push_back({h.url, itfs[i].name});
    }
  }
  camera_net::HttpGetOptions o;
  o.timeout = std::chrono::milliseconds(4000);
  o.fail_on_error_status = false;
  o.no_proxy = true;
  std::vector<ordered_json> kept;
  // The fetches run in sequence, so their timeouts add up: three silent candidates cost about 12 s
  // on top of the search.
  for (const auto& [url, name] : candidates) {
    bool unreadable = false;
    auto body = camera_net::http_get_text(url, o, &unreadable);
    if (!body) {
      if (unreadable)
        ZV_WARN(kTarget, "[CCAPI] fiche UPnP {} illisible : {}", url, body.error());
      else
        ZV_WARN(kTarget, "[CCAPI] fiche UPnP {} injoignable : {}", url, body.error());
      continue;
    }
    auto cam = parse_ccapi_description(body->body, name);
    if (!cam) {
      ZV_WARN(kTarget, "[CCAPI] fiche UPnP {} sans adresse CCAPI", url);
      continue;
    }
    // Different description URLs can lead to one access URL; the first record wins.
    // parse_ccapi_description has already cut trailing slashes, so "/ccapi" and "/ccapi/" compare
    // equal.
    if (std::any_of(kept.begin(), kept.end(),
                    [&](const ordered_json& k) { return k["accessUrl"] == (*cam)["accessUrl"]; }))
      continue;
    // Only for the log line: the record itself keeps null for a missing model or serial.
    auto text = [&](const char* k, const char* absent) {
      return (*cam)[k].is_null() ? std::string(absent) : (*cam)[k].get<std::string>();
    };
    ZV_INFO(kTarget, "[CCAPI] boîtier trouvé : {} à {}:{} (série {}, via {})",
            text("model", "modèle inconnu"), (*cam)["ip"].get<std::string>(),
            (*cam)["port"].get<unsigned>(), text("serial", "inconnue"), name);
    kept.push_back(std::move(*cam));
  }
  ZV_INFO(kTarget, "[CCAPI] recherche SSDP terminée en {} ms : {} boîtier(s)",
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)
              .count(),
          kept.size());
  ordered_json out = ordered_json::array();
  for (auto& k : kept) out.push_back(std::move(k));
  return out;
}

}  // namespace

std::optional<std::string> xml_element_text(const std::string& doc, const std::string& name) {
  std::size_t pos = 0;
  for (;;) {
    const auto lt = doc.find('<', pos);
    if (lt == std::string::npos) return std::nullopt;
    const auto gt = doc.find('>', lt + 1);
    if (gt == std::string::npos) return std::nullopt;
    const std::string tag = doc.substr(lt + 1, gt - lt - 1);
    // The name is cut at the first white space before the prefix is looked for; otherwise a colon
    // inside an attribute, as in a namespace URN, would be taken for the prefix separator.
    const std::string tag_name = tag.substr(0, tag.find_first_of(" \t\r\n"));
    const auto colon = tag_name.rfind(':');
    const std::string local = colon == std::string::npos ? tag_name : tag_name.substr(colon + 1);
    // A self-closing match such as <UDN /> is passed over and the scan goes on, while a match with
    // blank text ends the search with nothing.
    if (local == name && (tag.empty() || tag.back() != '/')) {
      const auto next = doc.find('<', gt + 1);
      if (next == std::string::npos) return std::nullopt;
      // The text is returned as written in the document, trimmed but with entities left undecoded.
      std::string text(trim_ascii(doc.substr(gt + 1, next - gt - 1)));
      if (text.empty()) return std::nullopt;
      return text;
    }
    pos = gt + 1;
  }
}

std::optional<std::string> ssdp_header_value(const std::string& text, const std::string& name) {
  const std::string want = ascii_lower_text(name);
  std::size_t i = 0;
  while (i <= text.size()) {
    auto j = text.find('\n', i);
    std::string line = text.substr(i, j == std::string::npos ? std::string::npos : j - i);
    if (!line.empty() && line.back() == '\r' && j != std::string::npos) line.pop_back();
    // Splitting at the first colon keeps a URL value whole, including its own colons. A line
    // without a colon, such as the status line, is skipped.
    if (auto colon = line.find(':');
        colon != std::string::npos && ascii_lower_text(trim_ascii(line.substr(0, colon))) == want)
      return std::string(trim_ascii(line.substr(colon + 1)));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return std::nullopt;
}

std::optional<ordered_json> parse_ccapi_description(const std::string& text,
                                                    const std::string& interface_name) {
  auto u = xml_element_text(text, "X_accessURL");
  if (!u) return std::nullopt;
  auto url = camera_net::parse_absolute_url(*u);
  if (!url) return std::nullopt;
  auto ip = camera_net::ipv4_host(url->host);
  // A description whose access URL holds a host name instead of an IPv4 address is refused, as
  // "ip" must be filled.
  if (!ip) return std::nullopt;
  // An explicit port wins, otherwise the scheme decides: https without a port gives 443. An
  // unknown scheme without a port yields no camera.
  unsigned port = 0;
  if (url->port)
    port = *url->port;
  else if (url->scheme == "http" || url->scheme == "ws")
    port = 80;
  else if (url->scheme == "https" || url->scheme == "wss")
    port = 443;
  else if (url->scheme == "ftp")
    port = 21;
  else
    return std::nullopt;
  std::string access = *u;
  while (!access.empty() && access.back() == '/') access.pop_back();
  // Optional elements become null and do not fail the parse, so each key is present in every
  // record.
  auto opt = [&](const char* n) {
    auto v = xml_element_text(text, n);
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json j;
  j["ip"] = *ip;
  j["port"] = port;
  j["accessUrl"] = access;
  j["serial"] = opt("serialNumber");
  j["udn"] = opt("UDN");
  j["model"] = opt("modelName");
  j["nickname"] = opt("X_deviceNickname");
  j["interface"] = interface_name;
  return j;
}

void register_discovery_commands(cmd::Registry& r) {
  r.add("ccapi_discover", cmd::Mode::Async, &ccapi_discover);
}

}  // namespace zv::ccapi_discovery
