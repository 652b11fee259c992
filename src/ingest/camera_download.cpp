/*
 * Fetches one picture over HTTP or HTTPS into a folder of its own under the temporary directory,
 * trying again when the camera answers 503 or 404. download_with_retry loops over download_once,
 * which runs a blocking curl transfer; the two callbacks share a Transfer with it and leave the
 * reason for an abort in `failure`. The kind of the error decides whether another attempt follows.
 * After a success the folder stays, and removing it is up to the caller.
 */
#include "zelvio/ingest/camera_download.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "zelvio/core/errors.h"
#include "zelvio/core/log.h"
#include "zelvio/core/uuid.h"
#include "zelvio/imaging/safe_names.h"

namespace fs = std::filesystem;

namespace zv::ingest {

namespace {

constexpr const char* kTarget = "zelvio_lib::ingest::commands";
constexpr int kBusyLimit = 10;
constexpr int kNotFoundLimit = 3;

DownloadError network(std::string message) {
  return DownloadError{DownloadError::Kind::Network, 0, std::move(message)};
}

// The buffer's text is more precise than curl's generic one but may be empty, hence the test of
// its first character.
std::string describe_request_error(CURLcode code, const char* errbuf) {
  if (code == CURLE_OPERATION_TIMEDOUT) return "délai dépassé, l'appareil ne répond plus";
  if (errbuf && *errbuf) return errbuf;
  return curl_easy_strerror(code);
}

// The last path segment of the URL, query and fragment left out, reduced to a safe name.
std::string url_file_name(const std::string& url) {
  // The query goes first, since it may hold slashes of its own: `/dcim/IMG_1.JPG?from=a/b` gives
  // IMG_1.JPG. A URL ending in a slash gives an empty name, which download_once reports as an
  // error.
  std::string path = url.substr(0, url.find_first_of("?#"));
  const auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty()) return {};
  return imaging::safe_base_name(last);
}

// State of a single attempt. There is no destructor, so download_once has to close `out` and clean
// up `curl` itself.
struct Transfer {
  CURL* curl = nullptr;
  fs::path file;
  std::FILE* out = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t max_bytes = 0;
  // Lets download_once word a failure during the body differently from one before it.
  bool headers_done = false;
  bool opened = false;
  std::optional<std::string> failure;  // set by a callback that aborted the transfer

