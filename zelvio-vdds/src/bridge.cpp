/*
 * Turns the port and token stored in a JSON file into typed answers from the application. The
 * route functions at the end share route_call, which sends through bridge_http_request, has
 * parse_http_answer split the raw bytes, and hands the body to a parser built on one of the
 * schemas at the top. They need a BridgeInfo, and ensure_app_ready yields one only once the
 * catalogue is open, launching the application if it cannot be reached. Failures travel back as
 * French texts in a Result, and no connection or state is kept between calls.
 */
#include "bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "json_read.h"
#include "launch.h"
#include "log.h"
#include "platform.h"
#include "text.h"

namespace zv::vdds {

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// In these schemas, the fields whose first flag is true are read by the parsers below without a
// presence check, while the others are read through a lookup or with a default. Change a flag and
// its parser together.
const JsonSchema kBridgeInfo{"BridgeInfo",
                             {{"port", JsonKind::U16, true}, {"token", JsonKind::String, true}}};
const JsonSchema kHealth{"Health", {{"catalog_open", JsonKind::Bool}}};
const JsonSchema kMediaItem{"MediaItem",
                            {{"mmoid", JsonKind::String, true},
                             {"date", JsonKind::String, true},
                             {"time", JsonKind::String, true},
                             {"thumbnail", JsonKind::String, false, true},
                             {"sessionTitle", JsonKind::String, false, true},
                             {"stepName", JsonKind::String, false, true},
                             {"comment", JsonKind::String, false, true}}};
const JsonSchema kMediaResponse{"MediaResponse",
                                {{"found", JsonKind::Bool, true},
                                 {"items", JsonKind::RecordArray, true, false, &kMediaItem},
                                 {"warnings", JsonKind::StringArray}}};
const JsonSchema kExportResponse{
    "ExportResponse",
    {{"paths", JsonKind::StringMap, true}, {"errors", JsonKind::StringMap, true}}};
const JsonSchema kImportResponse{"ImportResponse",
                                 {{"status", JsonKind::String, true},
                                  {"imported", JsonKind::U64},
                                  {"already", JsonKind::U64},
                                  {"message", JsonKind::String}}};

// The connection error in bridge_http_request spells out "500 ms" and the last error of
// ensure_app_ready "45 s", so those texts must follow a change of kConnectTimeout or
// kReadyDeadline.
constexpr milliseconds kConnectTimeout{500};
constexpr milliseconds kWriteTimeout{5000};
constexpr milliseconds kHealthTimeout{800};
constexpr milliseconds kPollInterval{300};
constexpr auto kReadyDeadline = std::chrono::seconds(45);

std::optional<std::string> opt_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return it->get<std::string>();
}

// Each value must be a string, since get throws on another type; both callers pass members
// declared as StringMap in their schema.
std::map<std::string, std::string> string_map(const json& j) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

// Owns one descriptor, so every early return of a request closes it. Copying is deleted because a
// second close could hit a descriptor number already reused. A negative value is accepted and
// never closed, which lets the caller wrap the result of socket() before testing it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Returns 0 or an errno value. The descriptor must be non-blocking: connect then reports
// EINPROGRESS at once and poll bounds the wait, where a blocking connect would follow the system's
// own timeout.
int connect_loopback(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (n == 0) return ETIMEDOUT;
  // A writable socket only means that the attempt has ended. SO_ERROR tells how: 0 when connected,
  // or for instance ECONNREFUSED when nothing listens on the port.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void set_timeout(int fd, int option, milliseconds t) {
  timeval tv{};
  // Whole seconds and the remainder are split because tv_usec must stay below one million: 5000 ms
  // gives 5 s and 0 µs, 800 ms gives 0 s and 800000 µs.
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Returns 0 once all bytes are handed to the kernel, or an errno value. A single send may take
// only part of the data, so the loop resumes at done.
int send_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a connection closed by the peer come back as EPIPE; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The socket is blocking again by now, so EAGAIN here means that SO_SNDTIMEO ran out.
      return errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The caller passes the limit that applied to the failed step, because the errno value alone
// cannot tell how long the wait was.
std::string timeout_text(int err, milliseconds t) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)
    return "délai dépassé (" + std::to_string(t.count()) + " ms)";
  return errno_text(err);
}

