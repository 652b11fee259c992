// The per-machine configuration folder, `zelvio` under the machine's program data folder.
#pragma once

#include <filesystem>

#include "zelvio/core/result.h"

namespace zv::settings {

// Resolves the folder anew on each call and creates it when missing; the first successful
// call of the process also copies three settings files from the former per-user folder.
// Fails with "Impossible de trouver le dossier config" or "Erreur création dossier config: …".
Result<std::filesystem::path> config_dir();

}  // namespace zv::settings
