// Fetching an image still held by a camera on the network (an "http://" or "https://" path
// handed to the import) into a folder of its own under the import's temporary folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace zv::ingest {

struct DownloadError {
  enum class Kind { Busy, NotFound, Http, Network };
  Kind kind = Kind::Network;
  std::uint16_t status = 0;  // Http only
  std::string message;       // Http and Network

  // "Appareil occupé (503)", "Image absente du boîtier (...)", "HTTP 500: ...",
  // "Erreur réseau: ...".
  std::string text() const;
};

using DownloadResult = std::variant<std::filesystem::path, DownloadError>;

// Limits of one attempt. A body past max_bytes or an attempt past total_deadline fails as
// Network; the attempt's folder is removed on every failure.
struct DownloadLimits {
  std::uint64_t max_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};  // longest stall between data
  std::chrono::milliseconds total_deadline{300'000};
  // Waits between retries; tests shorten them.
  std::chrono::milliseconds busy_first_delay{500};
  std::chrono::milliseconds busy_max_delay{5'000};
  std::chrono::milliseconds not_found_delay{1'000};
};

// One GET, no retry.
DownloadResult download_once(const std::string& url, const std::filesystem::path& temp_dir,
                             const DownloadLimits& limits = {});

// Retries while the camera answers 503 (up to 10 times) or 404 (up to 3 times).
DownloadResult download_with_retry(const std::string& url, const std::filesystem::path& temp_dir,
                                   const DownloadLimits& limits = {});

}  // namespace zv::ingest
