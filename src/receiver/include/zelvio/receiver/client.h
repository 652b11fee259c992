// HTTPS clients for the practice server. Its certificate is its own, signed by no public
// authority, so chains are never validated: the pinned clients accept exactly one
// certificate, recognised by the SHA-256 of its DER bytes (dates and names play no part),
// over TLS 1.3 only, offering h2 then http/1.1. The inspection client, used before pairing,
// accepts any certificate.
//
// Clients are immutable and may be used from any thread; send() blocks its caller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/sync_proto/codes.h"

namespace zv::receiver {

// What a pinned client's server certificate must match.
struct Empreinte {
  std::string fingerprint;  // 64 lower-case hex digits
};
using Attendu = std::variant<Empreinte, sync_proto::EnvoiCode>;
// "Empreinte(<fp>)" or "Code(…)": a code never reaches a log.
std::string debug_text(const Attendu& a);

// A failed request: the client library's text and its causes, innermost last (the
// certificate check's French text among them when it refused the server).
struct HttpError {
  std::string message;
  std::vector<std::string> causes;
};
// The error's text and each distinct cause, joined by " — ".
std::string describe_error_chain(const HttpError& e);

struct HttpResponse {
  long status = 0;
  std::string content_type;
  std::string body;    // raw bytes
  int http_major = 1;  // 2 when h2 was negotiated
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // Downloads too large to keep in memory go here instead of `body` of the response; false
  // stops the transfer.
  std::function<bool(std::string_view)> on_data;
  // Called with the answer's status before on_data receives its first piece.
  std::function<void(long status)> on_status;
};

inline HttpRequest http_get(std::string url,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

// Requests that do not overlap go through one connection of the client (and of its copies),
// made and checked once; a request sent while another is under way opens its own.
class HttpClient {
 public:
  struct Config;
  explicit HttpClient(std::shared_ptr<const Config> c);
  std::variant<HttpResponse, HttpError> send(const HttpRequest& request) const;

 private:
  struct Connection;
  std::shared_ptr<const Config> c_;
  std::shared_ptr<Connection> conn_;
};

// Accepts any certificate and host name; 20 s per request.
Result<HttpClient> inspection_http_client();
// Pinned to a stored fingerprint (trimmed, either case). Refuses a malformed one with
// "Empreinte du serveur invalide — appairage à refaire.". With a time-out, it bounds each
// whole request; without, 15 s to connect and 60 s without data.
Result<HttpClient> receiver_http_client(std::string_view fingerprint,
                                        std::optional<std::chrono::milliseconds> timeout);
Result<HttpClient> build_pinned_http_client(Attendu attendu,
                                            std::optional<std::chrono::milliseconds> timeout);

// SHA-256 of the certificate's DER bytes, 64 lower-case hex digits; "certificat illisible : …".
Result<std::string> fingerprint_from_pem(std::string_view pem);
std::string fingerprint_of_der(std::string_view der);
// Upper case in groups of 4 separated by spaces; the text is not validated.
std::string human_fingerprint(std::string_view fingerprint);

// A practice-server answer that is not the expected record.
struct ServerAnswerError {
  std::string message;
  std::optional<std::uint16_t> status;
  // "message (HTTP status)", or the message alone.
  std::string text() const;
};

// The body as text, decoded by the Content-Type's charset (UTF-8 by default, invalid
// sequences replaced).
std::string decoded_body(const HttpResponse& r);

// 2xx: the body as the record T (T::from_json on strictly parsed JSON); any other status:
// the body's "error" text, else its first 200 characters.
template <class T>
std::variant<T, ServerAnswerError> read_server_json(const HttpResponse& r);

std::variant<json, ServerAnswerError> read_server_json_value(const HttpResponse& r);

template <class T>
std::variant<T, ServerAnswerError> read_server_json(const HttpResponse& r) {
  auto v = read_server_json_value(r);
  if (auto* e = std::get_if<ServerAnswerError>(&v)) return std::move(*e);
  auto rec = T::from_json(std::get<json>(v));
  if (!rec)
    return ServerAnswerError{"réponse inattendue du serveur : " + rec.error(),
                             static_cast<std::uint16_t>(r.status)};
  return std::move(rec).value();
}

}  // namespace zv::receiver
