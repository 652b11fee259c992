// An INI file of the practice software (an exchange file or the VDDS registry), as the bridge
// program decodes it and reads its sections, then writes it back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "export.h"
#include "ini.h"
#include "push.h"
#include "registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::vdds;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  IniFile file = IniFile::decode(bytes);
  for (const auto& line : file.lines) {
    (void)parse_ini_pair(line);
    (void)section_header_name(line);
  }
  (void)read_answer_errorlevel(file);
  (void)read_requested_mmoids(file, UINT64_MAX);
  (void)find_bvs_entry(file, "ZELVIO");
  (void)collect_targets(file, list_practice_programs(file));
  (void)other_imaging_programs(file);
  (void)file.summary();
  (void)file.encode();
  set_answer_keys(file, "PATID", 1, std::string("fuzz"));
  file.set("MMOIDS", "COUNT", "0");
  (void)file.remove_section("MMOPATH");
  (void)file.encode();
  return 0;
}
