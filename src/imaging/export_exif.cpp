// The EXIF block of an exported picture. Built blocks are little-endian; an original keeps its
// byte order, and every read and write of it is bounded by the block.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "zelvio/imaging/export_encode.h"
#include "zelvio/imaging/file_bytes.h"

namespace zv::imaging {

namespace {

constexpr std::uint16_t kOrientation = 274, kMake = 271, kModel = 272, kSoftware = 305,
                        kDateTime = 306, kArtist = 315, kCopyright = 33432, kExposureTime = 33434,
                        kFNumber = 33437, kIso = 34855, kFocalLength = 37386, kLensModel = 42036,
                        kExifPointer = 34665;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

std::uint32_t round_to_u32(double v) {
  const double r = std::round(v);  // half away from zero
  if (!(r > 0)) return 0;
  return r >= 4294967295.0 ? 4294967295u : std::uint32_t(r);
}

std::string exif_date(const imaging::ExifDateTime& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d:%02d:%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                d.minute, d.second);
  return buf;
}

std::vector<std::uint8_t> build_block(const std::optional<ExportContext>& context) {
  std::vector<ExifEntry> ifd0{ExifEntry::Short(kOrientation, 1)};
  std::vector<ExifEntry> exif;
  if (context) {
    if (const auto& e = context->exif) {
      if (e->make) push_exif_text(ifd0, kMake, *e->make);
      if (e->model) push_exif_text(ifd0, kModel, *e->model);
      if (e->software) push_exif_text(ifd0, kSoftware, *e->software);
      if (e->date_time_original) push_exif_text(ifd0, kDateTime, exif_date(*e->date_time_original));
      if (e->artist) push_exif_text(ifd0, kArtist, *e->artist);
      if (e->exposure_time)
        exif.push_back(ExifEntry::Rational(kExposureTime, exif_rational(*e->exposure_time)));
      if (e->f_number) exif.push_back(ExifEntry::Rational(kFNumber, exif_rational(*e->f_number)));
      if (e->iso)
        exif.push_back(
            ExifEntry::Short(kIso, std::uint16_t(std::min<std::uint32_t>(*e->iso, 65535))));
      if (e->focal_length)
        exif.push_back(ExifEntry::Rational(kFocalLength, exif_rational(*e->focal_length)));
      if (e->lens_model) push_exif_text(exif, kLensModel, *e->lens_model);
    }
    if (context->practice_name) push_exif_text(ifd0, kCopyright, *context->practice_name);
  }
  if (!exif.empty()) ifd0.push_back(ExifEntry::Long(kExifPointer, 0));
  auto by_tag = [](const ExifEntry& a, const ExifEntry& b) { return a.tag < b.tag; };
  std::stable_sort(ifd0.begin(), ifd0.end(), by_tag);
  std::stable_sort(exif.begin(), exif.end(), by_tag);

  std::vector<std::uint8_t> out{'I', 'I'};
  put16(out, 42);
  put32(out, 8);
  auto first = write_exif_ifd(ifd0, 8);
  if (!exif.empty()) {
    const std::uint32_t exif_at = 8 + std::uint32_t(first.size());
    for (auto& e : ifd0)
      if (e.tag == kExifPointer) e.value = exif_at;
    first = write_exif_ifd(ifd0, 8);
    out.insert(out.end(), first.begin(), first.end());
    const auto second = write_exif_ifd(exif, exif_at);
    out.insert(out.end(), second.begin(), second.end());
  } else {
    out.insert(out.end(), first.begin(), first.end());
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_exif_ifd(const std::vector<ExifEntry>& entries,
                                         std::uint32_t base) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> data;
  const std::uint32_t data_at = base + 2 + 12 * std::uint32_t(entries.size()) + 4;
  put16(out, std::uint16_t(entries.size()));
  for (const auto& e : entries) {
    put16(out, e.tag);
    switch (e.type) {
      case ExifEntry::Type::Short:
        put16(out, 3);
        put32(out, 1);
        put16(out, std::uint16_t(e.value));
        put16(out, 0);
        break;
      case ExifEntry::Type::Long:
        put16(out, 4);
        put32(out, 1);
        put32(out, e.value);
        break;
      case ExifEntry::Type::Rational:
        put16(out, 5);
        put32(out, 1);
        put32(out, data_at + std::uint32_t(data.size()));
        put32(data, e.value);
        put32(data, e.denominator);
        break;
      case ExifEntry::Type::Ascii: {
        const std::uint32_t count = std::uint32_t(e.text.size()) + 1;
        put16(out, 2);
        put32(out, count);
        if (count <= 4) {
          for (std::size_t i = 0; i < 4; ++i)
            out.push_back(i < e.text.size() ? std::uint8_t(e.text[i]) : 0);
        } else {
          put32(out, data_at + std::uint32_t(data.size()));
          data.insert(data.end(), e.text.begin(), e.text.end());
          data.push_back(0);
          if (data.size() % 2) data.push_back(0);
        }
        break;
      }
    }
  }
  put32(out, 0);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void push_exif_text(std::vector<ExifEntry>& entries, std::uint16_t tag, std::string_view text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.empty()) return;
  ExifEntry e;
  e.tag = tag;
  e.type = ExifEntry::Type::Ascii;
  e.text = std::string(text);
  entries.push_back(std::move(e));
}

std::pair<std::uint32_t, std::uint32_t> exif_rational(double v) {
  if (!std::isfinite(v) || v <= 0) return {0, 1};
  if (v < 1) {
    const double n = std::round(1 / v);
    if (n >= 1 && n <= 4294967295.0) return {1, std::uint32_t(n)};
  }
  const double m = std::round(v * 1000);
  if (m <= 4294967295.0) return {std::uint32_t(m), 1000};
  return {round_to_u32(v), 1};
}

std::vector<std::uint8_t> build_export_exif(const std::optional<ExportContext>& context,
                                            std::uint32_t width, std::uint32_t height,
                                            bool include_metadata) {
  if (!include_metadata) return build_block(std::nullopt);
  if (context && context->raw_path) {
    if (auto file = read_file_bytes(*context->raw_path); file.ok()) {
      if (auto block = jpeg_exif_block(*file)) {
        edit_original_exif(*block, width, height);
        return std::move(*block);
      }
    }
  }
  return build_block(context);
}

}  // namespace zv::imaging
