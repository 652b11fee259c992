// The patient band above an exported photo and the caption band below it, with their texts.
#include <algorithm>
#include <cmath>

#include "zelvio/export/processor/annotations.h"
#include "zelvio/imaging/text_drawing.h"

namespace zv::export_processor {

namespace {

// Rows are round(2.2 × font_size × shorter side), capped at half the photo's height. For a 3000 ×
// 2000 photo and font_size 0.04, that is 0.088 × 2000 = 176 rows, well under the cap of 1000.
std::uint32_t band_rows(float font_size, float shorter, std::uint32_t height) {
  const float k = 2.2f * font_size;
  // Written as a negation so that a NaN font size gives no band, as zero and negative sizes do.
  if (!(k > 0)) return 0;
  const float rows = std::round(k * shorter);
  // The limit is tested before the cast because converting a float beyond the 32-bit range is
  // undefined.
  const std::uint32_t whole = rows >= 4294967295.0f ? 4294967295u : std::uint32_t(rows);
  return std::min(whole, height / 2);
}

// Red goes in the lowest byte, the order fill_rows unpacks: "#FF8000" becomes 0x0080FF. Text that
// parse_rgb_hex refuses gives the fallback.
std::uint32_t colour_or(std::string_view text, std::uint32_t fallback) {
  const auto c = parse_rgb_hex(text);
  return c ? std::uint32_t((*c)[0]) | std::uint32_t((*c)[1]) << 8 | std::uint32_t((*c)[2]) << 16
           : fallback;
}

constexpr std::uint32_t kWhite = 0xFFFFFF, kBlack = 0;

// Start and count are in pixels, not bytes or rows, and the caller keeps the range inside the
// buffer.
void fill_rows(std::vector<std::uint8_t>& rgba, std::size_t from_pixel, std::size_t count,
               std::uint32_t colour) {
  for (std::size_t i = from_pixel; i < from_pixel + count; ++i) {
    rgba[i * 4] = std::uint8_t(colour);
    rgba[i * 4 + 1] = std::uint8_t(colour >> 8);
    rgba[i * 4 + 2] = std::uint8_t(colour >> 16);
    rgba[i * 4 + 3] = 255;
  }
}

// A missing alignment means left, while an unknown text means centred.
imaging::TextAlign patient_align(const std::optional<std::string>& align) {
  if (!align || *align == "left") return imaging::TextAlign::Left;
  return *align == "right" ? imaging::TextAlign::Right : imaging::TextAlign::Center;
}

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> family_of(const std::optional<std::string>& f) {
  if (!f) return std::nullopt;
  return std::string_view(*f);
}

}  // namespace

// Trimming runs once, blanks first and "#" signs after: " ##1a3C5e " gives {26, 60, 94}, but "#
// 1a3c5e" keeps its inner space, counts seven characters and is refused.
std::optional<std::array<std::uint8_t, 3>> parse_rgb_hex(std::string_view text) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6) return std::nullopt;
  std::array<std::uint8_t, 3> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    const char c = text[i];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return std::nullopt;
    // The first digit of a pair is shifted up by the second: "5e" gives 5, then 5 × 16 + 14 = 94.
    out[i / 2] = std::uint8_t(out[i / 2] * 16 + d);
  }
  return out;
}

TextBands text_band_heights(std::uint32_t width, std::uint32_t height,
                            const export_records::PhotoTexts& texts) {
  const float s = float(std::min(width, height));
  TextBands b;
  if (texts.caption) b.caption = band_rows(texts.caption->style.font_size, s, height);
  if (texts.patient && texts.patient->style.band)
    b.patient = band_rows(texts.patient->style.font_size, s, height);
  return b;
}

RgbPicture draw_image_texts(std::vector<std::uint8_t> rgb, std::uint32_t width,
                            std::uint32_t height, const export_records::PhotoTexts& texts) {
  // A buffer too short for the stated size is also given back untouched, since the copy loop below
  // would read past its end.
  if (width == 0 || height == 0 || rgb.size() / 3 < std::uint64_t(width) * height)
    return {std::move(rgb), width, height};
  const float s = float(std::min(width, height));
  const auto bands = text_band_heights(width, height, texts);
  const std::uint32_t total = bands.patient + height + bands.caption;
  const std::size_t w = width;
  std::vector<std::uint8_t> canvas(w * total * 4);
  // The two fills and the photo copy between them cover the canvas from top to bottom without a
  // gap, so it is opaque throughout before text is drawn.
  fill_rows(canvas, 0, w * bands.patient,
            texts.patient ? colour_or(texts.patient->style.background, kBlack) : kBlack);
  for (std::size_t i = 0, o = w * bands.patient; i < w * height; ++i, ++o) {
    canvas[o * 4] = rgb[i * 3];
    canvas[o * 4 + 1] = rgb[i * 3 + 1];
    canvas[o * 4 + 2] = rgb[i * 3 + 2];
    canvas[o * 4 + 3] = 255;
  }
  fill_rows(canvas, w * (bands.patient + height), w * bands.caption,
            texts.caption ? colour_or(texts.caption->style.background, kBlack) : kBlack);
  rgb.clear();
  rgb.shrink_to_fit();

  const float fw = float(width), fh = float(height);
  if (const auto& p = texts.patient) {
    const auto& st = p->style;
    float bx = st.x * fw, by = st.y * fh, bw = st.w * fw, bh = st.h * fh;
    // A band replaces the style's own box: on a photo 2000 pixels wide the text gets x = 60 and a
    // width of 1880. A band that rounds to 0 rows leaves the free box in use.
    if (bands.patient > 0) bx = 0.03f * fw, by = 0, bw = 0.94f * fw, bh = float(bands.patient);
    imaging::draw_text_on_image(canvas, width, total, bx, by, bw, bh, p->text,
                                std::max(st.font_size * s, 8.0f), colour_or(st.color, kWhite),
                                family_of(st.font_family), patient_align(st.align));
  }
  // Unlike the patient text, a caption has no box of its own, so without rows it is not drawn.
  if (const auto& c = texts.caption; c && bands.caption > 0) {
    const auto& st = c->style;
    imaging::draw_text_on_image(canvas, width, total, 0.03f * fw, float(bands.patient + height),
                                0.94f * fw, float(bands.caption), c->text,
                                std::max(st.font_size * s, 8.0f), colour_or(st.color, kWhite),
                                family_of(st.font_family), imaging::TextAlign::Center);
  }
  std::vector<std::uint8_t> out(w * total * 3);
  for (std::size_t i = 0; i < w * total; ++i) {
    out[i * 3] = canvas[i * 4];
    out[i * 3 + 1] = canvas[i * 4 + 1];
    out[i * 3 + 2] = canvas[i * 4 + 2];
  }
  // The height returned includes both bands, and the caller must use it from here on.
  return {std::move(out), width, total};
}

}  // namespace zv::export_processor
