// The TIFF structure that holds EXIF data, read from a file or a memory block, and the
// containers that carry such a block (JPEG APP1, PNG eXIf, WebP EXIF). Not a public header.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::imaging::detail {

// Random access to the bytes of a TIFF structure.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // False unless all of [offset, offset + n) lies within the source and could be read.
  virtual bool read(std::uint64_t offset, std::size_t n, std::uint8_t* out) = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads through the stream's own buffer; does not own the stream.
class FileSource final : public ByteSource {
 public:
  FileSource(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override;

 private:
  std::FILE* f_;
  std::uint64_t size_;
};

enum TiffType : std::uint16_t {
  kByte = 1,
  kAscii = 2,
  kShort = 3,
  kLong = 4,
  kRational = 5,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
  kIfd = 13,
};

// One field's value as stored, in the structure's byte order.
struct TiffValue {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  bool big_endian = false;
  std::vector<std::uint8_t> bytes;

  std::optional<std::uint16_t> first_short() const;
  std::optional<std::uint32_t> first_long() const;
  // Numerator over denominator as unsigned 32-bit values, in double precision.
  std::optional<double> first_rational() const;
  // The value as text: ASCII strings joined with "\", \"", numbers separated by ", ".
  std::string text() const;
};

struct TiffPrimary {
  std::map<std::uint16_t, TiffValue> ifd0;
  std::map<std::uint16_t, TiffValue> exif;  // the Exif IFD that IFD0 points to
  std::size_t skipped = 0;                  // entries whose value could not be read
};

// IFD0 and its Exif IFD; nothing when the header or IFD0 cannot be read. Only small values are
// loaded (the EXIF tags this system reads); maker notes and strips are never read.
std::optional<TiffPrimary> read_tiff_primary(ByteSource& source);

// "II*\0", "MM\0*" and the variants of TIFF-based RAW formats.
bool is_tiff_header(const std::uint8_t* head, std::size_t n);

// The first "Exif" APP1 segment's payload after its six-byte header, and the ICC profile
// assembled from the APP2 "ICC_PROFILE" segments, from the marker segments before the image data
// (at most 4 MiB of them). A read failure ends the scan and keeps what was found.
struct JpegMetadata {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
};
JpegMetadata scan_jpeg_metadata(std::FILE* f);

// The payload of a PNG eXIf chunk or a WebP EXIF chunk; the stream is at the file's start.
std::optional<std::vector<std::uint8_t>> png_exif_chunk(std::FILE* f);
std::optional<std::vector<std::uint8_t>> webp_exif_chunk(std::FILE* f);

}  // namespace zv::imaging::detail
