/*
 * Fetches a text document over HTTP and takes URLs apart with libcurl's own parser. A transfer
 * gathers raw bytes in a capped buffer, then the charset from the response header decides how they
 * become UTF-8, through iconv or the lossy UTF-8 reader shared with the SSDP code. The URL
 * functions each work on a parser handle of their own, and the host functions turn a host into
 * canonical address text. No state is kept between calls.
 */
#include "zelvio/network/camera_net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>

#include "zelvio/core/text.h"
#include "zelvio/network/camera_net/ssdp.h"

namespace zv::camera_net {

namespace {

struct Body {
  std::string bytes;
  std::size_t max;
  bool too_large = false;
};

size_t on_data(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = size * n;
  // The cap is tested before appending, so the buffer never exceeds max; a body of exactly max
  // bytes still passes.
  if (b->bytes.size() + len > b->max) {
    b->too_large = true;
    return 0;  // ends the transfer
  }
  b->bytes.append(p, len);
  return len;
}

std::string charset_of(const char* content_type) {
  if (!content_type) return "utf-8";
  std::string ct = ascii_lower_text(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return "utf-8";
  std::string cs = ct.substr(at + 8);
  // Cuts at the next parameter or blank, then drops quotes: text/xml; charset="ISO-8859-1" gives
  // iso-8859-1. An empty name falls back to UTF-8 below.
  cs = cs.substr(0, cs.find_first_of("; \t"));
  cs.erase(std::remove(cs.begin(), cs.end(), '"'), cs.end());
  return cs.empty() ? "utf-8" : cs;
}

// Owns the parser handle, so each early return in the functions below still frees it.
struct Url {
  CURLU* u = curl_url();
  ~Url() { curl_url_cleanup(u); }
};

// An absent part comes back as an empty string, not as an error. The text is allocated by libcurl,
// so it is copied and then released with curl_free.
std::string part(CURLU* u, CURLUPart p) {
  char* out = nullptr;
  if (curl_url_get(u, p, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

}  // namespace

std::string decode_charset(const std::string& bytes, const std::string& charset) {
  const std::string cs = ascii_lower_text(charset);
  if (cs == "utf-8" || cs == "utf8") return utf8_lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == iconv_t(-1)) return utf8_lossy(bytes);
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char buf[4096];
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, size_t(o - buf));
    if (r == size_t(-1)) {
      // A full output buffer is no decoding error: iconv has already moved in and in_left past
      // what it converted, so the loop goes on with an empty buffer.
      if (errno == E2BIG) continue;
      // An undecodable or cut sequence: one replacement character, then the next byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      // Puts the converter back in its initial shift state, so that a bad sequence in a stateful
      // charset does not affect the bytes after it.
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

Result<HttpText> http_get_text(const std::string& url, const HttpGetOptions& o, bool* unreadable) {
  if (unreadable) *unreadable = false;
  CURL* c = curl_easy_init();
  if (!c) return fail("client HTTP indisponible");
  Body body{{}, o.max_body};
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.timeout.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  if (o.fail_on_error_status) curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  if (o.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // The Content-Type string belongs to the handle, so the charset has to be copied out before the
  // cleanup.
  const std::string charset = charset_of(ct);
  curl_easy_cleanup(c);
  if (body.too_large && unreadable) *unreadable = true;
  // Tested before rc, because stopping in on_data also makes libcurl report a write error, which
  // would hide the real cause.
  if (body.too_large)
    return fail("réponse trop volumineuse (plus de " + std::to_string(o.max_body) + " octets)");
  if (rc != CURLE_OK) return fail(*err ? std::string(err) : std::string(curl_easy_strerror(rc)));
  return HttpText{status, decode_charset(body.bytes, charset)};
}

Result<UrlParts> parse_absolute_url(const std::string& text) {
  Url url;
  // The flag admits schemes that libcurl cannot transfer; without it such a URL would fail to
  // parse here.
  CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  UrlParts p;
  p.scheme = ascii_lower_text(part(url.u, CURLUPART_SCHEME));
  p.host = part(url.u, CURLUPART_HOST);
  std::string port = part(url.u, CURLUPART_PORT);
  // The parser has already accepted the port as a number, so stoul has digits to read. No default
  // is filled in: a URL without a port leaves the field unset.
  if (!port.empty()) p.port = unsigned(std::stoul(port));
  return p;
}

Result<std::string> resolve_url(const std::string& base, const std::string& reference) {
  Url url;
  CURLUcode rc = curl_url_set(url.u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Setting a URL on a handle that already holds one resolves it against the first: base path
  // /a/b.xml with reference c.xml gives /a/c.xml. The base must therefore go in first.
  if (rc == CURLUE_OK)
    rc = curl_url_set(url.u, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string out = part(url.u, CURLUPART_URL);
  if (out.empty()) return fail("URL vide");
  return out;
}

std::optional<std::string> ipv4_host(const std::string& host) {
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) != 1) return std::nullopt;
  char t[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, t, sizeof t);
  return std::string(t);
}

std::optional<std::string> ip_host(const std::string& host) {
  if (auto v4 = ipv4_host(host)) return v4;
  // IPv6 is accepted only in its bracketed URL form. The size test comes first because front and
  // back need a non-empty string.
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  in6_addr a{};
  const std::string inner = host.substr(1, host.size() - 2);
  if (::inet_pton(AF_INET6, inner.c_str(), &a) != 1) return std::nullopt;
  char t[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &a, t, sizeof t);
  return std::string(t);
}

}  // namespace zv::camera_net
