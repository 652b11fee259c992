// What a local program sends to the loopback practice bridge: requests (several on one
// connection) read with the bridge's parser limits and answered by its routes. The token is
// one the input cannot know, as for any program but the bridge's own: every reading of a query
// or body runs, no route acts on the catalogue.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_app.h"
#include "zelvio/practice/vdds_bridge/bridge.h"

namespace http = boost::beast::http;

namespace {
std::string run_token() {
  std::random_device rd;
  std::string t;
  for (int i = 0; i < 64; ++i) t += "0123456789abcdef"[rd() % 16];
  return t;
}
const std::string g_token = run_token();
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zv::host::App app = zv::fuzz::bare_app();
  auto rest = boost::asio::buffer(data, size);
  for (int n = 0; n < 16 && rest.size() > 0; ++n) {
    http::request_parser<http::string_body> parser;  // the bridge's own limits
    boost::beast::error_code ec;
    while (rest.size() > 0 && !parser.is_done()) {
      const std::size_t used = parser.put(rest, ec);
      rest += used;
      if (ec && ec != http::error::need_more) return 0;
      if (used == 0) break;
    }
    if (!parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return 0;
    }
    (void)zv::vdds_bridge::answer_bridge_request(app, g_token, parser.get());
  }
  return 0;
}
