/*
 * Serves passive-mode FTP on one io_context run by one thread, so the sessions need no locks.
 * accept_loop starts a Session coroutine for each control connection, which reads a line, splits
 * it and hands it to ftp_command_step. That function updates the session state and calls the
 * storage but touches no socket; the FtpStep it returns tells Session::handle what to send or
 * which transfer to run. A transfer needs PASV or EPSV first: open_passive listens, and the
 * transfer later takes its connection through accept_data. stop() closes the sockets on the loop's
 * thread, so pending operations fail and the coroutines run out.
 */
#include "engine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>

#include "zelvio/core/log.h"
#include "zelvio/network/ftp_server/upload_dir.h"

// GCC 12 miscompiles a conditional expression among a co_await's operands, so answers are
// built into a variable first.

namespace zv::ftp_server {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// Both paths are split at "/" onto one stack, where ".." pops and empty parts or "." are skipped:
// from "/a/b", "../c" leaves a, c and gives "/a/c". Popping an empty stack does nothing, which
// keeps the result at "/" or below. An absolute argument ignores cwd, and an empty one gives cwd
// itself.
std::string normalize_ftp_path(const std::string& cwd, const std::string& arg) {
  std::vector<std::string> parts;
  auto add = [&](const std::string& p) {
    std::size_t i = 0;
    while (i <= p.size()) {
      auto j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string part = p.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      i = j + 1;
    }
  };
  if (arg.empty() || arg[0] != '/') add(cwd);
  add(arg);
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The process id in hexadecimal and a counter from 1: the second session of process 4660 is
// "1234-2".
std::string new_trace_id() {
  static std::atomic<std::uint64_t> n{1};
  return fmt::format("{:x}-{}", ::getpid(), n++);
}

// LIST's line for one entry, in the form of `ls -l` that cameras' and desktop clients read.
std::string list_line(const FileInfo& f) {
  const auto t = std::chrono::system_clock::to_time_t(f.modified);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{} 1 ftp ftp {:>12} {} {:>2} {:02}:{:02} {}\r\n",
                     f.is_dir ? "drwxr-xr-x" : "-rw-r--r--", f.size, months[tm.tm_mon], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, f.name);
}

// A session or the listener ended by an exception: logged, the others go on.
void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ZV_ERROR(kFtpTarget, "[FTP] session interrompue: {}", x.what());
  } catch (...) {
    ZV_ERROR(kFtpTarget, "[FTP] session interrompue");
  }
}

std::string mdtm_text(SysTime t) {
  auto u = utc_fields(t);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", u.year, u.month, u.day, u.hour, u.minute,
                     u.second);
}

}  // namespace

// Only the first space splits, so "STOR my cam.jpg" keeps "my cam.jpg" whole. Without a space,
// npos makes substr take the whole line and the argument is empty.
std::pair<std::string, std::string> split_ftp_command(const std::string& line) {
  auto sp = line.find(' ');
  return {upper(line.substr(0, sp)), sp == std::string::npos ? "" : line.substr(sp + 1)};
}

