/*
 * Recognises Adobe RGB from a TIFF-structured EXIF block. The byte-order mark selects how the
 * integer readers work, then the path goes from the first directory to the EXIF directory and on
 * to the interoperability one. It takes both an uncalibrated colour space and the index "R03" to
 * answer true; a missing tag or an offset out of range gives false.
 */
#include "zelvio/imaging/source_profile.h"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace zv::imaging {

bool exif_declares_adobe_rgb(std::span<const std::uint8_t> b) {
  const std::size_t len = b.size();
  if (len < 2) return false;
  bool be;
  if (b[0] == 'I' && b[1] == 'I')
    be = false;
  else if (b[0] == 'M' && b[1] == 'M')
    be = true;
  else
    return false;
  if (len < 8) return false;
  // The integer readers check no bounds: callers test the range with within first.
  const auto u16 = [&](std::size_t at) {
    return be ? std::uint16_t(b[at] << 8 | b[at + 1]) : std::uint16_t(b[at + 1] << 8 | b[at]);
  };
  const auto u32 = [&](std::size_t at) {
    return be ? (std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
                 std::uint32_t(b[at + 2]) << 8 | b[at + 3])
              : (std::uint32_t(b[at + 3]) << 24 | std::uint32_t(b[at + 2]) << 16 |
                 std::uint32_t(b[at + 1]) << 8 | b[at]);
  };
  // 64-bit sums, so a 32-bit offset near its maximum cannot wrap around and pass.
  const auto within = [&](std::uint64_t at, std::uint64_t n) { return at + n <= len; };
  // The offset of the first entry of `tag` in the directory at `dir`, or none.
  const auto find = [&](std::uint64_t dir, std::uint16_t tag) -> std::optional<std::uint64_t> {
    if (!within(dir, 2)) return std::nullopt;
    const std::size_t count = std::min<std::size_t>(u16(dir), 1000);
    for (std::size_t i = 0; i < count; ++i) {
      // Entries are 12 bytes after a 2-byte count: tag, type, count, then the value or its offset
      // at byte 8.
      const std::uint64_t e = dir + 2 + 12 * std::uint64_t(i);
      if (!within(e, 12)) break;
      if (u16(e) == tag) return e;
    }
    return std::nullopt;
  };
  const std::uint64_t ifd0 = u32(4);
  const auto exif_ptr = find(ifd0, 0x8769);
  if (!exif_ptr || !within(*exif_ptr + 8, 4)) return false;
  const std::uint64_t exif_ifd = u32(*exif_ptr + 8);
  const auto cs = find(exif_ifd, 0xA001);
  const bool uncalibrated = cs && within(*cs + 8, 2) && u16(*cs + 8) == 0xFFFF;
  const auto interop_ptr = find(exif_ifd, 0xA005);
  if (!interop_ptr || !within(*interop_ptr + 8, 4)) return false;
  const auto index = find(u32(*interop_ptr + 8), 0x0001);
  // Three characters and their terminator fit in the entry's 4-byte value field, so they are read
  // in place.
  if (!index || !within(*index + 8, 3)) return false;
  return b[*index + 8] == 'R' && b[*index + 9] == '0' && b[*index + 10] == '3' && uncalibrated;
}

}  // namespace zv::imaging
