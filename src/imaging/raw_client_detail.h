// Inner steps of the RAW decoder client, open to the tests: they name the program explicitly
// instead of going through the process-wide lookup.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/imaging/raw_client.h"

namespace zv::imaging::detail {

namespace fs = std::filesystem;

// The program's path, searched for on the first get() and kept, success or failure, for the
// locator's life: a program installed after a failed search is not seen.
class SidecarLocator {
 public:
  using ExeFn = std::function<Result<fs::path>()>;
  // `override_path`, when non-empty, is the candidate instead of the executable's folder.
  SidecarLocator(ExeFn current_exe, std::optional<std::string> override_path);
  Result<fs::path> get();

 private:
  ExeFn current_exe_;
  std::optional<std::string> override_;
  std::once_flag once_;
  std::optional<Result<fs::path>> outcome_;
};

// `timeout` shortened by the ZELVIO_SIDECAR_DELAY_MS value (digits, one optional "+", not 0),
// stopping at zero; any other text, or none, leaves it as it is.
std::chrono::nanoseconds effective_timeout(std::chrono::nanoseconds timeout, const char* delay);

Result<SidecarOutput> run_sidecar_program(const fs::path& program,
                                          const std::vector<std::string>& args,
                                          std::uint64_t timeout_secs);
Result<RgbImage> decode_raw_with(const fs::path& program, const fs::path& raw_path);
Result<std::pair<std::uint32_t, std::uint32_t>> raw_dimensions_with(const fs::path& program,
                                                                    const fs::path& raw_path);
// Reads and checks a pixel blob file.
Result<RgbImage> read_sidecar_blob(const fs::path& blob_path);

}  // namespace zv::imaging::detail
