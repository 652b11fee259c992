// A case package file someone hands over: the archive, its manifest and rows, the checks that
// they form one case, and the extraction of each original with its hash checked.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "fuzz_files.h"
#include "zelvio/envoi/lecture.h"

namespace {
const std::filesystem::path g_file = zv::fuzz::scratch_file("zelvio-fuzz-envoi", "cas.zelvio");
const std::filesystem::path g_out = g_file.parent_path() / "original";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::envoi;
  zv::fuzz::put_file(g_file, std::string_view(reinterpret_cast<const char*>(data), size));
  auto pkg = open_envoi_file(g_file);
  if (!pkg) return 0;
  auto rows = read_envoi_rows(*pkg);
  if (!rows) return 0;
  auto originals = check_envoi_rows(pkg->manifeste, *rows, *pkg);
  if (!originals) return 0;
  for (const auto& o : *originals) {
    if (!has_original_member(*pkg, o.empreinte)) continue;
    (void)extract_original(*pkg, o.empreinte, g_out);
    std::error_code ec;
    std::filesystem::remove(g_out, ec);
  }
  return 0;
}
