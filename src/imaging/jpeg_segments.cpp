// A JPEG as its list of marker segments up to the first scan, then the scan and everything after
// it kept as one piece (entropy-coded data is never looked into).
#include <cstring>

#include "zelvio/imaging/export_encode.h"

namespace zv::imaging {

namespace {

// content is a view, into the parsed JPEG or into a buffer built by the caller, and must not
// outlive those bytes.
struct Segment {
  std::uint8_t marker = 0;
  std::span<const std::uint8_t> content;  // after the two length bytes
};

struct ParsedJpeg {
  std::vector<Segment> segments;       // between SOI and the first SOS
  std::span<const std::uint8_t> tail;  // from the SOS marker to the end
};

// Hops from marker to marker by the length fields, so an 0xFF inside a segment is never taken for
// a marker. It stops at the first SOS, which means the beginning of a file is enough as long as it
// reaches that point.
Result<ParsedJpeg> parse_jpeg(std::span<const std::uint8_t> b) {
  if (b.size() < 2 || b[0] != 0xFF || b[1] != 0xD8) return fail("not a JPEG (no SOI marker)");
  ParsedJpeg out;
  std::size_t i = 2;
  for (;;) {
    if (i >= b.size()) return fail("no image data (SOS) before the end");
    if (b[i] != 0xFF) return fail("marker expected at offset " + std::to_string(i));
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) return fail("truncated marker");
    const std::uint8_t m = b[i];
    if (m == 0xDA) {
      // i is on the marker code, so i - 1 is the 0xFF just before it; fill bytes ahead of that one
      // are left out.
      out.tail = b.subspan(i - 1);
      return out;
    }
    ++i;
    // TEM and the restart markers stand alone. They are not recorded, so a rebuilt file does not
    // contain them.
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD9) return fail("end of image before the image data");
    if (i + 2 > b.size()) return fail("truncated segment length");
    // Big-endian, and it counts its own two bytes: 00 10 means 16, hence 14 bytes of content and
    // the next marker 16 bytes on. A value below 2 would make len - 2 wrap.
    const std::size_t len = std::size_t(b[i]) << 8 | b[i + 1];
    if (len < 2 || i + len > b.size()) return fail("segment length out of range");
    out.segments.push_back({m, b.subspan(i + 2, len - 2)});
    i += len;
  }
}

// APP1 is also used for XMP, so the marker alone does not prove EXIF; other APP1 segments are kept
// as they are.
bool is_exif_app1(const Segment& s) {
  return s.marker == 0xE1 && s.content.size() >= 6 &&
         std::memcmp(s.content.data(), "Exif\0\0", 6) == 0;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> jpeg_exif_block(std::span<const std::uint8_t> jpeg) {
  auto parsed = parse_jpeg(jpeg);
  if (!parsed) return std::nullopt;
  // The first EXIF segment wins, and its six-byte prefix is removed so that the result begins at
  // the TIFF header.
  for (const auto& s : parsed->segments)
    if (is_exif_app1(s)) return std::vector<std::uint8_t>(s.content.begin() + 6, s.content.end());
  return std::nullopt;
}

std::optional<std::size_t> jpeg_head_length(std::span<const std::uint8_t> head) {
  auto parsed = parse_jpeg(head);
  if (!parsed) return std::nullopt;
  // Adds the two bytes of the SOS marker itself: with SOS at offset 600 the answer is 602.
  return std::size_t(parsed->tail.data() - head.data()) + 2;
}

Result<std::vector<std::uint8_t>> encode_jpeg_with_exif(std::span<const std::uint8_t> jpeg,
                                                        std::span<const std::uint8_t> block) {
  auto parsed = parse_jpeg(jpeg);
  if (!parsed) return fail("Failed to parse JPEG: " + parsed.error());
  // The segment length is 16 bits and covers itself (2) and the prefix (6), so the largest block
  // is 65527 bytes.
  if (block.size() + 6 + 2 > 0xFFFF)
    return fail("Failed to encode JPEG with EXIF: EXIF block of " + std::to_string(block.size()) +
                " bytes does not fit in one segment");
  std::vector<Segment> kept;
  for (const auto& s : parsed->segments)
    if (!is_exif_app1(s)) kept.push_back(s);
  // Has to live until the output is written, because the inserted Segment only points at it.
  std::vector<std::uint8_t> app1{'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), block.begin(), block.end());
  // Placed after the first three kept segments, or at the end when there are fewer: with two kept,
  // it becomes the third.
  kept.insert(kept.begin() + std::min<std::ptrdiff_t>(3, std::ptrdiff_t(kept.size())),
              Segment{0xE1, app1});

  std::vector<std::uint8_t> out{0xFF, 0xD8};
  out.reserve(jpeg.size() + app1.size() + 4);
  for (const auto& s : kept) {
    const std::size_t len = s.content.size() + 2;
    out.insert(out.end(), {0xFF, s.marker, std::uint8_t(len >> 8), std::uint8_t(len)});
    out.insert(out.end(), s.content.begin(), s.content.end());
  }
  out.insert(out.end(), parsed->tail.begin(), parsed->tail.end());
  return out;
}

}  // namespace zv::imaging
