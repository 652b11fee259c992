// Colour look-up tables loaded from .cube, .3dl and HALD image files, kept in LutCacheState.
// Values are kept as written in the file: no rescaling, no clamping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sync.h"

namespace zv::gpu {

struct LoadedLut {
  std::vector<float> data;  // size³ entries of red, green, blue; red varies fastest
  std::uint32_t size = 0;
};

// The most recently loaded table, for the life of the process; empty at start.
struct LutCacheState {
  Mutex<std::optional<LoadedLut>> inner;
};

struct LutInfo {
  std::uint32_t size = 0;
  std::string path;

  ordered_json to_json() const;
};

// The largest .cube size accepted: beyond it size³ × 3 values cannot be held (and overflow).
inline constexpr std::uint32_t kMaxCubeSize = 256;

// Chooses the reader by the file name's extension (cube, 3dl, png/jpg/jpeg/tiff as HALD).
Result<LoadedLut> parse_lut_file(const std::string& path);
// Parses the file, then swaps it into the state; a failure ("Erreur lors du chargement de la
// LUT: ...") leaves the state as it was. The lock is held only for the swap.
Result<LutInfo> load_lut_into_cache(const std::string& path, LutCacheState& state);

}  // namespace zv::gpu
