// JPEG encoding of packed 8-bit RGB for proxies, thumbnails and rendered copies: every file
// carries the built-in sRGB ICC profile. Stateless; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::imaging {

// Baseline JPEG at `quality` (IJG scaling; 0 counts as 1, above 100 as 100) carrying the
// built-in sRGB profile (srgb_icc_profile_bytes(); none when that is empty). Fails with "Failed to
// create image buffer" when `rgb` holds fewer than width × height × 3 bytes (extra bytes are
// ignored), or "JPEG encode failed: " and the encoder's message.
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint8_t quality);

// encode_jpeg(rgb, width, height, quality) fed a few rows at a time: the same bytes, without the
// picture held whole. One thread at a time.
class JpegRowEncoder {
 public:
  JpegRowEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t quality);
  ~JpegRowEncoder();
  // `count` rows of width × 3 bytes, top to bottom. After a failure the later calls fail alike
  // ("JPEG encode failed: " and the encoder's message).
  Status rows(const std::uint8_t* rgb, std::uint32_t count);
  // The file, once every row went in; else "Failed to create image buffer".
  Result<std::vector<std::uint8_t>> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// One marker segment written after the encoder's own header (JFIF APP0): its code (0xE0 + n for
// APPn) and its content.
struct JpegMarker {
  int code = 0;
  std::vector<std::uint8_t> payload;  // at most 65533 bytes
};

// What an encoder is set up with before the pixels go in.
struct JpegEncoderSetup {
  int quality = 85;                 // IJG scaling, clamped to 1..100
  bool full_chroma = false;         // 4:4:4 instead of the encoder's own choice
  std::vector<JpegMarker> markers;  // written in order, before the image data
};

// Baseline JPEG of packed RGB with the setup's quality, sampling and segments (no profile unless
// a marker carries one). Same failures as encode_jpeg (a marker longer than 65533 bytes is one
// of the encoder's).
Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> rgb,
                                              std::uint32_t width, std::uint32_t height,
                                              const JpegEncoderSetup& setup);

// Creates or replaces `path` with `bytes` through a temporary name and a rename, so the name
// never shows half a file. Fails with the system's message.
Status write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace zv::imaging
