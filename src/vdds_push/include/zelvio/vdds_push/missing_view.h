// The picture that stands for a view of a capture scenario that has no photo yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zelvio/core/result.h"

namespace zv::vdds_push {

// The path of a JPEG of width × height, grey (#262626) with "Vue manquante" and the label
// centred in light grey, kept in "zelvio-scenario" under the per-user temporary root and named
// from the key (every character other than an ASCII letter or digit "_"), "_" and the width. An
// existing file is answered as it is. "dossier … : …", "… : …" or "encodage vignette : …".
Result<std::filesystem::path> render_missing_view_placeholder(const std::string& key,
                                                              const std::string& label,
                                                              std::uint32_t width,
                                                              std::uint32_t height);

}  // namespace zv::vdds_push