  // Stays 0 until a response has arrived, which ok_status counts as a failure.
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool ok_status() const {
    const long s = status();
    return s >= 200 && s <= 299;
  }
  // Called with the first body bytes of a 2xx answer, so an error status creates no file.
  bool open() {
    if (opened) return true;
    out = std::fopen(file.c_str(), "wb");
    if (!out) failure = "Erreur création fichier temp: " + os_error_text(errno);
    opened = out != nullptr;
    return opened;
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // The blank line closes a header block; interim 1xx blocks are followed by the real one.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    const long s = t->status();
    if (s >= 200) t->headers_done = true;
  }
  // Any other count would make curl abort the transfer.
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // Claiming the whole chunk lets the transfer end normally, so that download_once can report the
  // HTTP status instead of a write error.
  if (!t->ok_status()) return len;  // an error page is not kept
  // Tested before writing, so the file cannot pass the limit: with 90 bytes written and a limit of
  // 100, a chunk of 10 is kept and one of 11 aborts.
  if (t->bytes + len > t->max_bytes) {
    t->failure = "Erreur lecture données: fichier trop volumineux (plus de " +
                 std::to_string(t->max_bytes) + " octets)";
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->open()) return CURL_WRITEFUNC_ERROR;
  if (std::fwrite(data, 1, len, t->out) != len) {
    t->failure = "Erreur écriture fichier: " + os_error_text(errno);
    return CURL_WRITEFUNC_ERROR;
  }
  t->bytes += len;
  return len;
}

void curl_init_once() {
  static std::once_flag once;
  // Concurrent first downloads wait here until the global initialisation is over.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string DownloadError::text() const {
  switch (kind) {
    case Kind::Busy:
      return "Appareil occupé (503)";
    case Kind::NotFound:
      return "Image absente du boîtier (effacée, ou pas encore écrite sur la carte)";
    case Kind::Http:
      return "HTTP " + std::to_string(status) + ": " + message;
    case Kind::Network:
      return "Erreur réseau: " + message;
  }
  return message;
}

DownloadResult download_once(const std::string& url, const fs::path& temp_dir,
                             const DownloadLimits& limits) {
  const auto start = std::chrono::steady_clock::now();
  const std::string name = url_file_name(url);

  // The random part keeps downloads of the same file name apart and lets the folder be deleted
  // whole.
  const fs::path folder = temp_dir / uuid_v4().substr(0, 8);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return network("Erreur création dossier temp: " + error_code_text(ec));
  // A failed attempt leaves nothing behind.
  auto failed = [&](DownloadError e) -> DownloadResult {
    std::error_code rm;
    fs::remove_all(folder, rm);
    return e;
  };
  if (name.empty()) {
    // Nothing to name the file after: opening the folder itself as a file fails.
    std::FILE* f = std::fopen(folder.c_str(), "wb");
    // Saved before fclose and remove_all, either of which may change errno.
    const int err = errno;
    if (f) std::fclose(f);
    return failed(network("Erreur création fichier temp: " + os_error_text(err)));
  }

  curl_init_once();
  Transfer t;
  t.curl = curl_easy_init();
  if (!t.curl) return failed(network("client HTTP indisponible"));
  t.file = folder / name;
  t.max_bytes = limits.max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(t.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this, curl may use signals for its time-outs, which does not suit a program with
  // several threads.
  curl_easy_setopt(t.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(t.curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect_timeout.count()));
  curl_easy_setopt(t.curl, CURLOPT_TIMEOUT_MS, long(limits.total_deadline.count()));
  // A camera that stops sending for the read time-out counts as gone.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // curl takes whole seconds here: 1500 ms rounds up to 2, and 0 ms becomes 1 because 0 would
  // switch the check off.
  curl_easy_setopt(t.curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, long((limits.read_timeout.count() + 999) / 1000)));
  curl_easy_setopt(t.curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(t.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(t.curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(t.curl, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(t.curl);
  // Read before the cleanup, as the response code lives in the handle.
  const long status = t.status();
  const bool headers_done = t.headers_done;
  curl_easy_cleanup(t.curl);
  t.curl = nullptr;
  // fclose comes first in the condition so that an open file is closed in every case. It also
  // flushes the last bytes, so a full disk may show only here; an earlier failure keeps its own
  // message.
  if (t.out && std::fclose(t.out) != 0 && !t.failure && rc == CURLE_OK)
    t.failure = "Erreur écriture fichier: " + os_error_text(errno);
  t.out = nullptr;

  // The callback's reason goes ahead of curl's code, which would only speak of a failed write.
  if (t.failure) return failed(network(*t.failure));
  if (rc != CURLE_OK) {
    const std::string why = describe_request_error(rc, errbuf);
    const bool in_body = headers_done && status >= 200 && status <= 299;
    return failed(network(in_body ? "Erreur lecture données: " + why : why));
  }
  if (status == 404) return failed({DownloadError::Kind::NotFound, 0, {}});
  if (status == 503) return failed({DownloadError::Kind::Busy, 0, {}});
  // Redirects end here too, since curl does not follow them unless asked.
  if (status < 200 || status > 299)
    return failed({DownloadError::Kind::Http, std::uint16_t(status), "impossible de télécharger"});
  if (!t.opened) {  // an empty body still gives a file
    if (!t.open()) return failed(network(*t.failure));
    std::fclose(t.out);
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  // At least 1, so the rate does not divide by zero. Bytes per millisecond equal thousands of
  // bytes per second: 5,000,000 bytes in 250 ms give 20,000.
  const std::uint64_t ms = elapsed > 0 ? std::uint64_t(elapsed) : 1;
  ZV_INFO(kTarget, "[Download] ✓ {} téléchargé : {} octets en {} ms ({} Ko/s)", name, t.bytes, ms,
          t.bytes / ms);
  return t.file;
}

// The two kinds are counted apart, so a call makes at most 1 + 10 + 3 = 14 attempts. Other errors
// end it at once.
DownloadResult download_with_retry(const std::string& url, const fs::path& temp_dir,
                                   const DownloadLimits& limits) {
  auto busy_delay = limits.busy_first_delay;
  int busy = 0, not_found = 0;
  for (;;) {
    auto r = download_once(url, temp_dir, limits);
    if (auto* p = std::get_if<fs::path>(&r)) {
      if (busy + not_found > 0)
        ZV_INFO(kTarget, "[Download] ✓ Succès après {} retry(s)", busy + not_found);
      return *p;
    }
    const auto& e = std::get<DownloadError>(r);
    if (e.kind == DownloadError::Kind::Busy && busy < kBusyLimit) {
      ++busy;
      ZV_WARN(kTarget, "[Download] ⏳ Appareil occupé, retry {}/{} dans {}ms...", busy, kBusyLimit,
              busy_delay.count());
      std::this_thread::sleep_for(busy_delay);
      // With a first delay of 200 ms and a maximum of 1000, the waits are 200, 400, 800, 1000,
      // 1000.
      busy_delay = std::min(busy_delay * 2, limits.busy_max_delay);
      continue;
    }
    if (e.kind == DownloadError::Kind::NotFound && not_found < kNotFoundLimit) {
      ++not_found;
      ZV_WARN(kTarget,
              "[Download] ⏳ Image pas (encore) sur le boîtier (404), essai {}/{} dans {}ms...",
              not_found, kNotFoundLimit, limits.not_found_delay.count());
      std::this_thread::sleep_for(limits.not_found_delay);
      continue;
    }
    // The last error keeps its kind, from which import_download tells a busy camera.
    return r;
  }
}

}  // namespace zv::ingest
