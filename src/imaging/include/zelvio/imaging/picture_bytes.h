// Pictures read besides the photos themselves (watermark pictures, logos), with their
// own channel count: grey, grey and alpha, RGB or RGBA, 8 bits per channel (deeper samples are
// scaled down). PNG, JPEG and WebP are decoded from memory; the other formats of the ingest
// decoders come from their file as RGB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::imaging {

struct LoadedImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 4;  // 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA
  std::vector<std::uint8_t> px;
};

enum class PictureFormat { Png, Jpeg, WebP, OtherFile };

std::optional<PictureFormat> picture_format_from_signature(std::span<const std::uint8_t> head);
// By the extension, any case: png; jpg, jpeg, jpe, jfif; webp; gif, tif, tiff, exr, avif.
std::optional<PictureFormat> picture_format_from_extension(const std::filesystem::path& path);

// Decodes `bytes` (PNG, JPEG, WebP); fails with the decoder's message.
Result<LoadedImage> decode_picture_bytes(std::span<const std::uint8_t> bytes, PictureFormat format);
// Decodes a file of the other formats through the ingest decoders (RGB).
Result<LoadedImage> decode_picture_file(const std::filesystem::path& path);

// The same picture with four channels.
LoadedImage to_rgba(LoadedImage image);

// A PNG file of the picture with its channel count; fails with libpng's message.
Result<std::vector<std::uint8_t>> encode_png(const LoadedImage& image);

}  // namespace zv::imaging
