#include "zelvio/imaging/raw_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "raw_client_detail.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/text.h"
#include "zelvio/core/time.h"
#include "zelvio/host/paths.h"
#include "zelvio/host/process.h"
#include "zelvio/imaging/decode.h"

namespace zv::imaging {

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProgramName = "zelvio-raw-decoder";
constexpr const char* kProgramOverrideEnv = "ZELVIO_RAW_DECODER_EXE";
constexpr const char* kDelayEnv = "ZELVIO_SIDECAR_DELAY_MS";
// The decoder parses files from outside: a fault in its RAW library must not let it take the
// machine's memory or cores. A 60-MP RAW needs about 1 GiB. ASan reserves terabytes of address
// space up front, so a sanitizer build runs without that limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kDecoderAddressSpace = 0;
#else
constexpr std::uint64_t kDecoderAddressSpace = std::uint64_t(8) << 30;
#endif
constexpr std::uint64_t kDecodeTimeoutSecs = 120;
constexpr std::uint64_t kQueryTimeoutSecs = 30;
constexpr std::size_t kBlobHeader = 16;
// The program's status for a file that stops before its picture's data does.
constexpr int kDecoderEndsEarly = 3;

constexpr std::array<const char*, 25> kRawExtensions = {
    "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "orf", "rw2", "pef", "dng",
    "3fr", "fff", "iiq", "rwl", "srw", "erf", "kdc", "dcr", "mrw", "mef", "x3f", "raw"};

std::string utf8_lossy(const std::string& s) {
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace))
      .get<std::string>();
}

// "exit code: 2"; a code with its top bit set in hexadecimal, as crash codes read best.
std::string exit_status_text(const host::ChildResult& r) {
  if (r.exit_code < 0) {
    if (r.term_signal <= 0) return "signal (unknown)";
    const char* name = sigabbrev_np(r.term_signal);
    return "signal: " + std::to_string(r.term_signal) +
           (name ? std::string(" (SIG") + name + ")" : "");
  }
  const auto c = std::uint32_t(r.exit_code);
  if (c & 0x80000000u) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", c);
    return std::string("exit code: ") + buf;
  }
  return "exit code: " + std::to_string(c);
}

// Reads exactly `n` bytes; a short file is an error, as a partial blob is unusable.
Status read_exact(int fd, void* dst, std::size_t n) {
  auto* p = static_cast<unsigned char*>(dst);
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (got == 0) return fail("failed to fill whole buffer");
    p += got;
    n -= std::size_t(got);
  }
  return {};
}

std::uint32_t le32(const unsigned char* b) {
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The blob file: kept open by us for the whole decode, removed whatever the outcome.
struct TempBlob {
  std::string path;
  int fd = -1;
  ~TempBlob() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Status create_temp_blob(TempBlob& t) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string templ = (dir / "zelvio-raw-XXXXXX.bin").string();
  // Six random letters and digits, created exclusively (O_EXCL) and closed on exec, so that
  // the child never inherits our descriptor.
  const int fd = ::mkostemps(templ.data(), 4, O_CLOEXEC);
  if (fd < 0) return fail("create tempfile: " + last_os_error_text());
  t.fd = fd;
  t.path = templ;
  return {};
}

detail::SidecarLocator& process_locator() {
  static detail::SidecarLocator locator([] { return host::current_exe(); },
                                        []() -> std::optional<std::string> {
                                          const char* v = std::getenv(kProgramOverrideEnv);
                                          if (v && *v) return std::string(v);
                                          return std::nullopt;
                                        }());
  return locator;
}

}  // namespace

bool is_raw_extension_text(std::string_view lower_ext) {
  return std::find_if(kRawExtensions.begin(), kRawExtensions.end(),
                      [&](const char* e) { return lower_ext == e; }) != kRawExtensions.end();
}

bool is_raw_extension(const fs::path& path) {
  const auto ext = lower_extension(path.filename().string());
  return ext && is_raw_extension_text(*ext);
}

Result<SidecarDimensions> SidecarDimensions::from_json(const json& j) {
  if (!j.is_object()) return fail(invalid_type(j, "struct SidecarDimensions"));
  SidecarDimensions d;
  FieldReader r(j, "struct SidecarDimensions");
  r.req("width", d.width).req("height", d.height);
  return r.finish(d);
}

namespace detail {

SidecarLocator::SidecarLocator(ExeFn current_exe, std::optional<std::string> override_path)
    : current_exe_(std::move(current_exe)), override_(std::move(override_path)) {}

Result<fs::path> SidecarLocator::get() {
  std::call_once(once_, [this] {
    fs::path candidate;
    if (override_ && !override_->empty()) {
      candidate = *override_;
    } else {
      auto exe = current_exe_();
      if (!exe) {
        outcome_.emplace(fail("current_exe: " + exe.error()));
        return;
      }
      const fs::path dir = exe->parent_path();
      if (dir.empty()) {
        outcome_.emplace(fail("current_exe has no parent dir"));
        return;
      }
      candidate = dir / kProgramName;
    }
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) {
      outcome_.emplace(candidate);
    } else {
      outcome_.emplace(fail("sidecar binary not found near main executable. Looked at " +
                            candidate.string() +
                            ". Make sure `zelvio-raw-decoder` is built and present alongside "
                            "the main app."));
    }
  });
  return *outcome_;
}

