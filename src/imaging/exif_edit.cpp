// Editing an original EXIF block so that it describes the exported picture. Offsets count from
// the start of the TIFF structure (t); nothing is read or written outside the block, and the
// first entry or offset that does not fit stops that part of the edit.
#include <cstring>

#include "zelvio/imaging/export_encode.h"

namespace zv::imaging {

namespace {

constexpr std::uint16_t kImageWidth = 0x100, kImageLength = 0x101, kOrientation = 0x112,
                        kExifPointer = 0x8769, kGpsPointer = 0x8825, kThumbOffset = 0x201,
                        kThumbLength = 0x202, kColorSpace = 0xA001, kPixelX = 0xA002,
                        kPixelY = 0xA003, kInteropPointer = 0xA005, kInteropIndex = 1;
constexpr std::uint16_t kShort = 3, kLong = 4;

// Reads and writes a TIFF structure inside the caller's vector, in the byte order its header
// declares. Positions passed to the methods index the vector, so offsets stored in the file need t
// added first. The number accessors and zero do not check bounds, so callers test with fits or
// ifd_fits beforehand. The vector is never resized, which keeps all stored offsets valid.
class Tiff {
 public:
  Tiff(std::vector<std::uint8_t>& b, std::size_t t) : b_(b), t_(t), le_(b[t] == 'I') {}

  std::size_t t() const { return t_; }
  // Subtracts instead of adding so that a huge n cannot wrap around: with 100 bytes, at 90 and n
  // 12 compares 12 with 10 and fails.
  bool fits(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  std::uint16_t u16(std::size_t at) const {
    // The bytes 01 12 read as 0x0112 in big-endian order and as 0x1201 in little-endian order.
    return le_ ? std::uint16_t(b_[at] | b_[at + 1] << 8) : std::uint16_t(b_[at] << 8 | b_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= std::uint32_t(b_[at + std::size_t(i)]) << (le_ ? 8 * i : 24 - 8 * i);
    return v;
  }
  void set16(std::size_t at, std::uint16_t v) {
    b_[at + (le_ ? 0 : 1)] = std::uint8_t(v);
    b_[at + (le_ ? 1 : 0)] = std::uint8_t(v >> 8);
  }
  void set32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b_[at + std::size_t(i)] = std::uint8_t(v >> (le_ ? 8 * i : 24 - 8 * i));
  }
  void zero(std::size_t at, std::size_t n) { std::memset(b_.data() + at, 0, n); }

  // Where an IFD's entries are; stops at the first entry that does not fit.
  template <class F>
  void for_entries(std::size_t ifd, F&& f) {
    if (!fits(ifd, 2)) return;
    const std::size_t n = u16(ifd);
    for (std::size_t i = 0; i < n; ++i) {
      // The count takes 2 bytes and each entry 12: tag at +0, type at +2, value count at +4, value
      // or offset at +8. For an IFD at 8 the entries start at 10, 22, 34.
      const std::size_t e = ifd + 2 + 12 * i;
      if (!fits(e, 12)) return;
      f(e, u16(e));
    }
  }
  // The whole IFD, its count, entries and next-IFD offset, lies in the block.
  bool ifd_fits(std::size_t ifd) const {
    return fits(ifd, 2) && fits(ifd, 2 + 12 * std::size_t(u16(ifd)) + 4);
  }

  // ImageWidth-like entries take the output size when their count is 1 and their type holds it.
  void set_size(std::size_t e, std::uint32_t v) {
    // A SHORT occupies the first two bytes of the 4-byte value field in both byte orders, which is
    // why set16 below writes at e + 8.
    if (u32(e + 4) != 1) return;
    const std::uint16_t type = u16(e + 2);
    if (type == kLong)
      set32(e + 8, v);
    else if (type == kShort && v < 65536)
      set16(e + 8, std::uint16_t(v));
  }

  void wipe_ifd(std::size_t ifd) {
    // The first 8 bytes of the structure are its header and must survive, so an IFD that claims to
    // start there is left alone.
    if (ifd < t_ + 8 || !ifd_fits(ifd)) return;
    const std::size_t n = u16(ifd);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t e = ifd + 2 + 12 * i;
      // Computed in 64 bits because a 32-bit count times 8 can exceed 32 bits. Three RATIONAL
      // values take 24 bytes and lie elsewhere in the block, while 4 bytes or fewer sit in the
      // entry itself.
      const std::uint64_t size = std::uint64_t(u32(e + 4)) * type_size(u16(e + 2));
      if (size <= 4) continue;
      const std::size_t data = t_ + u32(e + 8);
      if (data >= t_ + 8 && fits(data, size)) zero(data, size);
    }
    // Comes last because the loop needs the entries to find their data. This also clears the
    // inline values: for 3 entries it zeroes 2 + 36 + 4 = 42 bytes.
    zero(ifd, 2 + 12 * n + 4);
  }

 private:
  static std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
      case 1:
      case 2:
      case 6:
      case 7:
        return 1;  // BYTE ASCII SBYTE UNDEFINED
      case 3:
      case 8:
        return 2;  // SHORT SSHORT
      case 4:
      case 9:
      case 11:
        return 4;  // LONG SLONG FLOAT
      case 5:
      case 10:
      case 12:
        return 8;  // RATIONAL SRATIONAL DOUBLE
      default:
        // An unknown type has size 0, so wipe_ifd does not follow its offset and clears only the
        // entry.
        return 0;
    }
  }

