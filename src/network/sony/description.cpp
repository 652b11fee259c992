/*
 * Turns a camera's UPnP service description into the JSON summary the app shows, including how the
 * camera can be reached. Elements are found by scanning the text, not by an XML parser, so
 * entities stay as written. describe_from_documents pulls each element out, reads the version
 * numbers and words, and then settles on either an access mode or a blocker. A missing server
 * version or model name fails the call; other elements missing from the service text become null,
 * false or a fallback word.
 */
#include <arpa/inet.h>

#include <charconv>

#include "zelvio/core/ascii.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/network/camera_net/http.h"
#include "zelvio/network/sony/sony.h"

namespace zv::sony {

namespace {

constexpr const char* kTarget = "zelvio_lib::network::sony";

bool reads_word(const std::optional<std::string>& v, const char* word) {
  return v && eq_ignore_ascii_case(*v, word);
}

// An unsigned 32-bit decimal number, optionally after one "+".
std::optional<std::uint32_t> read_u32(std::string s) {
  // The whole trimmed text must be digits: "+3" gives 3, while "3.0", "++3", an empty string and
  // 4294967296 (one past the range) give nothing.
  s = std::string(trim_ascii(s));
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

ordered_json text_or_null(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

// Gives the trimmed text of the first element with this name: " uuid:1 " inside UDN tags yields
// "uuid:1". An empty element yields an empty string, whereas a missing, self-closed or unclosed
// one yields nothing, and callers rely on that difference.
std::optional<std::string> description_element_text(const std::string& text,
                                                    const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::size_t at = std::string::npos;
  for (std::size_t p = text.find(name); p != std::string::npos; p = text.find(name, p + 1)) {
    if (p == 0) continue;
    // Step back over blanks to the "<". A closing tag fails this test because "/" stands before
    // its name, and so does the name inside ordinary text.
    std::size_t b = p;
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b == 0 || text[b - 1] != '<') continue;
    const std::size_t end = p + name.size();
    if (end == text.size()) return std::nullopt;
    const auto next = static_cast<unsigned char>(text[end]);
    // A longer name goes on with a letter or digit (any non-ASCII character counts as one).
    if (std::isalnum(next) || next == '-' || next == '_' || next >= 0x80) continue;
    at = end;
    break;
  }
  if (at == std::string::npos) return std::nullopt;
  // Searching from the end of the name skips attributes. A "/" just before the ">" marks an
  // element without content.
  const auto gt = text.find('>', at);
  if (gt == std::string::npos || text[gt - 1] == '/') return std::nullopt;
  const std::string content = text.substr(gt + 1);
  const auto close = content.find("</" + name);
  if (close == std::string::npos) return std::nullopt;
  return std::string(trim_ascii(content.substr(0, close)));
}

// Only an unreadable major number is an error; an unreadable minor counts as 0. So "3.10.2" gives
// {3, 10}, and both "3" and "3.x" give {3, 0}.
Result<std::pair<std::uint32_t, std::uint32_t>> parse_server_version(const std::string& text) {
  const std::string t(trim_ascii(text));
  const auto dot = t.find('.');
  auto major = read_u32(t.substr(0, dot));
  if (!major) return fail("valeur de <X_ServerVersion> illisible: " + text);
  std::uint32_t minor = 0;
  if (dot != std::string::npos) {
    const auto dot2 = t.find('.', dot + 1);
    minor =
        read_u32(t.substr(dot + 1, dot2 == std::string::npos ? std::string::npos : dot2 - dot - 1))
            .value_or(0);
  }
  return std::make_pair(*major, minor);
}

// Judges by the number before the first dot: "2.00" is V2, "3.01" is V3, and "1.0" or plain words
// are Undetermined.
PtpClass classify_ptp_generation(const std::string& text) {
  const std::string t(trim_ascii(text));
  auto v = read_u32(t.substr(0, t.find('.')));
  if (!v || *v < 2) return PtpClass::Undetermined;
  return *v >= 3 ? PtpClass::V3 : PtpClass::V2;
}

Result<ordered_json> describe_from_documents(const std::string& location,
                                             const std::string& service,
                                             const std::string& friendly_name,
                                             const std::string& udn) {
  auto el = [&](const char* n) { return description_element_text(service, n); };
  const auto pairing_text = el("X_PTP_PairingNecessity");
  const auto contents = el("X_PTP_ContentsTransferSupport");
  const auto server = el("X_ServerVersion");
  const auto model = el("X_ModelName");
  const auto firmware = el("X_FirmwareVersion");
  const auto versions = el("X_PTP_Versions");
  const auto remote = el("X_PTP_RemoteControlSupport");
  const auto ssh = el("X_SSH_Support");
  if (!server) return fail("balise <X_ServerVersion> absente");
  ZV_TRY(const auto version, parse_server_version(*server));
  if (!model) return fail("balise <X_ModelName> absente");

  // An absent element and an unexpected word both end as "Unknown", which the access choice below
  // treats like "Necessary".
  const char* pairing = reads_word(pairing_text, "Necessary")     ? "Necessary"
                        : reads_word(pairing_text, "Unnecessary") ? "Unnecessary"
                                                                  : "Unknown";
  const bool ssh_required = reads_word(ssh, "enable");
  ZV_INFO(kTarget, "[sony description] {} ({}) serveur {} ptp {} ssh={} appairage={}", *model, udn,
          *server, versions ? "Some(\"" + *versions + "\")" : std::string("None"), ssh_required,
          pairing);

  PtpClass cls = versions ? classify_ptp_generation(*versions) : PtpClass::Undetermined;
  // The server version decides when the PTP versions are absent or unreadable. If it settles
  // nothing either, the generation below reads "PtpV3".
  if (cls == PtpClass::Undetermined) cls = classify_ptp_generation(*server);
  const char* generation = cls == PtpClass::V2 ? "PtpV2" : "PtpV3";

  // The camera's address must be an IP address as the URL writes its host (so an IPv6 host,
  // which keeps its brackets there, does not read).
  bool address_ok = false;
  if (auto url = camera_net::parse_absolute_url(location); url && !url->host.empty()) {
    in6_addr v6{};
    address_ok =
        camera_net::ipv4_host(url->host) || ::inet_pton(AF_INET6, url->host.c_str(), &v6) == 1;
  }
  // Exactly one of the two ends up set. The address is checked before the version, and a required
  // SSH outranks the pairing word: SSH enabled with "Unnecessary" gives "ssh".
  ordered_json access = nullptr, blocker = nullptr;
  if (!address_ok)
    blocker = "adresse du boîtier illisible dans LOCATION";
  else if (version.first < 3)
    blocker = "le boîtier annonce X_ServerVersion " + *server + " : PTP-IP exige 3.00 ou plus";
  else
    access = ssh_required ? "ssh" : std::string(pairing) == "Unnecessary" ? "direct" : "pairing";

  ordered_json j;
  j["friendlyName"] = friendly_name;
  j["udn"] = udn;
  j["modelName"] = *model;
  j["firmwareVersion"] = text_or_null(firmware);
  j["serverVersion"] = *server;
  j["ptpVersions"] = text_or_null(versions);
  // Depends on the version alone, so it can be true while the blocker reports an unreadable
  // address.
  j["supportsPtpIp"] = version.first >= 3;
  j["sshRequired"] = ssh_required;
  j["pairingNecessity"] = pairing;
  j["remoteControlSupport"] = reads_word(remote, "enable");
  j["contentsTransferSupport"] =
      contents ? ordered_json(reads_word(contents, "enable")) : ordered_json(nullptr);
  j["generation"] = generation;
  j["access"] = access;
  j["blocker"] = blocker;
  return j;
}

}  // namespace zv::sony
