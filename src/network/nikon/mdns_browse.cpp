/*
 * Turns mDNS results for the PTP service type into records with a short name and sorted endpoints,
 * and wraps the browser's start, wait and shutdown.
 */
#include "mdns_browse.h"

namespace zv::nikon {

namespace {
constexpr const char* kServiceType = "_ptp._tcp.local.";
}

ResolvedPtpService resolved_to_ptp_service(const mdns::ResolvedService& r) {
  ResolvedPtpService s;
  s.fullname = r.fullname;
  const std::string suffix = std::string(".") + kServiceType;
  s.name = r.fullname;
  // "Cam._ptp._tcp.local." becomes "Cam"; a name without the suffix stays whole. The size test
  // comes first because the unsigned subtraction would wrap on a shorter name.
  if (s.name.size() >= suffix.size() &&
      s.name.compare(s.name.size() - suffix.size(), suffix.size(), suffix) == 0)
    s.name.resize(s.name.size() - suffix.size());
  for (const auto& a : r.addrs) s.addrs.emplace_back(a, r.port);
  std::sort(s.addrs.begin(), s.addrs.end(), [](const tcp::endpoint& x, const tcp::endpoint& y) {
    if (x.address().is_v4() != y.address().is_v4()) return x.address().is_v4();
    if (x.address() != y.address()) return x.address() < y.address();
    return x.port() < y.port();
  });
  return s;
}

BrowseWait PtpBrowse::next(std::chrono::milliseconds timeout, ResolvedPtpService& out) {
  mdns::ResolvedService r;
  auto w = b_->next(timeout, r);
  // Written only on Resolved; after any other outcome the caller's record keeps its old content.
  if (w == BrowseWait::Resolved) out = resolved_to_ptp_service(r);
  return w;
}

Result<std::unique_ptr<PtpBrowse>> start_ptp_browse() {
  auto b = mdns::Browser::start(kServiceType);
  if (!b) return fail("mDNS daemon: " + b.error());
  return std::make_unique<PtpBrowse>(std::move(b).value());
}

Status stop_ptp_browse(PtpBrowse& b) {
  auto r = b.browser().shutdown();
  if (!r) return fail("mDNS daemon: " + r.error());
  return {};
}

}  // namespace zv::nikon