// The commands above the logged_in test are answered without a login, so a new command that
// reaches the storage belongs below it. A refusal by the storage becomes a 550 reply with its
// error text.
FtpStep ftp_command_step(FtpSessionState& s, Storage& storage, const EngineConfig& config,
                         const std::string& cmd, const std::string& arg, const std::string& peer,
                         const std::string& trace) {
  using K = FtpStep::Kind;
  auto reply = [](std::string text) { return FtpStep{K::Reply, std::move(text)}; };
  auto path_of = [&](const std::string& a) { return normalize_ftp_path(s.cwd, a); };
  if (cmd == "QUIT") return {K::Quit, "221 Goodbye."};
  if (cmd == "USER") {
    s.user = arg;
    // A new USER drops an earlier login at once; PASS must succeed again before the storage can be
    // reached.
    s.logged_in = false;
    return reply("331 Password required for " + arg);
  }
  if (cmd == "PASS") {
    if (config.authenticate && config.authenticate(s.user, arg)) {
      s.logged_in = true;
      if (config.on_login) config.on_login(s.user, trace);
      return reply("230 User logged in, proceed.");
    }
    ZV_WARN(kFtpTarget, "[FTP] identifiants refusés depuis {}", peer);
    return reply("530 Login incorrect.");
  }
  if (cmd == "SYST") return reply("215 UNIX Type: L8");
  if (cmd == "NOOP") return reply("200 NOOP ok.");
  if (cmd == "FEAT")
    return reply(
        "211-Features:\r\n EPSV\r\n PASV\r\n REST STREAM\r\n SIZE\r\n MDTM\r\n UTF8\r\n211 End");
  if (cmd == "OPTS") {
    if (upper(arg) == "UTF8 ON" || upper(arg) == "UTF8") return reply("200 UTF8 set to on");
    return reply("501 Option not understood.");
  }
  if (cmd == "PORT" || cmd == "EPRT")
    return reply("502 Active mode is not supported; use PASV or EPSV.");
  if (!s.logged_in) return reply("530 Please login with USER and PASS.");

  if (cmd == "PWD" || cmd == "XPWD") {
    std::string quoted;
    // A quote inside the path is doubled so that the client can find the closing one: a"b is sent
    // as a""b.
    for (char c : s.cwd) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return reply("257 \"" + quoted + "\" is the current directory");
  }
  if (cmd == "CWD" || cmd == "CDUP") {
    auto target = cmd == "CDUP" ? path_of("..") : path_of(arg);
    // cwd moves only once the storage has accepted the folder, so a refused CWD leaves relative
    // paths as they were. CDUP at "/" resolves to "/" again.
    if (auto r = storage.cwd(target); !r) return reply("550 " + r.error());
    s.cwd = target;
    return reply("250 Directory changed to " + s.cwd);
  }
  if (cmd == "MKD") {
    auto target = path_of(arg);
    if (auto r = storage.mkd(target); !r) return reply("550 " + r.error());
    return reply("257 \"" + target + "\" created");
  }
  if (cmd == "RMD") {
    if (auto r = storage.rmd(path_of(arg)); !r) return reply("550 " + r.error());
    return reply("250 Directory removed.");
  }
  if (cmd == "TYPE") {
    auto t = upper(arg);
    if (t == "I" || t == "A" || t == "L 8" || t == "A N")
      return reply("200 Type set to " + t.substr(0, 1));
    return reply("504 Type not supported.");
  }
  if (cmd == "PASV") return {K::Passive, ""};
  if (cmd == "EPSV") return {K::ExtendedPassive, ""};
  if (cmd == "REST") {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), v);
    // The whole argument must be a number: "12x" stops the parse early, "-1" does not fit an
    // unsigned type, and a value past 64 bits sets ec. A refused REST leaves the earlier offset as
    // it was.
    if (ec != std::errc() || p != arg.data() + arg.size() || arg.empty())
      return reply("501 Invalid restart position.");
    // Must survive the PASV or EPSV that comes between REST and the transfer; RETR, STOR and APPE
    // take it and set it back to 0.
    s.rest = v;
    return reply(fmt::format("350 Restarting at {}. Send STORE or RETRIEVE.", v));
  }
  if (cmd == "STOR") return {K::Store, path_of(arg)};
  if (cmd == "APPE") return {K::Append, path_of(arg)};
  if (cmd == "RETR") return {K::Retrieve, path_of(arg)};
  if (cmd == "LIST" || cmd == "NLST") {
    const bool names_only = cmd == "NLST";
    // Options of `ls` that clients add ("-la") are no path.
    std::string path_arg = arg;
    // Drops one word per turn while it starts with "-": "-l -a cam" becomes "-a cam", then "cam".
    // "-la" alone becomes empty, which lists the current folder. A name that itself begins with
    // "-" can be reached as "./-x".
    while (!path_arg.empty() && path_arg[0] == '-') {
      auto sp = path_arg.find(' ');
      path_arg = sp == std::string::npos ? "" : path_arg.substr(sp + 1);
    }
    auto target = path_of(path_arg);
    auto entries = storage.list(target);
    std::string body;
    if (!entries) {
      // A file: LIST shows the one entry.
      auto m = storage.metadata(target);
      if (!m || m->is_dir)
        return reply("550 " + (entries ? std::string("Not a directory.") : entries.error()));
      body = names_only ? m->name + "\r\n" : list_line(*m);
    } else {
      for (const auto& e : *entries) body += names_only ? e.name + "\r\n" : list_line(e);
    }
    return {K::List, std::move(body)};
  }
  if (cmd == "SIZE" || cmd == "MDTM") {
    auto m = storage.metadata(path_of(arg));
    if (!m) return reply("550 " + m.error());
    if (m->is_dir) return reply("550 Not a regular file.");
    return reply("213 " + (cmd == "SIZE" ? std::to_string(m->size) : mdtm_text(m->modified)));
  }
  if (cmd == "DELE") {
    if (auto r = storage.del(path_of(arg)); !r) return reply("550 " + r.error());
    return reply("250 File deleted.");
  }
  if (cmd == "RNFR") {
    auto from = path_of(arg);
    if (auto m = storage.metadata(from); !m) return reply("550 " + m.error());
    s.rename_from = from;
    return reply("350 Ready for RNTO.");
  }
  if (cmd == "RNTO") {
    if (!s.rename_from) return reply("503 Bad sequence of commands.");
    auto from = *s.rename_from;
    // Cleared before the rename, so a failed RNTO uses up the RNFR as well and the client must
    // send both again.
    s.rename_from.reset();
    if (auto r = storage.rename(from, path_of(arg)); !r) return reply("550 " + r.error());
    return reply("250 Rename successful.");
  }
  if (cmd == "ABOR") return {K::Abort, "226 No transfer in progress."};
  return reply("502 Command not implemented.");
}

