/*
 * Sends HTTPS requests with libcurl and reads the server's answers. A client is built from a fixed
 * Config; when that holds a pin, send has OpenSSL call verify_leaf, which compares the presented
 * certificate with the pin in place of the usual chain check. The refusal text travels through a
 * Handshake on send's stack into the returned HttpError. Requests reuse one handle under a mutex,
 * and a request that finds it busy opens its own. The other functions compute fingerprints, decode
 * bodies to UTF-8 and turn an answer into JSON or a ServerAnswerError.
 */
#include "zelvio/receiver/client.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unicode/ucnv.h>
#include <unicode/utf8.h>

#include <mutex>
#include <optional>

#include "zelvio/core/base64.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/receiver/pairing_store.h"

namespace zv::receiver {

// What a client keeps for its whole life. An absent pin means send does not install verify_leaf;
// an absent total replaces the limit on the whole request with connect and stall limits.
struct HttpClient::Config {
  bool verify = false;
  std::optional<Attendu> pin;
  std::optional<std::chrono::milliseconds> total;
};

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::client";

// call_once lets several threads build clients at the same time while libcurl's global setup runs
// a single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Accepts exactly the form fingerprint_of_der produces: a SHA-256 digest is 32 bytes, hence 64
// lowercase hex digits.
bool is_hex64_lower(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// One request's view of the certificate check, so that its French refusal reaches the
// request's error.
struct Handshake {
  // Points into the client's Config, so it is valid for as long as send runs; null for a client
  // without a pin, where verify_leaf is not installed.
  const Attendu* attendu;
  std::string refusal;
};

// OpenSSL calls this during the handshake; 1 lets the handshake go on and 0 ends it. It runs
// inside C code, so its reason is left in refusal for send to pick up afterwards.
int verify_leaf(X509_STORE_CTX* store, void* arg) {
  auto* h = static_cast<Handshake*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows once
  // the fingerprint is taken.
  const int n = leaf ? i2d_X509(leaf, &der) : -1;
  if (n <= 0) {
    h->refusal = "certificat du serveur illisible";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  const std::string fp = fingerprint_of_der(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  bool ok = false;
  if (const auto* e = std::get_if<Empreinte>(h->attendu)) {
    ok = fp == e->fingerprint;
    if (!ok) {
      ZV_WARN(kLog, "[Receiver] empreinte présentée {} ≠ empreinte épinglée {}", fp.substr(0, 16),
              e->fingerprint.substr(0, 16));
      h->refusal = "l'empreinte du serveur ne correspond pas à celle vérifiée à l'appairage";
    }
  } else {
    ok = sync_proto::envoi_fingerprint_matches(std::get<sync_proto::EnvoiCode>(*h->attendu), fp);
    if (!ok) {
      ZV_WARN("zelvio_lib::envoi", "[Envoi] certificat {} refusé : il ne correspond pas au code",
              fp.substr(0, 16));
      h->refusal = "le certificat du serveur ne correspond pas au code d'envoi";
    }
  }
  // The store's error is set in both cases, so that the verify result OpenSSL reports agrees with
  // the return value.
  X509_STORE_CTX_set_error(store, ok ? X509_V_OK : X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

// libcurl calls this with each new SSL_CTX before the handshake; arg is the Handshake given as
// CURLOPT_SSL_CTX_DATA, passed on to verify_leaf.
CURLcode install_verifier(CURL*, void* ssl_ctx, void* arg) {
  // The pin replaces chain validation: no store, no host name, no dates.
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), verify_leaf, arg);
  return CURLE_OK;
}

struct BodySink {
  const HttpRequest* request;
  std::string* body;
  CURL* handle;
  bool status_given = false;
};

size_t on_body(char* data, size_t size, size_t n, void* arg) {
  auto* sink = static_cast<BodySink*>(arg);
  const std::string_view piece(data, size * n);
  // The status is announced once, ahead of the first body piece, so a caller that streams knows it
  // before on_data sees any bytes.
  if (!sink->status_given && sink->request->on_status) {
    sink->status_given = true;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    sink->request->on_status(status);
  }
  // With on_data the pieces go to the caller and resp.body stays empty. Returning 0 for a piece
  // that holds bytes makes libcurl stop with a write error, so a false from on_data ends the
  // request as an HttpError.
  if (sink->request->on_data) return sink->request->on_data(piece) ? piece.size() : 0;
  sink->body->append(piece);
  return piece.size();
}

struct Easy {
  CURL* h = curl_easy_init();
  ~Easy() { curl_easy_cleanup(h); }
};

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
};

}  // namespace

// The handle whose live connection the next request takes over.
struct HttpClient::Connection {
  // Held by send from its first steps until it returns, because a curl handle must not be used by
  // two threads at once.
  std::mutex busy;
  Easy easy;
};

HttpClient::HttpClient(std::shared_ptr<const Config> c)
    : c_(std::move(c)), conn_(std::make_shared<Connection>()) {}

// A fingerprint is written in full, but a code is replaced by an ellipsis so that its value does
// not end up in the text.
std::string debug_text(const Attendu& a) {
  if (const auto* e = std::get_if<Empreinte>(&a)) return "Empreinte(" + e->fingerprint + ")";
  return "Code(…)";
}

// Joins the message and its causes in order, each distinct text once: message "A" with causes "A",
// "B", "B" gives "A — B".
std::string describe_error_chain(const HttpError& e) {
  std::vector<std::string> parts{e.message};
  for (const auto& c : e.causes)
    if (std::find(parts.begin(), parts.end(), c) == parts.end()) parts.push_back(c);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " — ";
    out += p;
  }
  return out;
}

// An HttpError means that the transfer itself failed. A 404 or 500 comes back as an HttpResponse,
// and so does a redirect, since libcurl is not told to follow it; callers have to look at the
// status.
std::variant<HttpResponse, HttpError> HttpClient::send(const HttpRequest& req) const {
  global_init();
  // Tries the lock without waiting: a long transfer on the shared handle does not hold up a second
  // request, which pays for a new connection instead.
  std::unique_lock lock(conn_->busy, std::try_to_lock);
  std::optional<Easy> own;
  if (!lock.owns_lock())
    own.emplace();
  else if (conn_->easy.h)
    curl_easy_reset(conn_->easy.h);  // the options go, the connection stays
  CURL* const h = lock.owns_lock() ? conn_->easy.h : own->h;
  Headers headers;
  if (!h) return HttpError{"client HTTP indisponible", {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse resp;
  BodySink sink{&req, &resp.body, h};
  Handshake hs{c_->pin ? &*c_->pin : nullptr, {}};

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which matters when several threads send.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // No proxy from the environment: the practice server is reached directly or through the
  // loopback tunnel.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (c_->pin) {
    // Minimum and maximum are both TLS 1.3, so a server that offers only older versions fails the
    // handshake.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_3) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    // Offers HTTP/2 during the TLS handshake; a server that declines it is spoken to in HTTP/1.1.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);  // makes OpenSSL call the verifier
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);  // a resumed session skips it
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, install_verifier);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &hs);
    // The pin is the whole check: loading the system's authorities for every connection cost
    // about 28 ms of it and was never consulted.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // A total limit bounds the whole request. Without one, connecting may take 15 seconds, and the
  // transfer is dropped only after 60 seconds below 1 byte per second: a ten-minute download
  // passes as long as bytes keep coming.
  if (c_->total) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(c_->total->count()));
  } else {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  }
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (strcasecmp(k.c_str(), "content-type") == 0) has_type = true;
    headers.list = curl_slist_append(headers.list, (k + ": " + v).c_str());
  }
  if (req.body) {
    // A name with nothing after the colon removes a header. Otherwise libcurl would label the body
    // as a URL-encoded form.
    if (!has_type) headers.list = curl_slist_append(headers.list, "Content-Type:");
    // Removes the Expect header, so a large body is not held back until the server answers 100
    // Continue.
    headers.list = curl_slist_append(headers.list, "Expect:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    // libcurl keeps this pointer without copying, so req.body must stay unchanged until
    // curl_easy_perform returns. The size is given separately, which lets the body contain zero
    // bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
  }
  // NOBODY makes libcurl send HEAD and not wait for a body. POSTFIELDS has already switched the
  // handle to POST, so any other method, and a GET with a body, needs its verb set by name.
  if (req.method == "HEAD")
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  else if (req.method != "GET" || req.body)
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "GET" && !req.body) curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    HttpError err{curl_easy_strerror(rc), {}};
    // errbuf starts empty and libcurl does not fill it for every failure, hence the test. The
    // refusal goes last, so describe_error_chain ends with the most specific reason.
    if (errbuf[0]) err.causes.emplace_back(errbuf);
    if (!hs.refusal.empty()) err.causes.push_back(hs.refusal);
    return err;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  long version = 0;
  if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
      version == CURL_HTTP_VERSION_2_0)
    resp.http_major = 2;
  char* type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
    resp.content_type = type;
  return resp;
}

