// The loopback bridge's HTTP side. Readers refuse what does not fit a route before the token is
// checked (the bridge program relies on the texts); every answer carries Content-Length and
// honours "Connection: close", since the bridge program reads until the server closes.
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/record_reader.h"
#include "zelvio/host/paths.h"
#include "zelvio/practice/romexis_import/romexis_import.h"
#include "zelvio/practice/vdds_bridge/bridge.h"
#include "zelvio/practice/vdds_push/form.h"
#include "zelvio/practice/vdds_push/media.h"
#include "zelvio/practice/vdds_push/records.h"
#include "zelvio/practice/vdds_push/runner.h"

namespace zv::vdds_bridge {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;
using vdds_push::export_media_files;
using vdds_push::ExportRequest;
using vdds_push::kBridgeTarget;
using vdds_push::list_patient_media;
using vdds_push::MediaQuery;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

// Copied into each connection's task, so a connection does not depend on the accept loop's own
// variables.
struct BridgeState {
  host::App app;
  std::string token;
};

using Answer = BridgeAnswer;

Answer ok_json(const ordered_json& j) { return {200, kJson, dump_compact(j)}; }
Answer text(unsigned status, std::string body) { return {status, kText, std::move(body)}; }

using Request = BridgeRequest;

bool token_ok(const BridgeState& st, const Request& req) {
  auto it = req.find("x-zelvio-token");
  if (it == req.end()) return false;
  const std::string_view v(it->value().data(), it->value().size());
  // Only tab and printable ASCII are accepted. The run's token is lower-case hex, so this never
  // turns away the right value.
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  // CRYPTO_memcmp reads the same length from both sides, so the sizes must be equal first. Its
  // running time does not depend on where the bytes differ.
  return v.size() == st.token.size() && CRYPTO_memcmp(v.data(), st.token.data(), v.size()) == 0;
}

// ---- readers ----

Result<std::uint32_t> parse_u32(const std::string& s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  // One leading "+" is allowed, but not on its own: "+12" gives 12 and "+" is refused.
  std::size_t i = s[0] == '+' ? 1 : 0;
  if (i == s.size()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return fail("invalid digit found in string");
    v = v * 10 + std::uint64_t(s[i] - '0');
    // Checked after every digit, so v stays below 2^32 before the next multiplication and cannot
    // overflow its 64 bits: "4294967295" passes, "4294967296" is refused.
    if (v > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  return std::uint32_t(v);
}

// Collects the known keys first, then fills the query from them. Unknown keys are ignored even
// when repeated, while a known key given twice is refused instead of letting one value win.
Result<MediaQuery> read_media_query(std::string_view query) {
  std::map<std::string, std::string> seen;
  for (auto& [k, v] : vdds_push::form_urlencoded_pairs(query)) {
    // A new query field has to be listed here as well, otherwise it is skipped as unknown without
    // an error.
    static const char* kKeys[] = {"system", "patid", "since", "thumbs", "maxw", "maxh", "dir"};
    const std::string& key = k;  // clang 14 captures no structured binding
    if (std::find_if(std::begin(kKeys), std::end(kKeys), [&](const char* n) { return key == n; }) ==
        std::end(kKeys))
      continue;
    if (seen.count(k)) return fail("duplicate field `" + k + "`");
    seen[k] = v;
  }
  MediaQuery q;
  // Only presence is checked: "system=" passes with an empty value. When both are missing, system
  // is the one reported.
  for (const char* k : {"system", "patid"})
    if (!seen.count(k)) return fail(missing_field(k));
  q.system = seen["system"];
  q.patid = seen["patid"];
  if (seen.count("since")) q.since = seen["since"];
  if (seen.count("dir")) q.dir = seen["dir"];
  if (seen.count("thumbs")) {
    const auto& t = seen["thumbs"];
    if (t != "true" && t != "false") return fail("provided string was not `true` or `false`");
    q.thumbs = t == "true";
  }
  // Each key is paired with the address of the field it fills; an absent key leaves that field at
  // its default.
  for (auto [key, out] : {std::pair{"maxw", &q.maxw}, std::pair{"maxh", &q.maxh}}) {
    if (!seen.count(key)) continue;
    ZV_TRY(*out, parse_u32(seen[key]));
  }
  return q;
}

bool is_json_type(const Request& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  std::string v(it->value());
  // Drops parameters, so "application/json; charset=utf-8" is accepted. Types with a JSON suffix,
  // such as "application/ld+json", pass through the last test below.
  v = v.substr(0, v.find(';'));
  v = vdds_push::lower_trimmed(v);
  if (v == "application/json") return true;
  return v.rfind("application/", 0) == 0 && v.size() > 5 && v.substr(v.size() - 5) == "+json";
}

// The body as JSON; an Answer when it is refused.
std::variant<json, Answer> read_json_body(const Request& req) {
  if (!is_json_type(req))
    return text(415, "Expected request with `Content-Type: application/json`");
  // Parsed twice to tell two refusals apart: text that is not JSON gets 400, while text that only
  // the strict reader rejects gets 422. The strict result is the one used.
  auto loose = parse_json(req.body());
  if (!loose) return text(400, "Failed to parse the request body as JSON: " + loose.error());
  auto strict = parse_json_strict(req.body());
  if (!strict)
    return text(422, "Failed to deserialize the JSON body into the target type: " + strict.error());
  return std::move(*strict);
}

Answer body_refused(const std::string& why) {
  return text(422, "Failed to deserialize the JSON body into the target type: " + why);
}

Result<ExportRequest> read_export_request(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct ExportRequest"));
  ExportRequest r;
  FieldReader f(j, "struct ExportRequest");
  f.req("mmoids", r.mmoids).req("dir", r.dir).opt("pvs", r.pvs);
  return f.finish(std::move(r));
}

// Only files is required. A missing ext_id stays empty, which match_romexis_patient later answers
// as unmatched instead of the request being refused here.
Result<romexis_import::ImportRequest> read_import_request(const json& j) {
  romexis_import::ImportRequest r;
  ZV_TRY_VOID(read_record(
      j, "ImportRequest",
      {typed_field("files", true, r.files), typed_field("ext_id", false, r.ext_id),
       typed_field("romexis_id", false, r.romexis_id), typed_field("birth", false, r.birth)},
      1));
  return r;
}

// ---- routes ----

Answer serve_health(const BridgeState& st, const Request& req) {
  // The refusal has no body here, unlike the text that denied() gives on the other routes.
  if (!token_ok(st, req)) return {401, "", ""};
  bool open = false;
  // An absent state, a failed lock and a closed catalogue all read as catalog_open false; the
  // answer is still 200, since the bridge itself is up.
  if (auto s = st.app.try_state<catalog::CatalogState>())
    if (auto g = s->inner.lock()) open = bool(**g);
  ordered_json o;
  o["ok"] = true;
  o["catalog_open"] = open;
  return ok_json(o);
}

Answer denied() { return text(401, "jeton invalide"); }

Answer serve_vdds_media(const BridgeState& st, const Request& req, std::string_view query) {
  auto q = read_media_query(query);
  if (!q) return text(400, "Failed to deserialize query string: " + q.error());
  if (!token_ok(st, req)) return denied();
  auto r = list_patient_media(st.app, *q);
  if (!r) return text(500, r.error());
  return ok_json(r->to_json());
}

Answer serve_vdds_export(const BridgeState& st, const Request& req) {
  auto body = read_json_body(req);
  if (auto* a = std::get_if<Answer>(&body)) return *a;
  auto r = read_export_request(std::get<json>(body));
  if (!r) return body_refused(r.error());
  if (!token_ok(st, req)) return denied();
  auto out = export_media_files(st.app, *r);
  if (!out) return text(500, out.error());
  // Only what the export returned a path for is recorded as imported by the practice software, not
  // everything that was asked for. Keys that do not parse as an id are skipped.
  std::vector<std::string> ids;
  for (const auto& [k, v] : out->paths)
    if (auto id = vdds_push::parse_mmoid(k)) ids.push_back(*id);
  if (auto cat = st.app.try_state<catalog::CatalogState>())
    vdds_push::record_practice_imports(*cat, ids, r->pvs);
  return ok_json(out->to_json());
}

Answer serve_romexis_import(const BridgeState& st, const Request& req) {
  auto body = read_json_body(req);
  if (auto* a = std::get_if<Answer>(&body)) return *a;
  auto r = read_import_request(std::get<json>(body));
  if (!r) return body_refused(r.error());
  if (!token_ok(st, req)) return denied();
  // The HTTP status is 200 whatever became of the import: "unmatched" or "error" is found in the
  // JSON's own status field.
  return ok_json(romexis_import::import_romexis_files(st.app, *r).to_json());
}

// Splits the target at the first "?" and compares the path exactly, so "/health/" is a 404. A
// known path with the wrong method gets 405. HEAD runs the same code as GET, and serve_connection
// leaves the body out.
Answer route(const BridgeState& st, const Request& req) {
  const std::string_view target(req.target().data(), req.target().size());
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? "" : target.substr(q + 1);
  const auto m = req.method();
  const bool get = m == http::verb::get || m == http::verb::head;
  if (path == "/health") return get ? serve_health(st, req) : Answer{405, "", ""};
  if (path == "/vdds/media") return get ? serve_vdds_media(st, req, query) : Answer{405, "", ""};
  if (path == "/vdds/export")
    return m == http::verb::post ? serve_vdds_export(st, req) : Answer{405, "", ""};
  if (path == "/romexis/import")
    return m == http::verb::post ? serve_romexis_import(st, req) : Answer{405, "", ""};
  return {404, "", ""};
}

}  // namespace

BridgeAnswer answer_bridge_request(const host::App& app, const std::string& token,
                                   const BridgeRequest& req) {
  // Turns an exception from a route into an answer, so the client gets a 500 and the connection's
  // loop carries on.
  try {
    return route(BridgeState{app, token}, req);
  } catch (const std::exception& e) {
    return text(500, std::string("task panicked: ") + e.what());
  }
}

namespace {

void set_timeouts(tcp::socket& s) {
  timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void serve_connection(const BridgeState& st, tcp::socket sock) {
  set_timeouts(sock);
  // Lives outside the loop because a read may take in bytes of the next request; they must still
  // be there on the next turn.
  beast::flat_buffer buf;
  while (true) {
    // A parser handles a single message, so each request needs a new one.
    http::request_parser<http::string_body> parser;  // Beast's limits: 8 KiB head, 1 MiB body
    beast::error_code ec;
    http::read(sock, buf, parser, ec);
    if (ec) {
      // A request that does not parse is refused; a client that went away gets nothing.
      if (ec != http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::would_block &&
          ec != asio::error::timed_out) {
        const auto status = ec == http::error::body_limit ? http::status::payload_too_large
                            : ec == http::error::header_limit
                                ? http::status::request_header_fields_too_large
                                : http::status::bad_request;
        http::response<http::string_body> res{status, 11};
        // After a parse error the start of the next request is unknown, so the connection cannot
        // be reused.
        res.keep_alive(false);
        res.prepare_payload();
        http::write(sock, res, ec);
      }
      break;
    }
    Request req = parser.release();
    BridgeAnswer a = answer_bridge_request(st.app, st.token, req);
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    if (!a.content_type.empty()) res.set(http::field::content_type, a.content_type);
    res.keep_alive(req.keep_alive());
    // HEAD announces the length GET would have sent but no body. prepare_payload would compute 0
    // from the empty body, hence the explicit header.
    if (req.method() == http::verb::head) {
      res.set(http::field::content_length, std::to_string(a.body.size()));
    } else {
      res.body() = std::move(a.body);
      // Derives Content-Length from the body, so it must come after the body is set.
      res.prepare_payload();
    }
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  beast::error_code ignored;
  // Ends the sending side first, which tells a client reading until the end that the answer is
  // complete.
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  sock.close(ignored);
}

// Writes 32 random bytes as 64 hex characters, high half first: the byte 0xA7 becomes "a7".
std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no token is better than a weak one
  static constexpr char kHex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char b : bytes) {
    t += kHex[b >> 4];
    t += kHex[b & 0xF];
  }
  return t;
}

// The folder must be a real folder of this user; it is made owner-only.
Status owner_only_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("création " + dir.string() + " : " + error_code_text(ec));
  // lstat does not follow links, so a link to a folder fails the S_ISDIR test below.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return fail("création " + dir.string() + " : " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("création " + dir.string() + " : dossier d'un autre utilisateur ou lien");
  // 077 selects the group and other bits: 0755 leaves 055 and is changed to 0700, while a folder
  // already at 0700 is not touched.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("création " + dir.string() + " : " + os_error_text(errno));
  return {};
}

}  // namespace

Status start_vdds_loopback_bridge(const host::App& app) {
  // Shared with every connection, which may outlive a failed accept loop.
  auto io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor(*io);
  beast::error_code ec;
  // Port 0 lets the system choose, so the real port is known only from local_endpoint after the
  // bind.
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(where.protocol(), ec);
  if (!ec) acceptor.bind(where, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("bind loopback : " + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return fail("local_addr : " + ec.message());
  // A new token for each start: one read from an earlier run's file no longer works.
  BridgeState st{app, new_token()};
  auto dir = host::app_local_data_dir();
  if (!dir) return fail("app_local_data_dir : " + dir.error());
  ZV_TRY_VOID(owner_only_folder(*dir));
  ordered_json info;
  info["port"] = local.port();
  info["token"] = st.token;
  info["pid"] = std::uint32_t(::getpid());
  const fs::path file = *dir / "vdds-bridge.json";
  // Written once the socket is listening, so a client that reads the file can connect at once and
  // wait in the queue. Mode 0600 because the file holds the token.
  if (auto w = write_file_atomically(file, dump_pretty(info), 0600); !w)
    return fail("écriture " + file.string() + " : " + w.error());
  ZV_INFO(kBridgeTarget, "[VDDS] pont loopback sur 127.0.0.1:{} ({})", local.port(), file.string());
  // Left only by returning a failure; there is no orderly stop.
  while (true) {
    tcp::socket sock(*io);
    acceptor.accept(sock, ec);
    if (ec) {
      // A connection that went away before it was taken is no failure of the server.
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      return fail("serveur VDDS : " + ec.message());
    }
    // A socket can only be moved; holding it through a shared pointer makes the lambda copyable.
    // io is captured with it because the socket must not outlive its context.
    auto shared = std::make_shared<tcp::socket>(std::move(sock));
    app.runtime().spawn_blocking_detached(
        [st, io, shared] { serve_connection(st, std::move(*shared)); });
  }
}

void spawn_vdds_loopback_bridge(const host::App& app) {
  // app is captured by value since the detached thread goes on after the caller has returned.
  std::thread([app] {
    if (auto r = start_vdds_loopback_bridge(app); !r)
      ZV_ERROR(kBridgeTarget, "[VDDS] pont loopback indisponible : {}", r.error());
  }).detach();
}

}  // namespace zv::vdds_bridge