struct Session;

struct FtpEngine::Impl : std::enable_shared_from_this<FtpEngine::Impl> {
  EngineConfig config;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Weak, so that the list keeps no ended session alive; expired entries are removed when the next
  // client connects.
  std::list<std::weak_ptr<Session>> sessions;  // io thread only
  bool stopping = false;                       // io thread only
  std::once_flag stopped;

  awaitable<void> accept_loop();
};

// One control connection and its passive data connection.
struct Session : std::enable_shared_from_this<Session> {
  // Members are initialised in the order of their declaration, so ctrl must stay ahead of idle,
  // pasv and data, which take their executor from it; s has been moved from by then.
  Session(FtpEngine::Impl& engine, tcp::socket s)
      : engine(engine),
        ctrl(std::move(s)),
        idle(ctrl.get_executor()),
        pasv(ctrl.get_executor()),
        data(ctrl.get_executor()) {}

  FtpEngine::Impl& engine;
  tcp::socket ctrl;
  asio::steady_timer idle;
  tcp::acceptor pasv;
  tcp::socket data;
  std::unique_ptr<Storage> storage;
  std::string trace = new_trace_id();
  std::string peer;
  FtpSessionState state;

  // Closing a socket makes the operation waiting on it complete with an error, so the coroutine
  // unwinds by itself. Errors go to ec, which allows a second call.
  void close() {
    error_code ec;
    ctrl.close(ec);
    pasv.close(ec);
    data.close(ec);
    idle.cancel();
  }

