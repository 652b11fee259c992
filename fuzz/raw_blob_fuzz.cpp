// The pixel file the RAW decoder program leaves for the application, and its EXIF answer line.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "raw_client_detail.h"
#include "zelvio/imaging/exif.h"

namespace fs = std::filesystem;

namespace {
const fs::path g_file = zv::fuzz::scratch_file("zelvio-fuzz-blob", "decoded.bin");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zv::fuzz::put_file(g_file, bytes);
  (void)zv::imaging::detail::read_sidecar_blob(g_file);
  (void)zv::imaging::parse_sidecar_exif(bytes);
  return 0;
}
