// The application's log: its outputs and caps, the crash handler, the purge of old rotated
// files, and the page's two log commands.
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

#include "shell.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/log_text.h"
#include "zelvio/core/time.h"
#include "zelvio/host/log_file.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/shell_open.h"

namespace zv::shell {
namespace fs = std::filesystem;
namespace {

// The targets the libraries we build on log under, each held to a lower verbosity than ours.
constexpr const char* kHttp2Target = "nghttp2";               // HTTP/2 protocol (libcurl's layer)
constexpr const char* kHttpTarget = "beast::http";            // HTTP protocol (Boost.Beast)
constexpr const char* kHttpUtilTarget = "curl_url";           // HTTP utilities (libcurl URL API)
constexpr const char* kTlsTarget = "openssl";                 // TLS
constexpr const char* kHttpClientTarget = "curl";             // HTTP client (libcurl)
constexpr const char* kWebSocketTarget = "beast::websocket";  // WebSocket protocol
constexpr const char* kWebSocketAsioTarget = "asio::websocket";  // WebSocket over the runtime
constexpr const char* kUpdaterTarget = "zelvio_host::updater";   // the host's updater plugin
constexpr const char* kGpuCoreTarget = "vulkan";                 // GPU core: loader, validation
constexpr const char* kShaderTarget = "glslang";                 // shader compiler
constexpr const char* kGpuBackendTarget = "mesa";                // GPU back end (driver)

std::vector<log::TargetCap> log_target_filter() {
  using log::Level;
  return {
      {kHttp2Target, Level::info},         {kHttpTarget, Level::info},
      {kHttpUtilTarget, Level::info},      {kTlsTarget, Level::info},
      {kHttpClientTarget, Level::info},    {kWebSocketTarget, Level::info},
      {kWebSocketAsioTarget, Level::info}, {kUpdaterTarget, Level::info},
      {kGpuCoreTarget, Level::info},       {kShaderTarget, Level::warn},
      {kGpuBackendTarget, Level::warn},
  };
}

// Invalid UTF-8 becomes U+FFFD; the JSON writer already knows how.
std::string utf8_lossy(const std::string& s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// ---- crash handler ----------------------------------------------------------------------

// Where the signal path appends its line; fixed at installation so that the handler only
// needs open/write/close.
char g_crash_log_path[4096];
std::atomic<bool> g_crash_log_ready{false};
// The first fatal error is logged; a second one (abort after terminate) is not.
std::atomic<bool> g_panicking{false};
std::terminate_handler g_prev_terminate = nullptr;

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_prev_actions[std::size(kFatalSignals)];

void remember_crash_log_path(const fs::path& p) {
  const std::string& s = p.native();
  if (s.size() >= sizeof g_crash_log_path) return;
  g_crash_log_ready = false;
  std::memcpy(g_crash_log_path, s.c_str(), s.size() + 1);
  g_crash_log_ready = true;
}

// A fixed buffer filled without allocating, for the signal path.
class SignalSafeLine {
 public:
  void put(const char* s) {
    while (*s && n_ < sizeof buf_) buf_[n_++] = *s++;
  }
  void num(long v, int width) {
    char d[20];
    int k = 0;
    do {
      d[k++] = char('0' + v % 10);
      v /= 10;
    } while (v > 0 && k < 20);
    while (k < width && k < 20) d[k++] = '0';
    while (k > 0 && n_ < sizeof buf_) buf_[n_++] = d[--k];
  }
  void hex(std::uintptr_t v) {
    put("0x");
    char d[16];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v & 0xf];
      v >>= 4;
    } while (v > 0);
    while (k > 0 && n_ < sizeof buf_) buf_[n_++] = d[--k];
  }
  void write_to(int fd) const {
    std::size_t done = 0;
    while (done < n_) {
      ssize_t w = ::write(fd, buf_ + done, n_ - done);
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        return;
      }
      done += std::size_t(w);
    }
  }

 private:
  char buf_[1024];
  std::size_t n_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
  }
  return "signal";
}

const char* signal_text(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Segmentation fault";
    case SIGABRT:
      return "Aborted";
    case SIGBUS:
      return "Bus error";
    case SIGFPE:
      return "Floating point exception";
    case SIGILL:
      return "Illegal instruction";
  }
  return "Fatal signal";
}