  awaitable<bool> reply(const std::string& text) {
    error_code ec;
    std::string line = text + "\r\n";
    co_await asio::async_write(ctrl, asio::buffer(line), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Waits for the next command line, closing the session after the idle time.
  awaitable<std::optional<std::string>> read_line(asio::streambuf& buf) {
    idle.expires_after(engine.config.idle_timeout);
    // A cancelled wait arrives with an error, so only a real expiry closes the session. The timer
    // runs just while a command is awaited; a long transfer does not count as idle.
    idle.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->close();
    });
    error_code ec;
    // n counts up to and including "\n"; bytes past it belong to commands sent ahead and stay in
    // buf for the next call. A line that fills the 64 KiB of buf without "\n" gives an error,
    // which ends the session.
    std::size_t n =
        co_await asio::async_read_until(ctrl, buf, "\n", asio::redirect_error(use_awaitable, ec));
    idle.cancel();
    if (ec) co_return std::nullopt;
    std::string line(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + std::ptrdiff_t(n));
    buf.consume(n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    co_return line;
  }

  // The session lives in the coroutine's frame from its creation on.
  static awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }
  awaitable<void> serve();
  awaitable<bool> handle(const std::string& cmd, const std::string& arg);
  awaitable<std::string> open_passive(bool extended);
  awaitable<bool> accept_data();
  awaitable<void> transfer_list(const std::string& body);
  awaitable<void> transfer_retr(const std::string& path);
  awaitable<void> transfer_stor(const std::string& path, bool append);
};

awaitable<void> Session::serve() {
  error_code ec;
  auto ep = ctrl.remote_endpoint(ec);
  peer = ec ? "?" : ep.address().to_string();
  storage = engine.config.storage_factory();
  if (!co_await reply("220 " + engine.config.greeting)) co_return;
  asio::streambuf buf(64 * 1024);
  for (;;) {
    auto line = co_await read_line(buf);
    if (!line) break;
    auto [cmd, arg] = split_ftp_command(*line);
    if (!co_await handle(cmd, arg)) break;
  }
  // QUIT, a lost connection, the idle timeout and stop() lead here. The storage is released now
  // rather than with the Session, which a timer handler still queued may hold a little longer.
  close();
  if (state.logged_in && engine.config.on_logout) engine.config.on_logout(state.user, trace);
  storage.reset();
}

// Returns whether the session goes on. A failed transfer does not end it: the error is answered
// and the control connection stays open, unless close() has run meanwhile.
awaitable<bool> Session::handle(const std::string& cmd, const std::string& arg) {
  FtpStep step = ftp_command_step(state, *storage, engine.config, cmd, arg, peer, trace);
  switch (step.kind) {
    case FtpStep::Kind::Reply:
      co_return co_await reply(step.text);
    case FtpStep::Kind::Quit:
      co_await reply(step.text);
      co_return false;
    case FtpStep::Kind::Passive:
    case FtpStep::Kind::ExtendedPassive: {
      const std::string answer = co_await open_passive(step.kind == FtpStep::Kind::ExtendedPassive);
      co_return co_await reply(answer);
    }
    case FtpStep::Kind::Store:
    case FtpStep::Kind::Append:
      co_await transfer_stor(step.text, step.kind == FtpStep::Kind::Append);
      co_return ctrl.is_open();
    case FtpStep::Kind::Retrieve:
      co_await transfer_retr(step.text);
      co_return ctrl.is_open();
    case FtpStep::Kind::List:
      co_await transfer_list(step.text);
      co_return ctrl.is_open();
    case FtpStep::Kind::Abort: {
      error_code ec;
      data.close(ec);
      co_return co_await reply(step.text);
    }
  }
  co_return false;
}

// Listens for the data connection on the control connection's local address, in the passive
// range, and answers the line to send.
awaitable<std::string> Session::open_passive(bool extended) {
  error_code ec;
  // Drops the listener of an earlier PASV or EPSV that no transfer has used.
  pasv.close(ec);
  auto local = ctrl.local_endpoint(ec);
  if (ec) co_return "425 Cannot open data connection.";
  const auto addr = local.address();
  unsigned first = engine.config.passive_first, last = engine.config.passive_last;
  // Start at a varying place so that parallel sessions rarely meet.
  static std::atomic<unsigned> spin{0};
  // With 50000 to 50100 the span is 101: a start of 100 tries 50100, then (100 + 1) % 101 = 0, so
  // 50000, and no port twice. If last is below first, only first is tried. With 0-0 the system
  // picks the port, which is why it is read back from the socket afterwards.
  const unsigned span = last >= first ? last - first + 1 : 1;
  const unsigned start = spin++ % span;
  bool bound = false;
  for (unsigned i = 0; i < span && !bound; ++i) {
    unsigned port = first == 0 && last == 0 ? 0 : first + (start + i) % span;
    pasv.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (ec) break;
    pasv.bind(tcp::endpoint(addr, std::uint16_t(port)), ec);
    if (!ec) pasv.listen(1, ec);
    if (!ec)
      bound = true;
    else
      pasv.close(ec);
  }
  if (!bound) co_return "425 Cannot open data connection.";
  const auto port = pasv.local_endpoint(ec).port();
  if (extended) co_return fmt::format("229 Entering Extended Passive Mode (|||{}|)", port);
  if (!addr.is_v4()) co_return "425 Use EPSV with IPv6.";
  // The port goes out as two bytes: 50000 becomes 195,80, since 195 × 256 + 80 = 50000.
  auto b = addr.to_v4().to_bytes();
  co_return fmt::format("227 Entering Passive Mode ({},{},{},{},{},{})", b[0], b[1], b[2], b[3],
                        port >> 8, port & 0xFF);
}

