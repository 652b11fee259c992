// The application's side of the RAW decoder program: camera RAW files are never decoded in
// this process. Each call starts `zelvio-raw-decoder` (found beside the running executable) as
// a hidden child at below-normal priority with a deadline, and kills and reaps it on every
// failure path. All calls block the calling thread, log nothing, and may run concurrently on
// any threads: each run has its own child, pipes and temporary file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/imaging/image.h"

namespace zv::imaging {

// True when the lower-cased extension of the last path component is one of the 25 camera
// RAW extensions ("cr2", "nef", "dng", ...). ".cr2" (a leading dot only) has no extension.
// Nothing is read from the file.
bool is_raw_extension(const std::filesystem::path& path);
// The same test of an extension already lower-cased, without its dot ("nef").
bool is_raw_extension_text(std::string_view lower_ext);

// One successful run: what the program wrote, and its exit code (always 0 here).
struct SidecarOutput {
  std::string out;
  std::string err;
  std::int32_t exit_code = 0;
};

// What `dimensions` prints: {"width": u32, "height": u32}, both required.
struct SidecarDimensions {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  static Result<SidecarDimensions> from_json(const json& j);
};

// Runs the program with `args` (one argument each) under `timeout_secs`, shortened by
// ZELVIO_SIDECAR_DELAY_MS (read on every call). Fails with "sidecar exited with exit code: 2:
// bad input", "sidecar timeout after 118.5s (processus tué)", "spawn failed: …" or the cached
// not-found message ("sidecar binary not found near main executable. Looked at …").
// The program's path is looked up once per process: beside current_exe(), or the file named by
// ZELVIO_RAW_DECODER_EXE when that is set (tests and development builds).
Result<SidecarOutput> run_sidecar(const std::vector<std::string>& args, std::uint64_t timeout_secs);

// `decode` (120 s) into a fresh "zelvio-raw-XXXXXX.bin" in the temporary folder, read back and
// checked against its "ZVRD" header; the file is deleted whatever the outcome. Fails with
// run_sidecar's message or "sidecar blob has wrong magic bytes", "sidecar blob pixel size
// mismatch (got …, expected …)", "create tempfile: …" and the like.
Result<RgbImage> decode_raw_via_sidecar(const std::filesystem::path& raw_path);

// `dimensions` (30 s): the stored (width, height), before orientation. Fails with
// run_sidecar's message or "parse dimensions JSON: … (raw: …)".
Result<std::pair<std::uint32_t, std::uint32_t>> raw_dimensions_via_sidecar(
    const std::filesystem::path& raw_path);

}  // namespace zv::imaging
