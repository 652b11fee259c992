// The picture that stands for a view of a capture scenario that has no photo yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::imaging {

// An RGBA picture as a JPEG of quality 85 fitting max_width × max_height (scaled down with a
// triangle filter, never enlarged; alpha dropped), the file created or replaced.
// "{path} : …" or "encodage vignette : …".
Status write_fitted_jpeg(std::span<const std::uint8_t> rgba, std::uint32_t width,
                         std::uint32_t height, const std::filesystem::path& path,
                         std::uint32_t max_width, std::uint32_t max_height);

// "zelvio-scenario" under the per-user temporary root, where the placeholders below are kept
// (the page is served them from there). Its root refused: that error.
Result<std::filesystem::path> missing_view_folder();

// The path of a JPEG of width × height, grey (#262626) with "Vue manquante" and the label
// centred in light grey, kept in "zelvio-scenario" under the per-user temporary root and named
// from the key (every character other than an ASCII letter or digit "_"), "_" and the width. An
// existing file is answered as it is. "dossier … : …", "… : …" or "encodage vignette : …".
Result<std::filesystem::path> render_missing_view_placeholder(const std::string& key,
                                                              const std::string& label,
                                                              std::uint32_t width,
                                                              std::uint32_t height);

}  // namespace zv::imaging