// The data connection, accepted only from the control connection's peer.
awaitable<bool> Session::accept_data() {
  if (!pasv.is_open()) co_return false;
  asio::steady_timer limit(ctrl.get_executor());
  limit.expires_after(engine.config.data_accept_timeout);
  // Closing pasv makes the pending async_accept fail, which breaks the loop below. The limit
  // covers the whole wait; refused connections do not extend it.
  limit.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) {
      error_code ignored;
      self->pasv.close(ignored);
    }
  });
  error_code peer_ec;
  const auto expected = ctrl.remote_endpoint(peer_ec).address();
  for (;;) {
    error_code ec;
    tcp::socket s(ctrl.get_executor());
    co_await pasv.async_accept(s, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto from = s.remote_endpoint(ec);
    if (!ec && !peer_ec && from.address() == expected) {
      data = std::move(s);
      break;
    }
    ZV_WARN(kFtpTarget, "[FTP] connexion de données refusée depuis {}",
            ec ? "?" : from.address().to_string());
  }
  limit.cancel();
  error_code ignored;
  pasv.close(ignored);
  co_return data.is_open();
}

// The listing is complete before this starts, so a bad path has been answered with 550 and no data
// connection was taken.
awaitable<void> Session::transfer_list(const std::string& body) {
  if (!co_await reply("150 Opening data connection for directory list.")) co_return;
  if (!co_await accept_data()) {
    co_await reply("425 Cannot open data connection.");
    co_return;
  }
  error_code ec;
  co_await asio::async_write(data, asio::buffer(body), asio::redirect_error(use_awaitable, ec));
  data.close(ec);
  const char* answer = ec ? "426 Connection closed; transfer aborted." : "226 Transfer complete.";
  co_await reply(answer);
}

