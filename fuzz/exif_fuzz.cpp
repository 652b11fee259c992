// A photo file's metadata as the import reads it (JPEG, TIFF and TIFF-based RAW, PNG, WebP,
// HEIF), from a file since that is the reader's only input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "zelvio/imaging/exif.h"

namespace fs = std::filesystem;

namespace {
const fs::path g_file = zv::fuzz::scratch_file("zelvio-fuzz-exif", "photo");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::put_file(g_file, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)zv::imaging::read_standard_exif(g_file);
  return 0;
}
