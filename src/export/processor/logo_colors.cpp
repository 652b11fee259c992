// Logo colours: a 64 × 64 nearest-neighbour sample quantised to the top three bits of each
// channel, the frequent bright colours kept when they stand apart; and logo PNGs scaled down
// with Lanczos3, as data URLs.
#include "zelvio/export/processor/logo_colors.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "zelvio/core/base64.h"
#include "zelvio/core/errors.h"
#include "zelvio/imaging/file_bytes.h"
#include "zelvio/imaging/picture_bytes.h"
#include "zelvio/imaging/resample.h"

namespace zv::export_processor {

namespace {

constexpr std::uint32_t kSample = 64;

// Eight bytes hold "#", six digits and the terminating zero exactly.
std::string hex_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", r, g, b);
  return buf;
}

// The source pixel containing each target pixel's centre.
imaging::LoadedImage nearest_sample(const imaging::LoadedImage& img) {
  // An image already at the sample size is used as it is, with its channel count kept;
  // dominant_colors converts to RGBA afterwards.
  if (img.width == kSample && img.height == kSample) return img;
  imaging::LoadedImage out{kSample, kSample, img.channels, {}};
  const std::size_t c = std::size_t(img.channels);
  out.px.resize(std::size_t(kSample) * kSample * c);
  // Leaves before the clamps below, where height − 1 or width − 1 would wrap around for an empty
  // image.
  if (img.width == 0 || img.height == 0) return out;
  for (std::uint32_t y = 0; y < kSample; ++y) {
    // Integer form of (y + 0.5) × height / 64, computed in 64 bits. For a height of 200, row 0
    // reads source row 200 / 128 = 1 and row 63 reads 127 × 200 / 128 = 198.
    const auto sy =
        std::min<std::uint64_t>((2ull * y + 1) * img.height / (2 * kSample), img.height - 1);
    for (std::uint32_t x = 0; x < kSample; ++x) {
      const auto sx =
          std::min<std::uint64_t>((2ull * x + 1) * img.width / (2 * kSample), img.width - 1);
      std::copy_n(&img.px[(sy * img.width + sx) * c], c,
                  &out.px[(std::size_t(y) * kSample + x) * c]);
    }
  }
  return out;
}

// Counts the sampled pixels per quantised colour, then walks the colours from the most frequent
// down and keeps those that are bright enough and far enough from the ones already kept. The
// result holds one to five colours.
std::vector<std::string> dominant_colors(const imaging::LoadedImage& image) {
  const auto sample = imaging::to_rgba(nearest_sample(image));
  std::map<std::uint32_t, std::uint32_t> counts;
  for (std::size_t i = 0; i < sample.px.size(); i += 4) {
    // Pixels less than about half opaque have no vote, so a transparent background does not become
    // a logo colour.
    if (sample.px[i + 3] < 128) continue;
    // Masking with 0xE0 rounds each channel down to a multiple of 32: (200, 40, 90) counts as
    // (192, 32, 64), key 0xC02040. The colours returned are these rounded values, so pure white
    // comes out as "#e0e0e0".
    const std::uint32_t key = std::uint32_t(sample.px[i] & 0xE0) << 16 |
                              std::uint32_t(sample.px[i + 1] & 0xE0) << 8 |
                              (sample.px[i + 2] & 0xE0);
    ++counts[key];
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries(counts.begin(), counts.end());
  // The map yields its keys in ascending order and the stable sort keeps that order among equal
  // counts, so the same logo gives the same list each time.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::array<int, 3>> chosen;
  for (const auto& [key, n] : entries) {
    const std::array<int, 3> c{int(key >> 16), int(key >> 8 & 0xFF), int(key & 0xFF)};
    // The mean of the channels must exceed 30: (32, 32, 32) passes with 32, while (64, 0, 0) fails
    // with about 21.
    if (!(double(c[0] + c[1] + c[2]) / 3.0 > 30.0)) continue;
    // The channel differences are summed. As channels move in steps of 32, colours one step apart
    // (32) are too close and two steps in total (64) are enough. A rejected colour does not hold
    // back later ones, since only kept colours are compared.
    const bool apart = std::all_of(chosen.begin(), chosen.end(), [&](const auto& o) {
      return std::abs(c[0] - o[0]) + std::abs(c[1] - o[1]) + std::abs(c[2] - o[2]) > 60;
    });
    if (!apart) continue;
    chosen.push_back(c);
    if (chosen.size() == 5) break;
  }
  std::vector<std::string> out;
  for (const auto& c : chosen)
    out.push_back(hex_colour(std::uint8_t(c[0]), std::uint8_t(c[1]), std::uint8_t(c[2])));
  // When nothing qualifies, as with a fully transparent or very dark logo, the list still holds
  // one colour, "#1a3c5e".
  if (out.empty()) out.push_back(hex_colour(26, 60, 94));
  return out;
}

// Lanczos3 on any channel count, each channel filtered alone.
Result<imaging::LoadedImage> scale_to(const imaging::LoadedImage& img, std::uint32_t w,
                                      std::uint32_t h) {
  using imaging::ResizeFilter;
  if (img.channels == 3) {
    ZV_TRY(auto px,
           imaging::resize_rgb8(img.px, img.width, img.height, w, h, ResizeFilter::Lanczos3));
    return imaging::LoadedImage{w, h, 3, std::move(px)};
  }
  if (img.channels == 1) {
    ZV_TRY(auto px,
           imaging::resize_plane8(img.px, img.width, img.height, w, h, ResizeFilter::Lanczos3));
    return imaging::LoadedImage{w, h, 1, std::move(px)};
  }
  // Four-channel images and grey with alpha share the RGBA resize. For the latter, the grey is
  // then read back from the red channel and the alpha from the fourth.
  const auto rgba = imaging::to_rgba(img);
  ZV_TRY(auto px,
         imaging::resize_rgba8(rgba.px, img.width, img.height, w, h, ResizeFilter::Lanczos3));
  if (img.channels == 4) return imaging::LoadedImage{w, h, 4, std::move(px)};
  imaging::LoadedImage ga{w, h, 2, std::vector<std::uint8_t>(std::size_t(w) * h * 2)};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
    ga.px[i * 2] = px[i * 4], ga.px[i * 2 + 1] = px[i * 4 + 3];
  return ga;
}

// `out` points at the caller's image or at `scaled`, so an image that is already low enough is
// encoded without a copy; `scaled` is declared outside the block because the encoder still reads
// it afterwards.
Result<std::string> png_data_url(const imaging::LoadedImage& img, std::uint32_t max_height) {
  const imaging::LoadedImage* out = &img;
  imaging::LoadedImage scaled;
  if (img.height > max_height) {
    // The width is cut down, not rounded: 300 × 200 at a height of 16 gives 24, while 10 × 2000 at
    // 120 gives 0.6, thus 0, and is refused on the next line. The division is sound because the
    // height is above max_height here, hence at least 1.
    const auto w = std::uint32_t(double(max_height) * double(img.width) / double(img.height));
    if (w == 0 || max_height == 0) return fail("Erreur encodage PNG: image vide");
    auto r = scale_to(img, w, max_height);
    if (!r) return fail("Erreur encodage PNG: " + r.error());
    scaled = std::move(*r);
    out = &scaled;
  }
  // Catches empty images that skipped the scaling block because their height was within the limit.
  if (out->width == 0 || out->height == 0) return fail("Erreur encodage PNG: image vide");
  auto png = imaging::encode_png(*out);
  if (!png) return fail("Erreur encodage PNG: " + png.error());
  return "data:image/png;base64," + base64_encode(png->data(), png->size());
}

// The extension alone picks the decoder. OtherFile formats are decoded from their path, the rest
// from bytes read into memory first.
Result<imaging::LoadedImage> load_logo_file(const std::string& path) {
  const auto format = imaging::picture_format_from_extension(path);
  if (!format) return fail("Erreur chargement image: format d'image non reconnu pour " + path);
  if (*format == imaging::PictureFormat::OtherFile) {
    auto r = imaging::decode_picture_file(path);
    if (!r) return fail("Erreur chargement image: " + r.error());
    return r;
  }
  auto bytes = imaging::read_file_bytes(path);
  if (!bytes) return fail("Erreur chargement image: " + bytes.error());
  auto r = imaging::decode_picture_bytes(*bytes, *format);
  if (!r) return fail("Erreur chargement image: " + r.error());
  return r;
}

Result<json> extract_logo_colors_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("logoPath");
  return cmd::answer(extract_logo_colors_from_file(path));
}

Result<json> logo_to_base64_cmd(cmd::Ctx& c) {
  const auto path = c.req<std::string>("logoPath");
  const auto max_height = c.req<std::uint32_t>("maxHeight");
  return cmd::answer(logo_file_to_data_url(path, max_height));
}

// Unlike the two commands above, this one answers with ordered_json, which keeps the key order set
// in to_json.
Result<ordered_json> process_logo_base64_cmd(cmd::Ctx& c) {
  const auto text = c.req<std::string>("imageBase64");
  ZV_TRY(auto logo, process_logo_from_base64(text));
  return logo.to_json();
}

}  // namespace