nanoseconds effective_timeout(nanoseconds timeout, const char* delay) {
  if (!delay) return timeout;
  std::string_view v(delay);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return timeout;
  std::uint64_t ms = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return timeout;
    const std::uint64_t d = std::uint64_t(ch - '0');
    if (ms > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return timeout;  // overflow
    ms = ms * 10 + d;
  }
  if (ms == 0) return timeout;
  const auto limit_ms = std::uint64_t(duration_cast<milliseconds>(timeout).count());
  if (ms >= limit_ms) return nanoseconds(0);
  return timeout - duration_cast<nanoseconds>(milliseconds(ms));
}

Result<SidecarOutput> run_sidecar_program(const fs::path& program,
                                          const std::vector<std::string>& args,
                                          std::uint64_t timeout_secs) {
  const nanoseconds timeout =
      effective_timeout(duration_cast<nanoseconds>(seconds(timeout_secs)), std::getenv(kDelayEnv));
  host::ChildOptions opt;
  opt.args = args;
  // The host reads a zero deadline as "none": a zero time-out still kills at the first poll.
  opt.deadline = std::max(duration_cast<milliseconds>(timeout), milliseconds(1));
  opt.poll = milliseconds(100);
  opt.below_normal_priority = true;
  opt.capture_output = true;
  opt.max_address_space = kDecoderAddressSpace;
  // The library decodes on every core: CPU time may run that many times faster than the clock.
  opt.max_cpu_seconds =
      std::max<std::uint64_t>(timeout_secs, 1) * std::max(1u, std::thread::hardware_concurrency());
  // run_child kills the child's whole process group at the deadline and reaps it before it
  // returns, so no path below leaves a child behind.
  auto r = host::run_child(program.string(), opt);
  if (!r) return fail("spawn failed: " + r.error());
  if (r->timed_out)
    return fail("sidecar timeout after " + format_duration_debug(timeout) + " (processus tué)");
  if (r->exit_code == kDecoderEndsEarly) CutShortWatch::note();
  if (r->exit_code != 0)
    return fail("sidecar exited with " + exit_status_text(*r) + ": " +
                std::string(trim_ascii(utf8_lossy(r->err))));
  return SidecarOutput{std::move(r->out), std::move(r->err), 0};
}

Result<RgbImage> read_sidecar_blob(const fs::path& blob_path) {
  Fd in{::open(blob_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fail("open sidecar output: " + last_os_error_text());
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return fail("stat sidecar output: " + last_os_error_text());
  const auto len = std::uint64_t(st.st_size);
  if (len < kBlobHeader) return fail("sidecar blob too small (" + std::to_string(len) + " bytes)");
  unsigned char h[kBlobHeader];
  if (auto rr = read_exact(in.fd, h, sizeof h); !rr)
    return fail("read sidecar header: " + rr.error());
  if (std::memcmp(h, "ZVRD", 4) != 0) return fail("sidecar blob has wrong magic bytes");
  if (h[4] != 1)
    return fail("sidecar blob format version " + std::to_string(h[4]) +
                " unsupported (expected 1)");
  if (h[5] != 3)
    return fail("sidecar blob channels " + std::to_string(h[5]) + " unsupported (expected 3)");
  RgbImage img;
  img.width = le32(h + 8);
  img.height = le32(h + 12);
  // Saturating: a header whose product does not fit 64 bits can never match a real length.
  std::uint64_t expected = std::uint64_t(img.width) * img.height;
  expected = expected > std::numeric_limits<std::uint64_t>::max() / 3
                 ? std::numeric_limits<std::uint64_t>::max()
                 : expected * 3;
  if (len - kBlobHeader != expected)
    return fail("sidecar blob pixel size mismatch (got " + std::to_string(len - kBlobHeader) +
                ", expected " + std::to_string(expected) + ")");
  // Allocated only now, at the size the file really has.
  img.rgb.resize(std::size_t(expected));
  if (auto rr = read_exact(in.fd, img.rgb.data(), img.rgb.size()); !rr)
    return fail("read sidecar pixels: " + rr.error());
  return img;
}

Result<RgbImage> decode_raw_with(const fs::path& program, const fs::path& raw_path) {
  TempBlob blob;
  ZV_TRY_VOID(create_temp_blob(blob));
  ZV_TRY_VOID(run_sidecar_program(program,
                                  {"decode", "--input", raw_path.string(), "--output", blob.path},
                                  kDecodeTimeoutSecs));
  return read_sidecar_blob(blob.path);
}

Result<std::pair<std::uint32_t, std::uint32_t>> raw_dimensions_with(const fs::path& program,
                                                                    const fs::path& raw_path) {
  ZV_TRY(auto out, run_sidecar_program(program, {"dimensions", "--input", raw_path.string()},
                                       kQueryTimeoutSecs));
  auto parse_error = [&](const std::string& e) {
    return fail("parse dimensions JSON: " + e + " (raw: " + utf8_lossy(out.out) + ")");
  };
  auto j = parse_json_strict(out.out);
  if (!j) return parse_error(j.error());
  auto d = SidecarDimensions::from_json(*j);
  if (!d) return parse_error(d.error());
  return std::pair{d->width, d->height};
}

}  // namespace detail

Result<SidecarOutput> run_sidecar(const std::vector<std::string>& args,
                                  std::uint64_t timeout_secs) {
  ZV_TRY(auto program, process_locator().get());
  return detail::run_sidecar_program(program, args, timeout_secs);
}

Result<RgbImage> decode_raw_via_sidecar(const fs::path& raw_path) {
  ZV_TRY(auto program, process_locator().get());
  return detail::decode_raw_with(program, raw_path);
}

Result<std::pair<std::uint32_t, std::uint32_t>> raw_dimensions_via_sidecar(
    const fs::path& raw_path) {
  ZV_TRY(auto program, process_locator().get());
  return detail::raw_dimensions_with(program, raw_path);
}

}  // namespace zv::imaging
