// The browse of "_ptp._tcp.local." as the camera code sees it: resolved services as records.
#pragma once

#include <memory>

#include "channel.h"
#include "zelvio/core/result.h"
#include "zelvio/network/mdns/mdns.h"

namespace zv::nikon {

struct ResolvedPtpService {
  std::string name;
  std::string fullname;
  std::vector<tcp::endpoint> addrs;  // IPv4 first, then by address bytes, then port
};
ResolvedPtpService resolved_to_ptp_service(const mdns::ResolvedService& r);

using BrowseWait = mdns::Browser::Wait;
class PtpBrowse {
 public:
  explicit PtpBrowse(std::unique_ptr<mdns::Browser> b) : b_(std::move(b)) {}
  BrowseWait next(std::chrono::milliseconds timeout, ResolvedPtpService& out);
  mdns::Browser& browser() { return *b_; }

 private:
  std::unique_ptr<mdns::Browser> b_;
};

// Fails with "mDNS daemon: {}".
Result<std::unique_ptr<PtpBrowse>> start_ptp_browse();
Status stop_ptp_browse(PtpBrowse& b);

}  // namespace zv::nikon
