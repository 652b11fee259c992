/*
 * Works on the marker segments between a JPEG's start marker and its scan, without decoding
 * pixels. One bounds-checked walk yields the segments as offsets into the caller's bytes. The ICC
 * reader copies out the matching ones, the replacer rebuilds the file around them, and the
 * completeness test uses the walk only to find where the scan begins.
 */
#include "jpeg_icc.h"

#include <cstring>

namespace zv::geometry {

namespace {

struct Segment {
  std::size_t begin, end;  // [begin, end) in the file, marker included
  std::uint8_t marker;
};

// The segments between SOI and the scan; `scan` is where SOS begins.
Result<std::vector<Segment>> header_segments(std::span<const std::uint8_t> j, std::size_t& scan) {
  if (j.size() < 4 || j[0] != 0xFF || j[1] != 0xD8) return fail("Failed to parse JPEG: no SOI");
  std::vector<Segment> out;
  std::size_t p = 2;
  for (;;) {
    if (p + 2 > j.size() || j[p] != 0xFF) return fail("Failed to parse JPEG: truncated header");
    while (p + 2 < j.size() && j[p + 1] == 0xFF) ++p;  // fill bytes
    const std::uint8_t marker = j[p + 1];
    if (marker == 0xDA) {
      scan = p;
      return out;
    }
    if (p + 4 > j.size()) return fail("Failed to parse JPEG: truncated header");
    // The big-endian length counts its own two bytes but not the marker: bytes 00 10 give 16, so
    // the segment spans 18 bytes and the next marker is looked for at p + 18.
    const std::size_t len = (std::size_t(j[p + 2]) << 8) | j[p + 3];
    if (len < 2 || p + 2 + len > j.size()) return fail("Failed to parse JPEG: bad segment length");
    out.push_back({p, p + 2 + len, marker});
    p += 2 + len;
  }
}

bool is_icc(std::span<const std::uint8_t> j, const Segment& s) {
  static const char kTag[] = "ICC_PROFILE";  // followed by its NUL
  // The tag with its NUL is 12 bytes, so a segment needs at least 16 bytes before the compare may
  // read it.
  return s.marker == 0xE2 && s.end - s.begin >= 4 + sizeof kTag &&
         std::memcmp(j.data() + s.begin + 4, kTag, sizeof kTag) == 0;
}

}  // namespace

Result<std::vector<std::vector<std::uint8_t>>> jpeg_icc_segments(std::span<const std::uint8_t> j) {
  std::size_t scan = 0;
  ZV_TRY(auto segments, header_segments(j, scan));
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& s : segments)
    if (is_icc(j, s)) out.emplace_back(j.begin() + s.begin, j.begin() + s.end);
  return out;
}

Result<std::vector<std::uint8_t>> replace_jpeg_icc_segments(
    std::span<const std::uint8_t> j, const std::vector<std::vector<std::uint8_t>>& icc) {
  std::size_t scan = 0;
  ZV_TRY(auto segments, header_segments(j, scan));
  // Where the profile goes, counted in segments: where the first of the file's own stood,
  // else after the leading APP0 segments.
  std::size_t pos = 0;
  while (pos < segments.size() && segments[pos].marker == 0xE0) ++pos;
  for (std::size_t i = 0; i < segments.size(); ++i)
    if (is_icc(j, segments[i])) {
      pos = i;
      break;
    }
  std::vector<std::uint8_t> out(j.begin(), j.begin() + 2);
  // The loop runs one step past the last segment, so a pos equal to segments.size() still places
  // the profile, right before the scan.
  for (std::size_t i = 0; i <= segments.size(); ++i) {
    if (i == pos)
      for (const auto& seg : icc) out.insert(out.end(), seg.begin(), seg.end());
    if (i < segments.size() && !is_icc(j, segments[i]))
      out.insert(out.end(), j.begin() + segments[i].begin, j.begin() + segments[i].end);
  }
  out.insert(out.end(), j.begin() + scan, j.end());
  return out;
}

bool jpeg_is_complete(std::span<const std::uint8_t> j) {
  std::size_t scan = 0;
  if (!header_segments(j, scan)) return false;
  std::size_t end = j.size();
  while (end > scan && j[end - 1] == 0x00) --end;
  return end >= scan + 2 && j[end - 2] == 0xFF && j[end - 1] == 0xD9;
}

}  // namespace zv::geometry
