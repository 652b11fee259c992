#include "zelvio/imaging/colour.h"
#include "zelvio/imaging/export_encode.h"

namespace zv::imaging {

namespace {
constexpr std::size_t kIccChunk = 65519;  // 65533 - "ICC_PROFILE\0" - sequence - count
constexpr std::size_t kIccMaxSegments = 254;
}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> icc_profile_segments(
    std::span<const std::uint8_t> profile) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t n = (profile.size() + kIccChunk - 1) / kIccChunk;
  if (n > kIccMaxSegments)
    return fail("profil trop grand pour " + std::to_string(kIccMaxSegments) + " segments APP2");
  static constexpr char kTag[] = "ICC_PROFILE";  // with its zero byte
  for (std::size_t k = 0; k < n; ++k) {
    const auto part =
        profile.subspan(k * kIccChunk, std::min(kIccChunk, profile.size() - k * kIccChunk));
    std::vector<std::uint8_t> seg(kTag, kTag + sizeof kTag);
    seg.push_back(std::uint8_t(k + 1));
    seg.push_back(std::uint8_t(n));
    seg.insert(seg.end(), part.begin(), part.end());
    out.push_back(std::move(seg));
  }
  return out;
}

Status embed_srgb_icc_profile(imaging::JpegEncoderSetup& setup) {
  auto segments = icc_profile_segments(imaging::srgb_icc_profile_bytes());
  if (!segments) return fail("Profil sRGB : " + segments.error());
  for (auto& s : *segments) setup.markers.push_back({0xE2, std::move(s)});
  return {};
}

Result<std::vector<std::uint8_t>> encode_export_jpeg(std::span<const std::uint8_t> rgb,
                                                     std::uint32_t width, std::uint32_t height,
                                                     int quality) {
  imaging::JpegEncoderSetup setup;
  setup.quality = quality;
  setup.full_chroma = true;
  ZV_TRY_VOID(embed_srgb_icc_profile(setup));
  return imaging::encode_jpeg(rgb, width, height, setup);
}

}  // namespace zv::imaging