// Same line as the log would write, built by hand: the log's own path takes locks and
// allocates, which a crashed thread may hold or have broken.
void write_signal_panic(int sig, const siginfo_t* info) {
  if (!g_crash_log_ready) return;
  auto f = utc_fields(std::chrono::system_clock::now());
  SignalSafeLine l;
  l.put("[");
  l.num(f.year, 4);
  l.put("-");
  l.num(f.month, 2);
  l.put("-");
  l.num(f.day, 2);
  l.put("][");
  l.num(f.hour, 2);
  l.put(":");
  l.num(f.minute, 2);
  l.put(":");
  l.num(f.second, 2);
  l.put("][");
  l.put(kRootTarget);
  l.put("][ERROR] PANIC à ");
  l.put(signal_name(sig));
  l.put(" : ");
  l.put(signal_name(sig));
  // Only a fault raised by the processor carries an address worth reading.
  if (info && info->si_code > 0 && sig != SIGABRT) {
    l.put(" at address ");
    l.hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  }
  l.put(":\n");
  l.put(signal_text(sig));
  l.put("\n");
  int fd = ::open(g_crash_log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  l.write_to(fd);
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  std::size_t i = 0;
  while (i < std::size(kFatalSignals) && kFatalSignals[i] != sig) ++i;
  // Whoever handled the signal before us (the default, a sanitizer) takes it from here, so
  // the process ends as it would have without us.
  if (i < std::size(kFatalSignals)) ::sigaction(sig, &g_prev_actions[i], nullptr);
  if (!g_panicking.exchange(true)) write_signal_panic(sig, info);
  // A processor fault repeats on return; a sent signal is sent again and delivered on return.
  if (!info || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
  errno = saved_errno;
}

std::string current_exception_text() {
  std::exception_ptr ep = std::current_exception();
  if (!ep) return "terminate called without an active exception";
  std::string type = "unknown";
  if (const std::type_info* ti = abi::__cxa_current_exception_type()) {
    int status = 0;
    char* name = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
    type = status == 0 && name ? name : ti->name();
    std::free(name);
  }
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return "uncaught exception of type " + type + ": " + e.what();
  } catch (...) {
    return "uncaught exception of type " + type;
  }
}

[[noreturn]] void on_terminate() {
  if (!g_panicking.exchange(true)) {
    // An uncaught exception carries no source location; the hook is the best place known.
    const char* where = "std::terminate";
    ZV_ERROR(kRootTarget, "PANIC à {} : {}:\n{}", where, where, current_exception_text());
  }
  if (g_prev_terminate) g_prev_terminate();
  std::abort();
}

// A crash on an overflowed stack needs another stack to run its handler on.
void ensure_alternate_stack() {
  static char stack[64 * 1024];
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t s{};
  s.ss_sp = stack;
  s.ss_size = sizeof stack;
  ::sigaltstack(&s, nullptr);
}

// ---- commands ---------------------------------------------------------------------------

log::Level frontend_level(const std::string& word) {
  if (word == "error") return log::Level::error;
  if (word == "warn") return log::Level::warn;
  if (word == "debug") return log::Level::debug;
  return log::Level::info;
}

Result<json> log_from_frontend(cmd::Ctx& c) {
  const auto level = c.req<std::string>("level");
  const auto message = c.req<std::string>("message");
  const auto data = c.opt<json>("data");
  std::string text = "[JS] " + log::escape_controls(message);
  if (data) text += " | " + dump_compact(*data);
  ZV_LOG(frontend_level(level), kRootTarget, "{}", text);
  return json(nullptr);
}

Result<json> open_log_dir(cmd::Ctx&) {
  auto dir = host::app_log_dir();
  if (!dir) return fail("Dossier de logs introuvable: " + dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail("Dossier de logs inaccessible: " + error_code_text(ec));
  if (auto s = host::open_folder(*dir); !s)
    return fail("Erreur ouverture explorateur: " + s.error());
  return json(utf8_lossy(dir->string()));
}

}  // namespace

Status install_logging(host::App app) {
  auto dir = host::app_log_dir();
  if (!dir) return fail("Journal non installé: " + dir.error());
  auto opened = host::LogFile::open(*dir);
  if (!opened) return fail("Journal non installé: " + opened.error());
  std::shared_ptr<host::LogFile> file = std::move(opened).value();
  remember_crash_log_path(file->path());

  log::Config config;
  config.max_level = log::Level::debug;
  config.caps = log_target_filter();
  // Reported once per run of failures, on standard error: the log cannot report itself.
  auto failing = std::make_shared<std::atomic<bool>>(false);
  config.outputs.push_back([file, failing](log::Level, std::string_view, const std::string& line) {
    auto s = file->write_line(line);
    if (s) {
      failing->store(false);
    } else if (!failing->exchange(true)) {
      std::fprintf(stderr, "[Log] écriture du journal impossible: %s\n", s.error().c_str());
    }
  });
  config.outputs.push_back([app](log::Level level, std::string_view, const std::string& line) {
    (void)app.emit("log://log", json{{"message", line}, {"level", log::level_number(level)}});
  });
  log::install(std::move(config));
  return {};
}

void install_crash_handler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  g_prev_terminate = std::set_terminate(on_terminate);
  ensure_alternate_stack();
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i)
    ::sigaction(kFatalSignals[i], &sa, &g_prev_actions[i]);
}

void purge_old_logs(const fs::path& dir, std::size_t keep) {
  // "app_YYYY-MM-DD_HH-MM-SS.log"
  constexpr std::size_t kRotatedNameLength = 27;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() != kRotatedNameLength || name.rfind("app_", 0) != 0 ||
        name.compare(name.size() - 4, 4, ".log") != 0 || utf8_lossy(name) != name)
      continue;
    names.push_back(std::move(name));
  }
  if (names.size() <= keep) return;
  // The time in the name sorts as text.
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size() - keep; ++i) {
    const fs::path p = dir / names[i];
    if (::unlink(p.c_str()) == 0) {
      ZV_INFO(kRootTarget, "[Log] archive purgée: {}", names[i]);
    } else {
      const int err = errno;
      ZV_WARN(kRootTarget, "[Log] purge impossible {}: {}", names[i], os_error_text(err));
    }
  }
}

void register_logging_commands(cmd::Registry& r) {
  r.add("log_from_frontend", cmd::Mode::Sync, &log_from_frontend);
  r.add("open_log_dir", cmd::Mode::Sync, &open_log_dir);
}

}  // namespace zv::shell