std::string ascii_trim(std::string_view s) {
  size_t b = 0, e = s.size();
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Lines are split at LF, so a CRLF line still ends in CR. One CR at most is removed.
std::string strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Success needs three things in turn: a completed exchange, status 200 and a body that parse
// accepts. Any other status, even another 2xx, becomes an error that quotes the body, so parse
// sees only bodies of 200 answers.
template <class T>
Result<T> route_call(const BridgeInfo& info, std::string_view method, std::string_view path,
                     const std::optional<std::string>& body, milliseconds timeout,
                     Result<T> (*parse)(std::string_view)) {
  auto reply = bridge_http_request(info, method, path, body, timeout);
  if (!reply) return fail(reply.error());
  if (reply->status != 200)
    return fail("HTTP " + std::to_string(reply->status) + " : " + trim(display(reply->body)));
  auto rec = parse(reply->body);
  if (!rec) return fail("réponse illisible : " + rec.error());
  return rec;
}

// One row of /proc/net/tcp{,6} that listens where 127.0.0.1:port connections land.
bool listens_for_loopback(const std::string& local, bool v6, uint16_t port) {
  const auto colon = local.find(':');
  if (colon == std::string::npos) return false;
  // The port is printed in hexadecimal in host order, so it compares directly: 8080 appears as
  // 1F90.
  if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) return false;
  const std::string addr = local.substr(0, colon);
  if (!v6) {
    const auto a = static_cast<uint32_t>(std::strtoul(addr.c_str(), nullptr, 16));
    return a == htonl(INADDR_LOOPBACK) || a == 0;
  }
  if (addr.size() != 32) return false;
  unsigned char bytes[16];
  // An IPv6 address is four such words of 8 hex digits. Copying each word back through memory
  // restores the network byte order on either endianness.
  for (int g = 0; g < 4; ++g) {
    const auto w = static_cast<uint32_t>(
        std::strtoul(addr.substr(static_cast<size_t>(g) * 8, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + g * 4, &w, 4);
  }
  static const unsigned char kAny[16] = {};
  static const unsigned char kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  return std::memcmp(bytes, kAny, 16) == 0 || std::memcmp(bytes, kMapped, 16) == 0;
}

}  // namespace

Result<BridgeInfo> parse_bridge_info(std::string_view bytes) {
  auto j = read_json_record(bytes, kBridgeInfo);
  if (!j) return fail(j.error());
  return BridgeInfo{(*j)["port"].get<uint16_t>(), (*j)["token"].get<std::string>()};
}

Result<Health> parse_health(std::string_view bytes) {
  auto j = read_json_record(bytes, kHealth);
  if (!j) return fail(j.error());
  return Health{j->value("catalog_open", false)};
}

Result<MediaResponse> parse_media_response(std::string_view bytes) {
  auto j = read_json_record(bytes, kMediaResponse);
  if (!j) return fail(j.error());
  MediaResponse r;
  r.found = (*j)["found"].get<bool>();
  for (const auto& it : (*j)["items"]) {
    MediaItem m;
    m.mmoid = it["mmoid"].get<std::string>();
    m.date = it["date"].get<std::string>();
    m.time = it["time"].get<std::string>();
    m.thumbnail = opt_string(it, "thumbnail");
    m.sessionTitle = opt_string(it, "sessionTitle");
    m.stepName = opt_string(it, "stepName");
    m.comment = opt_string(it, "comment");
    r.items.push_back(std::move(m));
  }
  // An answer without warnings is valid and leaves the vector empty.
  if (auto w = j->find("warnings"); w != j->end()) {
    for (const auto& s : *w) r.warnings.push_back(s.get<std::string>());
  }
  return r;
}

Result<ExportResponse> parse_export_response(std::string_view bytes) {
  auto j = read_json_record(bytes, kExportResponse);
  if (!j) return fail(j.error());
  return ExportResponse{string_map((*j)["paths"]), string_map((*j)["errors"])};
}

Result<ImportResponse> parse_import_response(std::string_view bytes) {
  auto j = read_json_record(bytes, kImportResponse);
  if (!j) return fail(j.error());
  ImportResponse r;
  r.status = (*j)["status"].get<std::string>();
  r.imported = j->value("imported", uint64_t{0});
  r.already = j->value("already", uint64_t{0});
  r.message = j->value("message", std::string());
  return r;
}

std::string export_request_json(const ExportRequest& r) {
  json j = json::object();
  j["dir"] = r.dir;
  j["mmoids"] = r.mmoids;
  // The key is written even when there is no value: an absent pvs becomes JSON null, not a missing
  // member.
  j["pvs"] = r.pvs ? json(*r.pvs) : json();
  return compact_json(j);
}

std::string import_request_json(const ImportRequest& r) {
  json j = json::object();
  j["birth"] = r.birth;
  j["ext_id"] = r.ext_id;
  j["files"] = r.files;
  j["romexis_id"] = r.romexis_id;
  return compact_json(j);
}

std::optional<fs::path> bridge_file_path() {
  auto dir = app_local_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "vdds-bridge.json";
}

// Both tables are scanned because an IPv6 socket can also take IPv4 connections. One matching
// listener of another user settles the answer as false, even after a row of this user was found;
// no matching row gives false too.
bool port_listened_by_user(uint16_t port) {
  bool found = false;
  for (const bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, remote, state, queues, timer, retr, uid;
      // In the data rows the two queue sizes are joined by a colon, as are the two timer fields,
      // so each pair is read as one word and uid is the eighth. Shorter rows are skipped.
      if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid)) continue;
      if (state != "0A" || !listens_for_loopback(local, v6, port)) continue;
      if (std::strtoul(uid.c_str(), nullptr, 10) != ::getuid()) return false;
      found = true;
    }
  }
  return found;
}