ordered_json ProcessedLogo::to_json() const {
  ordered_json j;
  j["colors"] = colors;
  j["footerBase64"] = footer_base64;
  j["coverBase64"] = cover_base64;
  return j;
}

Result<std::vector<std::string>> extract_logo_colors_from_file(const std::string& path) {
  ZV_TRY(auto img, load_logo_file(path));
  return dominant_colors(img);
}

Result<std::string> logo_file_to_data_url(const std::string& path, std::uint32_t max_height) {
  ZV_TRY(auto img, load_logo_file(path));
  return png_data_url(img, max_height);
}

Result<ProcessedLogo> process_logo_from_base64(std::string_view text) {
  // Base64 has no comma in its alphabet, so text without a data URL header passes whole.
  if (const auto comma = text.find(','); comma != std::string_view::npos)
    text.remove_prefix(comma + 1);
  const auto bytes = base64_decode(text);
  if (!bytes) return fail("Erreur décodage base64: texte Base64 invalide");
  // The format comes from the leading bytes; the media type written in a data URL was cut off
  // above and plays no part. OtherFile formats are refused here because there is no file path to
  // decode them from.
  const auto format = imaging::picture_format_from_signature(*bytes);
  if (!format || *format == imaging::PictureFormat::OtherFile)
    return fail("Erreur chargement image: format d'image non reconnu");
  auto img = imaging::decode_picture_bytes(*bytes, *format);
  if (!img) return fail("Erreur chargement image: " + img.error());
  ProcessedLogo out;
  out.colors = dominant_colors(*img);
  // Both pictures are scaled from the decoded original, not one from the other, and a failure of
  // either drops the colours too.
  ZV_TRY(out.footer_base64, png_data_url(*img, 16));
  ZV_TRY(out.cover_base64, png_data_url(*img, 120));
  return out;
}

void register_commands(cmd::Registry& r) {
  r.add("extract_logo_colors", cmd::Mode::Sync, &extract_logo_colors_cmd);
  r.add("logo_to_base64", cmd::Mode::Sync, &logo_to_base64_cmd);
  r.add("process_logo_base64", cmd::Mode::Sync, &process_logo_base64_cmd);
}

}  // namespace zv::export_processor