  std::vector<std::uint8_t>& b_;
  std::size_t t_;
  bool le_;
};

// The TIFF structure's start, or nothing when the block cannot be edited.
std::optional<std::size_t> tiff_start(const std::vector<std::uint8_t>& b) {
  // The block may begin with the 6-byte "Exif" prefix or directly with the TIFF header. The size
  // check then guarantees the 8 header bytes, so the constructor and the read of the first IFD's
  // offset stay in range.
  const std::size_t t = b.size() >= 4 && std::memcmp(b.data(), "Exif", 4) == 0 ? 6 : 0;
  if (b.size() < t + 8) return std::nullopt;
  if (!((b[t] == 'I' && b[t + 1] == 'I') || (b[t] == 'M' && b[t + 1] == 'M'))) return std::nullopt;
  return t;
}

// Sets the pointer to 0 but keeps the entry, so the IFD's layout does not change. The GPS IFD is
// wiped after the walk, once its position has been saved.
void wipe_gps(Tiff& tiff, std::size_t ifd0) {
  std::optional<std::size_t> gps;
  tiff.for_entries(ifd0, [&](std::size_t e, std::uint16_t tag) {
    if (tag != kGpsPointer) return;
    const std::uint32_t old = tiff.u32(e + 8);
    tiff.set32(e + 8, 0);
    if (old != 0) gps = tiff.t() + old;
  });
  if (gps) tiff.wipe_ifd(*gps);
}

}  // namespace

// Works through the first IFD, the GPS data, the thumbnail IFD, the Exif IFD and the
// interoperability IFD, in that order. A block that tiff_start rejects is left unchanged.
void edit_original_exif(std::vector<std::uint8_t>& block, std::uint32_t width,
                        std::uint32_t height) {
  const auto t = tiff_start(block);
  if (!t) return;
  Tiff tiff(block, *t);
  const std::size_t ifd0 = *t + tiff.u32(*t + 4);
  std::optional<std::size_t> exif;
  tiff.for_entries(ifd0, [&](std::size_t e, std::uint16_t tag) {
    switch (tag) {
      case kImageWidth:
        tiff.set_size(e, width);
        break;
      case kImageLength:
        tiff.set_size(e, height);
        break;
      case kOrientation:
        // Orientation 1 means that the picture is shown as stored, without rotation or mirroring.
        tiff.set16(e + 8, 1);
        break;
      case kExifPointer:
        exif = *t + tiff.u32(e + 8);
        break;
      default:
        break;
    }
  });
  wipe_gps(tiff, ifd0);

  if (tiff.fits(ifd0, 2) && tiff.fits(ifd0 + 2 + 12 * std::size_t(tiff.u16(ifd0)), 4)) {
    const std::size_t next_at = ifd0 + 2 + 12 * std::size_t(tiff.u16(ifd0));
    const std::uint32_t next = tiff.u32(next_at);
    if (next != 0) {
      const std::size_t ifd1 = *t + next;
      if (tiff.ifd_fits(ifd1)) {
        std::optional<std::uint32_t> offset, length;
        tiff.for_entries(ifd1, [&](std::size_t e, std::uint16_t tag) {
          if (tag == kThumbOffset) offset = tiff.u32(e + 8);
          if (tag == kThumbLength) length = tiff.u32(e + 8);
        });
        // The thumbnail is cleared before its IFD. An offset below 8 would reach into the TIFF
        // header and is ignored.
        if (offset && length && *offset >= 8 && tiff.fits(*t + *offset, *length))
          tiff.zero(*t + *offset, *length);
        tiff.wipe_ifd(ifd1);
      }
    }
    // Ends the IFD chain after the first one, even when the second did not fit and could not be
    // wiped.
    tiff.set32(next_at, 0);
  }

  if (!exif || !tiff.fits(*exif, 2)) return;
  std::optional<std::size_t> interop;
  tiff.for_entries(*exif, [&](std::size_t e, std::uint16_t tag) {
    switch (tag) {
      case kColorSpace:
        // ColorSpace 1 is sRGB, and the R98 index written below is its interoperability
        // counterpart.
        tiff.set16(e + 8, 1);
        break;
      case kPixelX:
        tiff.set_size(e, width);
        break;
      case kPixelY:
        tiff.set_size(e, height);
        break;
      case kInteropPointer:
        interop = *t + tiff.u32(e + 8);
        break;
      default:
        break;
    }
  });
  if (!interop) return;
  tiff.for_entries(*interop, [&](std::size_t e, std::uint16_t tag) {
    // Four characters fit in the value field itself, so the text is written there. The copy of 4
    // bytes includes the terminating zero.
    if (tag == kInteropIndex && tiff.u32(e + 4) == 4) std::memcpy(&block[e + 8], "R98", 4);
  });
}

// Removes only the GPS part. Sizes, orientation and thumbnail keep their original values.
void strip_exif_gps(std::vector<std::uint8_t>& block) {
  const auto t = tiff_start(block);
  if (!t) return;
  Tiff tiff(block, *t);
  wipe_gps(tiff, *t + tiff.u32(*t + 4));
}

}  // namespace zv::imaging
