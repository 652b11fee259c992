#include "exif_tiff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "decode_util.h"

namespace zv::imaging::detail {

namespace {

constexpr std::size_t kMaxLoadedValue = 64 * 1024;

std::uint16_t get16(const std::uint8_t* p, bool be) {
  return be ? std::uint16_t(p[0] << 8 | p[1]) : std::uint16_t(p[1] << 8 | p[0]);
}
std::uint32_t get32(const std::uint8_t* p, bool be) {
  return be ? (std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
               p[3])
            : (std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 |
               p[0]);
}

std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case kByte:
    case kAscii:
    case kSByte:
    case kUndefined:
      return 1;
    case kShort:
    case kSShort:
      return 2;
    case kLong:
    case kSLong:
    case kFloat:
    case kIfd:
      return 4;
    case kRational:
    case kSRational:
    case kDouble:
      return 8;
    default:
      return 0;
  }
}

bool wanted_ifd0(std::uint16_t tag) {
  return tag == 0x010F || tag == 0x0110 || tag == 0x0112 || tag == 0x0131 || tag == 0x8769;
}
bool wanted_exif(std::uint16_t tag) {
  switch (tag) {
    case 0x829A:
    case 0x829D:
    case 0x8827:
    case 0x9003:
    case 0x9208:
    case 0x9209:
    case 0x920A:
    case 0xA002:
    case 0xA003:
      return true;
    default:
      return false;
  }
}

// Reads one directory; false when its entry table itself cannot be read.
bool read_ifd(ByteSource& src, std::uint64_t offset, bool be, bool (*wanted)(std::uint16_t),
              std::map<std::uint16_t, TiffValue>& out, std::size_t& skipped) {
  std::uint8_t cnt[2];
  if (!src.read(offset, 2, cnt)) return false;
  const std::size_t n = get16(cnt, be);
  std::vector<std::uint8_t> table(n * 12);
  if (!src.read(offset + 2, table.size(), table.data())) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = table.data() + i * 12;
    const std::uint16_t tag = get16(e, be);
    TiffValue v;
    v.type = get16(e + 2, be);
    v.count = get32(e + 4, be);
    v.big_endian = be;
    const std::size_t unit = type_size(v.type);
    if (unit == 0) continue;  // a type this reader does not know carries no value it can use
    const std::uint64_t total = std::uint64_t(unit) * v.count;
    if (total <= 4) {
      if (wanted(tag) && !out.count(tag)) {
        v.bytes.assign(e + 8, e + 8 + total);
        out.emplace(tag, std::move(v));
      }
      continue;
    }
    const std::uint64_t at = get32(e + 8, be);
    if (at + total > src.size()) {
      ++skipped;
      continue;
    }
    if (!wanted(tag) || out.count(tag)) continue;
    if (total > kMaxLoadedValue) {
      ++skipped;
      continue;
    }
    v.bytes.resize(total);
    if (!src.read(at, total, v.bytes.data())) {
      ++skipped;
      continue;
    }
    out.emplace(tag, std::move(v));
  }
  return true;
}

}  // namespace

bool MemorySource::read(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
  if (n) std::memcpy(out, bytes_.data() + offset, n);
  return true;
}

