// The records of a case as text: a package's manifest and each of its row lines, and the
// relay's answer to a pickup (manifest, rows and files in one document).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zelvio/sync_proto/envoi_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv::sync_proto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = read_manifeste(text)) (void)m->to_text();
  (void)read_retrait_envoi(text);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    if (auto row = read_ligne_envoi(rest.substr(0, nl))) (void)row->to_line();
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