std::optional<BridgeInfo> read_bridge_info() {
  auto path = bridge_file_path();
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  auto info = parse_bridge_info(*bytes);
  // The port check comes before the info is handed out, since every request made with it sends the
  // token.
  if (!info || !port_listened_by_user(info->port)) return std::nullopt;
  return std::move(info).value();
}

Result<BridgeReply> parse_http_answer(std::string_view raw) {
  // Everything before the first blank line is the head; the body starts four bytes further on.
  const size_t end = raw.size() < 4 ? std::string_view::npos : raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return fail("réponse HTTP sans en-têtes");
  const std::string head = display(raw.substr(0, end));
  const size_t lf = head.find('\n');
  const std::string status_line = strip_cr(std::string_view(head).substr(0, lf));
  std::istringstream pieces(status_line);
  std::string protocol, code;
  pieces >> protocol >> code;
  // For "HTTP/1.1 200 OK" the second word, 200, is the code and the reason phrase is ignored. The
  // 0xFFFF bound keeps the later cast to uint16_t lossless.
  auto status = parse_unsigned(code, 0xFFFF);
  if (!status) return fail("ligne de statut invalide : " + status_line);
  std::optional<uint64_t> declared;
  if (lf != std::string::npos) {
    std::istringstream lines(head.substr(lf + 1));
    std::string line;
    while (std::getline(lines, line)) {
      line = strip_cr(line);
      const size_t colon = line.find(':');
      if (colon == std::string::npos ||
          !ascii_ieq(ascii_trim(line.substr(0, colon)), "content-length"))
        continue;
      // The first Content-Length decides. If its value does not parse, declared stays empty and
      // the body is taken whole.
      declared = parse_unsigned(ascii_trim(line.substr(colon + 1)), UINT64_MAX);
      break;
    }
  }
  std::string_view body = raw.substr(end + 4);
  // Bytes past the declared length are dropped: with a length of 5 and 7 bytes received, 5 are
  // kept.
  if (declared && *declared < body.size()) body = body.substr(0, *declared);
  return BridgeReply{static_cast<uint16_t>(*status), std::string(body)};
}