Result<HttpClient> inspection_http_client() {
  // Must come before the client is constructed, since its Connection calls curl_easy_init straight
  // away.
  global_init();
  auto c = std::make_shared<HttpClient::Config>();
  c->total = std::chrono::milliseconds(20000);
  return HttpClient(std::move(c));
}

Result<HttpClient> receiver_http_client(std::string_view fingerprint,
                                        std::optional<std::chrono::milliseconds> timeout) {
  // verify_leaf compares with plain equality against lowercase hex, so spaces around the
  // fingerprint and capital letters are removed here. What is then not 64 hex digits is refused
  // before any connection is made.
  const std::string fp = ascii_lower_text(trim_unicode(fingerprint));
  if (!is_hex64_lower(fp)) return fail("Empreinte du serveur invalide — appairage à refaire.");
  return build_pinned_http_client(Empreinte{fp}, timeout);
}

Result<HttpClient> build_pinned_http_client(Attendu attendu,
                                            std::optional<std::chrono::milliseconds> timeout) {
  global_init();
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // A libcurl built without TLS is reported here, when the client is made, not at its first
  // request.
  if (!v || !(v->features & CURL_VERSION_SSL))
    return fail("configuration TLS : bibliothèque HTTP sans TLS");
  auto c = std::make_shared<HttpClient::Config>();
  c->verify = true;
  c->pin = std::move(attendu);
  c->total = timeout;
  return HttpClient(std::move(c));
}