awaitable<void> Session::transfer_retr(const std::string& path) {
  // Taken even if the transfer then fails, so that an old offset cannot reach a later file.
  const auto offset = std::exchange(state.rest, 0);
  // Opened before "150", so a missing file is answered with 550 and the passive listener stays
  // open for the next try.
  auto f = storage->get(path, offset);
  if (!f) {
    co_await reply("550 " + f.error());
    co_return;
  }
  if (!co_await reply("150 Opening BINARY mode data connection.")) co_return;
  if (!co_await accept_data()) {
    co_await reply("425 Cannot open data connection.");
    co_return;
  }
  std::vector<char> buf(256 * 1024);
  error_code ec;
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(f->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    co_await asio::async_write(data, asio::buffer(buf.data(), std::size_t(n)),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  // The client learns the end of the file from the closed connection, so this comes before the
  // final reply. The result goes to ignored because ec still holds the outcome of the last write
  // for the answer.
  data.close(ignored);
  const char* answer =
      ec || failed ? "426 Connection closed; transfer aborted." : "226 Transfer complete.";
  co_await reply(answer);
}

namespace {

// Feeds an upload from the data socket to Storage::put. Zero bytes means the client closed its
// side in the normal way; a reset, or a close() on this side, comes back as a failure, so put can
// tell a broken transfer from one that ended. It refers to the session's socket without owning it.
class SocketSource final : public ByteSource {
 public:
  explicit SocketSource(tcp::socket& s) : s_(s) {}
  awaitable<Result<std::size_t>> read(asio::mutable_buffer into) override {
    error_code ec;
    std::size_t n = co_await s_.async_read_some(into, asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::size_t(0);
    if (ec) co_return fail(ec.message());
    co_return n;
  }

 private:
  tcp::socket& s_;
};

}  // namespace

awaitable<void> Session::transfer_stor(const std::string& path, bool append) {
  const auto offset = std::exchange(state.rest, 0);
  // A plain STOR from 0 skips this check. It comes before "150", while the client has not yet been
  // told to send.
  if (offset > 0 || append) {
    // The restart cannot be honoured: the client sends its file again from the start.
    if (auto ok = storage->check_continuation(path, offset, append); !ok) {
      co_await reply("554 " + ok.error());
      co_return;
    }
  }
  if (!co_await reply("150 Ok to send data.")) co_return;
  if (!co_await accept_data()) {
    co_await reply("425 Cannot open data connection.");
    co_return;
  }
  SocketSource src(data);
  auto r = co_await storage->put(src, path, offset, append);
  error_code ignored;
  data.close(ignored);
  const std::string answer =
      r ? std::string("226 Transfer complete.") : "451 Transfer aborted: " + r.error();
  co_await reply(answer);
}

// The engine outlives its loop: stop() joins the thread before the engine goes.
awaitable<void> FtpEngine::Impl::accept_loop() {
  for (;;) {
    error_code ec;
    tcp::socket s(io);
    co_await acceptor.async_accept(s, asio::redirect_error(use_awaitable, ec));
    // An accept error ends the listener for good, while open sessions go on. stop() sets stopping
    // before it closes the acceptor, so a wanted end is not reported through on_failure.
    if (ec) {
      if (!stopping && config.on_failure) config.on_failure(ec.message());
      co_return;
    }
    // Replies are small writes that wait on the client's delayed acknowledgement otherwise:
    // "226" after a STOR would lag tens of milliseconds behind the data.
    s.set_option(tcp::no_delay(true), ec);
    auto session = std::make_shared<Session>(*this, std::move(s));
    sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
    sessions.push_back(session);
    asio::co_spawn(io, Session::run(session), log_failure);
  }
}

Result<std::shared_ptr<FtpEngine>> FtpEngine::start(EngineConfig config,
                                                    const camera_net::Endpoint& at) {
  auto impl = std::make_shared<Impl>();
  impl->config = std::move(config);
  error_code ec;
  auto addr = asio::ip::make_address(at.address, ec);
  if (ec) return fail(ec.message());
  tcp::endpoint ep(addr, at.port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only while ec is clear, so the error returned is that of the first step that
  // failed. reuse_address lets a restarted server bind while old connections linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec.message());
  // Queued before the thread starts, because run() returns as soon as it finds no work.
  asio::co_spawn(impl->io, impl->accept_loop(), log_failure);
  // The thread holds a plain pointer; it stays valid because ~FtpEngine joins the thread before
  // impl_ is released.
  impl->thread = std::thread([impl = impl.get()] { impl->io.run(); });
  return std::make_shared<FtpEngine>(impl);
}

// Gives the port really bound when start() was asked for port 0, and 0 once the listener is
// closed.
std::uint16_t FtpEngine::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void FtpEngine::stop() {
  // The destructor calls this as well, so a repeat must do nothing. A concurrent caller waits here
  // until the first has joined the thread.
  std::call_once(impl_->stopped, [this] {
    // stopping, the session list and the sockets belong to the io thread, so the closing is posted
    // to it.
    asio::post(impl_->io, [impl = impl_.get()] {
      impl->stopping = true;
      error_code ec;
      impl->acceptor.close(ec);
      for (auto& w : impl->sessions)
        if (auto s = w.lock()) s->close();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
  });
}

FtpEngine::~FtpEngine() { stop(); }

}  // namespace zv::ftp_server
