// `decode`: one RAW file to 8-bit sRGB pixels in a pixel blob file.
#pragma once

#include <string>

#include "errors.h"

namespace zv::raw_decoder {

// The library's demosaic for `decode` (LibRaw's user_qual; 3 = AHD). dcraw_emu -q takes the
// same number, which is how the benchmark compares like with like.
inline constexpr int kDemosaicQuality = 3;

// Decodes `input` and writes the blob to `output`, which is created only once every pixel has
// been converted. Errors as the program reports them ("develop_intermediate: ...", ...).
Status decode_command(const std::string& input, const std::string& output);

}  // namespace zv::raw_decoder