bool FileSource::read(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  if (offset > size_ || n > size_ - offset) return false;
  if (fseeko(f_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(out, 1, n, f_) == n;
}

std::optional<std::uint16_t> TiffValue::first_short() const {
  if (type != kShort || count < 1 || bytes.size() < 2) return std::nullopt;
  return get16(bytes.data(), big_endian);
}

std::optional<std::uint32_t> TiffValue::first_long() const {
  if (type != kLong || count < 1 || bytes.size() < 4) return std::nullopt;
  return get32(bytes.data(), big_endian);
}

std::optional<double> TiffValue::first_rational() const {
  if (type != kRational || count < 1 || bytes.size() < 8) return std::nullopt;
  return double(get32(bytes.data(), big_endian)) / double(get32(bytes.data() + 4, big_endian));
}

std::string TiffValue::text() const {
  const auto* p = bytes.data();
  std::string out;
  auto sep = [&](std::size_t i) {
    if (i) out += ", ";
  };
  switch (type) {
    case kAscii: {
      std::string_view all(reinterpret_cast<const char*>(p), bytes.size());
      if (!all.empty() && all.back() == '\0') all.remove_suffix(1);
      std::size_t start = 0;
      for (bool first = true;; first = false) {
        const auto z = all.find('\0', start);
        if (!first) out += "\", \"";
        out += utf8_lossy(all.substr(start, z == std::string_view::npos ? z : z - start));
        if (z == std::string_view::npos) break;
        start = z + 1;
      }
      return out;
    }
    case kUndefined: {
      std::string_view all(reinterpret_cast<const char*>(p), bytes.size());
      while (!all.empty() && all.back() == '\0') all.remove_suffix(1);
      return utf8_lossy(all);
    }
    case kByte:
    case kSByte:
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        sep(i);
        out += type == kByte ? std::to_string(p[i]) : std::to_string(std::int8_t(p[i]));
      }
      return out;
    case kShort:
    case kSShort:
      for (std::size_t i = 0; i + 2 <= bytes.size(); i += 2) {
        sep(i);
        const auto v = get16(p + i, big_endian);
        out += type == kShort ? std::to_string(v) : std::to_string(std::int16_t(v));
      }
      return out;
    case kLong:
    case kSLong:
    case kIfd:
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        sep(i);
        const auto v = get32(p + i, big_endian);
        out += type == kSLong ? std::to_string(std::int32_t(v)) : std::to_string(v);
      }
      return out;
    case kRational:
    case kSRational:
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        sep(i);
        const auto n = get32(p + i, big_endian), d = get32(p + i + 4, big_endian);
        out += type == kRational ? fmt::format("{}/{}", n, d)
                                 : fmt::format("{}/{}", std::int32_t(n), std::int32_t(d));
      }
      return out;
    case kFloat:
      for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        sep(i);
        const std::uint32_t bits = get32(p + i, big_endian);
        float f;
        std::memcpy(&f, &bits, 4);
        out += fmt::format("{}", f);
      }
      return out;
    case kDouble:
      for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
        sep(i);
        const std::uint64_t bits = std::uint64_t(get32(p + i + (big_endian ? 0 : 4), big_endian))
                                       << 32 |
                                   get32(p + i + (big_endian ? 4 : 0), big_endian);
        double d;
        std::memcpy(&d, &bits, 8);
        out += fmt::format("{}", d);
      }
      return out;
    default:
      return out;
  }
}

bool is_tiff_header(const std::uint8_t* h, std::size_t n) {
  if (n < 4) return false;
  if (h[0] == 'I' && h[1] == 'I')
    return (h[2] == 0x2A && h[3] == 0) || (h[2] == 'R' && (h[3] == 'O' || h[3] == 'S')) ||
           (h[2] == 'U' && h[3] == 0);
  if (h[0] == 'M' && h[1] == 'M')
    return (h[2] == 0 && h[3] == 0x2A) || (h[2] == 'O' && h[3] == 'R');
  return false;
}

std::optional<TiffPrimary> read_tiff_primary(ByteSource& src) {
  std::uint8_t head[8];
  if (!src.read(0, 8, head) || !is_tiff_header(head, 8)) return std::nullopt;
  const bool be = head[0] == 'M';
  TiffPrimary out;
  if (!read_ifd(src, get32(head + 4, be), be, wanted_ifd0, out.ifd0, out.skipped))
    return std::nullopt;
  if (auto it = out.ifd0.find(0x8769); it != out.ifd0.end()) {
    std::optional<std::uint32_t> at;
    if (it->second.type == kIfd && it->second.bytes.size() >= 4)
      at = get32(it->second.bytes.data(), be);
    else
      at = it->second.first_long();
    if (at && !read_ifd(src, *at, be, wanted_exif, out.exif, out.skipped)) ++out.skipped;
  }
  return out;
}

