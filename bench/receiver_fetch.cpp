// GETs a practice-server URL with the pinned client, directly or through a relay tunnel, and
// prints the time of each request as JSON; timed by bench/receiver_transfer.py beside curl.
// With --hold it only opens the tunnel, prints its local address and waits for the end of its
// input, so that another client can be timed through the same tunnel.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/receiver/client.h"
#include "zelvio/tunnel/tunnel.h"

int main(int argc, char** argv) {
  std::string fingerprint, url, relay;
  int repeat = 1;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--hold") {
      hold = true;
      continue;
    }
    if (i + 1 >= argc) break;
    const std::string v = argv[++i];
    if (k == "--fingerprint")
      fingerprint = v;
    else if (k == "--url")
      url = v;
    else if (k == "--relay-url")
      relay = v;
    else if (k == "--repeat")
      repeat = std::stoi(v);
  }
  std::optional<zv::tunnel::TunnelHandle> tunnel;
  if (!relay.empty()) {
    zv::tunnel::TunnelParams params;
    params.relay_url = relay;
    params.receiver_id = "recv-bench";
    params.token = "bench";
    params.device_id = "BENCH-DEVICE";
    auto h = zv::tunnel::start_tunnel(std::move(params));
    if (!h) {
      std::fprintf(stderr, "tunnel: %s\n", h.error().c_str());
      return 1;
    }
    if (hold) {
      std::printf("%s\n", h->local_addr_text().c_str());
      std::fflush(stdout);
      std::string rest;
      while (std::getline(std::cin, rest)) {
      }
      return 0;
    }
    // The same path on the tunnel's local end.
    const auto path = url.find('/', url.find("://") + 3);
    url = "https://" + h->local_addr_text() + (path == std::string::npos ? "/" : url.substr(path));
    tunnel.emplace(std::move(*h));
  }
  auto client = zv::receiver::receiver_http_client(fingerprint, std::nullopt);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    return 1;
  }
  std::vector<double> seconds;
  std::size_t bytes = 0;
  for (int i = 0; i < repeat; ++i) {
    auto req = zv::receiver::http_get(url);
    std::size_t got = 0;
    long status = 0;
    req.on_status = [&](long s) { status = s; };
    req.on_data = [&](std::string_view piece) {
      got += piece.size();
      return true;
    };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = client->send(req);
    const auto t1 = std::chrono::steady_clock::now();
    if (auto* e = std::get_if<zv::receiver::HttpError>(&r)) {
      std::fprintf(stderr, "%s\n", zv::receiver::describe_error_chain(*e).c_str());
      return 1;
    }
    if (status == 0) status = std::get<zv::receiver::HttpResponse>(r).status;
    if (status != 200) {
      std::fprintf(stderr, "HTTP %ld\n", status);
      return 1;
    }
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    bytes = got;
  }
  std::printf("{\"bytes\":%zu,\"seconds\":[", bytes);
  for (std::size_t i = 0; i < seconds.size(); ++i) std::printf("%s%.6f", i ? "," : "", seconds[i]);
  std::printf("]}\n");
  return 0;
}