Result<BridgeReply> bridge_http_request(const BridgeInfo& info, std::string_view method,
                                        std::string_view path,
                                        const std::optional<std::string>& body,
                                        milliseconds read_timeout) {
  const std::string where = "connexion 127.0.0.1:" + std::to_string(info.port) + " : ";
  // Non-blocking only for the connect step. The flag is cleared afterwards because the send and
  // receive timeouts set below act on blocking calls; left non-blocking, recv would fail with
  // EAGAIN as soon as no data was waiting.
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return fail(where + errno_text(errno));
  if (int err = connect_loopback(sock.fd(), info.port); err != 0)
    return fail(where +
                (err == ETIMEDOUT ? "délai de connexion dépassé (500 ms)" : errno_text(err)));
  ::fcntl(sock.fd(), F_SETFL, ::fcntl(sock.fd(), F_GETFL) & ~O_NONBLOCK);
  set_timeout(sock.fd(), SO_RCVTIMEO, read_timeout);
  set_timeout(sock.fd(), SO_SNDTIMEO, kWriteTimeout);

  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  head += "Host: 127.0.0.1\r\n";
  head += "x-zelvio-token: " + info.token + "\r\n";
  // The receive loop ends only when the peer closes, so the answer depends on this header; a
  // connection kept open would run into the read timeout.
  head += "Connection: close\r\n";
  head += "Accept: application/json\r\n";
  if (body) {
    head += "Content-Type: application/json\r\n";
    head += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  }
  head += "\r\n";
  if (int err = send_all(sock.fd(), head); err != 0)
    return fail("envoi : " + timeout_text(err, kWriteTimeout));
  if (body) {
    if (int err = send_all(sock.fd(), *body); err != 0)
      return fail("envoi corps : " + timeout_text(err, kWriteTimeout));
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    // The timeout applies to each recv, not to the whole answer: a reply that keeps arriving in
    // pieces may take longer in total than read_timeout.
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("lecture : " + timeout_text(errno, read_timeout));
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  return parse_http_answer(raw);
}

// Three outcomes matter to ensure_app_ready: an error means no usable answer, false means the
// application answers without an open catalogue, true means ready. A 200 answer whose body cannot
// be read counts as false.
Result<bool> check_bridge_health(const BridgeInfo& info) {
  auto reply = bridge_http_request(info, "GET", "/health", std::nullopt, kHealthTimeout);
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail("health HTTP " + std::to_string(reply->status));
  auto h = parse_health(reply->body);
  return h ? h->catalog_open : false;
}

// Returns once the launch is made, without waiting for the bridge; ensure_app_ready does the
// waiting by polling.
Status start_app_for_bridge() {
  auto exe = locate_app_exe();
  if (!exe) return fail(exe.error());
  auto pid = launch_app_with_link(*exe, std::nullopt);
  if (!pid) return fail(pid.error());
  return {};
}

// The application is launched at most once per call, and only when the first look finds no usable
// bridge or no answer. If it answers with the catalogue closed, the function just waits, as a
// launch would not be needed.
Result<BridgeInfo> ensure_app_ready() {
  const auto start = steady_clock::now();
  bool started = false;
  if (auto info = read_bridge_info()) {
    auto h = check_bridge_health(*info);
    if (h && *h) return *info;
    if (h) {
      write_vdds_log_line("info", "pont joignable, catalogue pas encore ouvert : attente");
    } else {
      write_vdds_log_line("info", "pont VDDS injoignable (application fermée ?) : lancement");
      if (Status s = start_app_for_bridge(); !s) return fail(s.error());
      started = true;
    }
  } else {
    write_vdds_log_line("info", "pas de fichier de pont : lancement de l'application");
    if (Status s = start_app_for_bridge(); !s) return fail(s.error());
    started = true;
  }
  bool answered_closed = false;
  while (steady_clock::now() - start < kReadyDeadline) {
    std::this_thread::sleep_for(kPollInterval);
    // The file is read afresh each round, so a port or token that changes during the wait is
    // picked up. The deadline is tested only between rounds, so the last one may end slightly
    // after 45 s.
    auto info = read_bridge_info();
    if (!info) continue;
    auto h = check_bridge_health(*info);
    if (!h) continue;
    if (*h) {
      const auto ms = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count();
      write_vdds_log_line("info", "application prête (catalogue ouvert) en " + std::to_string(ms) +
                                      " ms" + (started ? " après lancement" : ""));
      return *info;
    }
    // Remembered for the final error: one such answer during the wait is enough to tell the user
    // about the catalogue instead of a silent application.
    answered_closed = true;
  }
  if (answered_closed)
    return fail(
        "Zelvio est ouvert mais aucun catalogue ne l'est (connexion ou catalogue à choisir ?)");
  return fail("l'application n'a pas répondu en 45 s");
}

Result<MediaResponse> get_media_list(const BridgeInfo& info, std::string_view path,
                                     milliseconds read_timeout) {
  return route_call<MediaResponse>(info, "GET", path, std::nullopt, read_timeout,
                                   &parse_media_response);
}

// Success means only a readable 200 answer. Entries in errors do not make the Result fail, so the
// caller must look at both maps.
Result<ExportResponse> post_export_request(const BridgeInfo& info, std::string_view path,
                                           const ExportRequest& request,
                                           milliseconds read_timeout) {
  return route_call<ExportResponse>(info, "POST", path, export_request_json(request), read_timeout,
                                    &parse_export_response);
}

// As with exports, the status text inside the record is not judged here; the caller must examine
// it.
Result<ImportResponse> post_romexis_import(const BridgeInfo& info, std::string_view path,
                                           const ImportRequest& request,
                                           milliseconds read_timeout) {
  return route_call<ImportResponse>(info, "POST", path, import_request_json(request), read_timeout,
                                    &parse_import_response);
}

}  // namespace zv::vdds
