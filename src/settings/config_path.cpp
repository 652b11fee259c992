#include "zelvio/settings/config_path.h"

#include "zelvio/host/paths.h"

namespace zv::settings {

Result<std::filesystem::path> config_dir() {
  auto pd = host::program_data_dir();
  if (!pd) return fail("Impossible de trouver le dossier config");
  auto dir = *pd / "zelvio";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("Erreur création dossier config: " + ec.message());
  return dir;
}

}  // namespace zv::settings