namespace {

bool read_exact(std::FILE* f, void* out, std::size_t n) { return std::fread(out, 1, n, f) == n; }

int read_byte(std::FILE* f) { return std::fgetc(f); }

}  // namespace

JpegMetadata scan_jpeg_metadata(std::FILE* f) {
  JpegMetadata meta;
  struct Chunk {
    int seq;
    std::vector<std::uint8_t> data;
  };
  std::vector<Chunk> chunks;
  std::uint8_t soi[2];
  if (!read_exact(f, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8) return meta;
  std::uint64_t scanned = 2;
  for (;;) {
    int c = read_byte(f);
    if (c != 0xFF) break;
    while (c == 0xFF) c = read_byte(f);
    if (c == EOF) break;
    const int marker = c;
    if (marker == 0xD9 || marker == 0xDA) break;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    std::uint8_t len_bytes[2];
    if (!read_exact(f, len_bytes, 2)) break;
    const std::size_t len = std::size_t(len_bytes[0]) << 8 | len_bytes[1];
    if (len < 2) break;
    scanned += len + 2;
    if (scanned > 4 * 1024 * 1024) break;
    std::vector<std::uint8_t> payload(len - 2);
    if (!read_exact(f, payload.data(), payload.size())) break;
    if (marker == 0xE1 && len >= 8 && !meta.exif &&
        std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
      meta.exif.emplace(payload.begin() + 6, payload.end());
    } else if (marker == 0xE2 && len >= 17 &&
               std::memcmp(payload.data(), "ICC_PROFILE\0", 12) == 0) {
      chunks.push_back(
          {payload[12], std::vector<std::uint8_t>(payload.begin() + 14, payload.end())});
    }
  }
  if (!chunks.empty()) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.seq < b.seq; });
    std::vector<std::uint8_t> icc;
    for (auto& ch : chunks) icc.insert(icc.end(), ch.data.begin(), ch.data.end());
    meta.icc = std::move(icc);
  }
  return meta;
}

std::optional<std::vector<std::uint8_t>> png_exif_chunk(std::FILE* f) {
  static const std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::uint8_t sig[8];
  if (!read_exact(f, sig, 8) || std::memcmp(sig, kSig, 8) != 0) return std::nullopt;
  for (;;) {
    std::uint8_t head[8];
    if (!read_exact(f, head, 8)) return std::nullopt;
    const std::uint32_t len = get32(head, true);
    if (std::memcmp(head + 4, "eXIf", 4) == 0) {
      if (len > 16 * 1024 * 1024) return std::nullopt;
      std::vector<std::uint8_t> data(len);
      if (!read_exact(f, data.data(), len)) return std::nullopt;
      return data;
    }
    if (std::memcmp(head + 4, "IEND", 4) == 0) return std::nullopt;
    if (fseeko(f, off_t(len) + 4, SEEK_CUR) != 0) return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> webp_exif_chunk(std::FILE* f) {
  std::uint8_t riff[12];
  if (!read_exact(f, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WEBP", 4) != 0)
    return std::nullopt;
  for (;;) {
    std::uint8_t head[8];
    if (!read_exact(f, head, 8)) return std::nullopt;
    const std::uint32_t len = get32(head + 4, false);
    if (std::memcmp(head, "EXIF", 4) == 0) {
      if (len > 16 * 1024 * 1024) return std::nullopt;
      std::vector<std::uint8_t> data(len);
      if (!read_exact(f, data.data(), len)) return std::nullopt;
      // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF structure.
      if (data.size() >= 6 && std::memcmp(data.data(), "Exif\0\0", 6) == 0)
        data.erase(data.begin(), data.begin() + 6);
      return data;
    }
    if (fseeko(f, off_t(len) + (len & 1), SEEK_CUR) != 0) return std::nullopt;
  }
}

}  // namespace zv::imaging::detail