std::string fingerprint_of_der(std::string_view der) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(der.data(), der.size(), d, &len, EVP_sha256(), nullptr);
  return sync_proto::lower_hex(std::string_view(reinterpret_cast<char*>(d), len));
}

// Drops the BEGIN and END lines and line ends, decodes the Base64 between them and hashes the
// bytes. The result has the same form as what verify_leaf computes from the presented certificate,
// so the two can be compared.
Result<std::string> fingerprint_from_pem(std::string_view pem) {
  std::string joined;
  std::size_t start = 0;
  while (start <= pem.size()) {
    auto end = pem.find('\n', start);
    std::string_view line = pem.substr(start, end == pem.npos ? pem.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("-----")) joined.append(line);
    if (end == pem.npos) break;
    start = end + 1;
  }
  const std::string b64 = trim_unicode(joined);
  auto der = base64_decode(b64);
  if (!der) return fail("certificat illisible : Base64 invalide");
  return fingerprint_of_der(
      std::string_view(reinterpret_cast<const char*>(der->data()), der->size()));
}

// For display only: "ab12cd34" becomes "AB12 CD34". With its inner spaces this form does not pass
// receiver_http_client.
std::string human_fingerprint(std::string_view fingerprint) {
  std::string out;
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    if (i && i % 4 == 0) out += ' ';
    char c = fingerprint[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string ServerAnswerError::text() const {
  if (!status) return message;
  return message + " (HTTP " + std::to_string(*status) + ")";
}

std::string decoded_body(const HttpResponse& r) {
  std::string charset = "UTF-8";
  if (auto at = r.content_type.find("charset="); at != std::string::npos) {
    // Skips the 8 characters of "charset=", then cuts at the next semicolon and takes off quotes:
    // charset="iso-8859-1"; x=1 gives iso-8859-1.
    charset = r.content_type.substr(at + 8);
    if (auto semi = charset.find(';'); semi != std::string::npos) charset.resize(semi);
    if (!charset.empty() && charset.front() == '"')
      charset = charset.substr(1, charset.find('"', 1) - 1);
  }
  // Room for the widest growth from a single-byte charset: one byte can become three in UTF-8, as
  // the euro sign of windows-1252 does.
  std::string out(r.body.size() * 3 + 4, '\0');
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                           r.body.data(), static_cast<int32_t>(r.body.size()), &st);
  if (U_FAILURE(st)) {
    // An unknown charset reads as UTF-8.
    st = U_ZERO_ERROR;
    n = ucnv_convert("UTF-8", "UTF-8", out.data(), static_cast<int32_t>(out.size()), r.body.data(),
                     static_cast<int32_t>(r.body.size()), &st);
    // When the second conversion fails too, the bytes are handed back as received.
    if (U_FAILURE(st)) return r.body;
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Counts code points, not bytes, so the cut does not fall inside a character: two characters of
// "déjà" are "dé", three bytes.
static std::string first_chars(const std::string& s, std::size_t count) {
  std::size_t i = 0, seen = 0;
  const auto n = static_cast<int32_t>(s.size());
  int32_t at = 0;
  while (at < n && seen < count) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, n, c);
    ++seen;
    i = static_cast<std::size_t>(at);
  }
  return s.substr(0, i);
}

// A 2xx answer must be valid JSON, and its parse error goes into the message. For any other status
// the server's own "error" string is preferred, and the status is kept for
// ServerAnswerError::text.
std::variant<json, ServerAnswerError> read_server_json_value(const HttpResponse& r) {
  const auto status = static_cast<std::uint16_t>(r.status);
  const std::string text = decoded_body(r);
  if (r.status >= 200 && r.status <= 299) {
    auto j = parse_json_strict(text);
    if (!j) return ServerAnswerError{"réponse inattendue du serveur : " + j.error(), status};
    return std::move(*j);
  }
  if (auto j = parse_json(text); j && j->is_object()) {
    auto it = j->find("error");
    if (it != j->end() && it->is_string()) return ServerAnswerError{it->get<std::string>(), status};
  }
  // No usable "error" string, for instance an HTML page from a proxy: the start of the body, at
  // most 200 characters, serves as the message.
  return ServerAnswerError{first_chars(text, 200), status};
}

}  // namespace zv::receiver
