// A colour table file a user picks, read as .cube and as .3dl (the reader goes by the name's
// extension, and its only input is a path).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "fuzz_files.h"
#include "zelvio/gpu/model/lut_files.h"

namespace fs = std::filesystem;

namespace {
const fs::path g_dir = zv::fuzz::make_dir("zelvio-fuzz-lut");
const fs::path g_cube = g_dir / "table.cube";
const fs::path g_3dl = g_dir / "table.3dl";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zv::fuzz::put_file(g_cube, bytes);
  zv::fuzz::put_file(g_3dl, bytes);
  (void)zv::gpu::parse_lut_file(g_cube.string());
  (void)zv::gpu::parse_lut_file(g_3dl.string());
  return 0;
}
