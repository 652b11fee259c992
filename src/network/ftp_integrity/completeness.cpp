/*
 * Judges whether an image file has arrived whole by comparing what its own structure promises with
 * the bytes present. check_file_complete picks one of three walkers by extension and explains a
 * failure in its message, while quick_completeness_check reads a few bytes of JPEG and NEF files
 * and gives only a verdict. Both work through File, whose reads name their offset, so no file
 * position is shared between steps. The size is taken once at the start, and the checks measure
 * against that value even if the file grows meanwhile. Image data is never decoded.
 */
#include "zelvio/network/ftp_integrity/completeness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "zelvio/core/text.h"

namespace zv::ftp_integrity {

namespace {

using u64 = std::uint64_t;
constexpr u64 kU64Max = std::numeric_limits<u64>::max();

// Reads the errno of the last failed call, so it has to run before another system call can change
// it.
std::string errno_text() { return std::strerror(errno); }

// The file opened read-only; no lock is taken, so a writer is never held up.
class File {
 public:
  explicit File(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  Result<u64> size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(errno_text());
    return u64(st.st_size);
  }
  // Exactly `n` bytes at `offset`.
  Status read_at(u64 offset, void* out, std::size_t n) const {
    auto* p = static_cast<unsigned char*>(out);
    std::size_t done = 0;
    while (done < n) {
      // pread may deliver less than asked, so the loop goes on from `done`. An interrupted call is
      // repeated, and a read of 0 bytes means the file ends before the requested range does.
      ssize_t r = ::pread(fd_, p + done, n - done, off_t(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text());
      }
      if (r == 0) return fail("failed to fill whole buffer");
      done += std::size_t(r);
    }
    return {};
  }

 private:
  int fd_;
};

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  return lower_extension(path.filename().string());
}

// Clamps instead of wrapping: a wrapped sum would come out small and make a truncated file look
// complete.
u64 sat_add(u64 a, u64 b) { return a > kU64Max - b ? kU64Max : a + b; }

Status check_jpeg_markers(const File& f, u64 size) {
  if (size < 4) return fail("JPEG trop court");
  unsigned char soi[2];
  ZV_TRY_VOID(f.read_at(0, soi, 2));
  if (soi[0] != 0xFF || soi[1] != 0xD8) return fail("JPEG sans marqueur de début");
  // The end marker is looked for in the last 64 KiB only, or in the whole file if it is smaller.
  // With a size of at least 4, the index below starts at 3 or more and stops at 1, so i - 1 never
  // wraps.
  const u64 tail_len = std::min<u64>(size, 65536);
  std::vector<unsigned char> tail(tail_len);
  ZV_TRY_VOID(f.read_at(size - tail_len, tail.data(), tail.size()));
  for (std::size_t i = tail.size() - 1; i >= 1; --i) {
    if (tail[i - 1] == 0xFF && tail[i] == 0xD9) {
      // Zero and 0xFF bytes may follow the marker: FF D9 00 00 passes, FF D9 41 does not. The
      // search ends at the last marker, because an earlier one has the same foreign byte somewhere
      // behind it.
      bool padding_only = std::all_of(tail.begin() + std::ptrdiff_t(i) + 1, tail.end(),
                                      [](unsigned char b) { return b == 0x00 || b == 0xFF; });
      if (padding_only) return {};
      break;
    }
  }
  return fail("JPEG sans marqueur de fin d'image (transfert incomplet)");
}

// Big-endian read of up to 8 bytes: 00 00 00 18 gives 24.
u64 be(const unsigned char* p, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Hops over the top-level boxes by their sizes without looking inside them; the file is whole when
// the last box ends exactly at the end. With 100 bytes present, a box of 24 followed by one of 200
// leads to position 224, reported as 224 expected and 100 received.
Status check_isobmff_boxes(const File& f, u64 size) {
  u64 pos = 0;
  u64 count = 0;
  for (;;) {
    // `pos` is below `size` whenever the loop starts, so the subtraction cannot wrap. A remainder
    // of 1 to 7 bytes cannot hold a header and counts as a truncated box.
    if (size - pos < 8) return fail(fmt::format("boîte tronquée à l'octet {}", pos));
    unsigned char h[16];
    ZV_TRY_VOID(f.read_at(pos, h, 8));
    u64 box_size = be(h, 4);
    // A size of 1 means that the real size is in the 8 bytes after the type; a size of 0 means
    // that the box reaches the end of the file, which makes it the last.
    if (box_size == 1) {
      if (size - pos < 16) return fail(fmt::format("boîte tronquée à l'octet {}", pos));
      ZV_TRY_VOID(f.read_at(pos + 8, h + 8, 8));
      box_size = be(h + 8, 8);
    } else if (box_size == 0) {
      box_size = size - pos;
    }
    // Also guarantees progress: each round moves on by at least 8 bytes, so the loop ends.
    if (box_size < 8) return fail(fmt::format("boîte invalide à l'octet {}", pos));
    if (count == 0 && std::memcmp(h + 4, "ftyp", 4) != 0)
      return fail("fichier ISO sans boîte ftyp");
    // A 64-bit size from the file could wrap the sum and send the walk backwards, so this is
    // tested before adding.
    if (pos > kU64Max - box_size) return fail("taille de boîte invalide");
    pos += box_size;
    ++count;
    if (pos > size)
      return fail(fmt::format("fichier tronqué : {} octets attendus, {} reçus", pos, size));
    if (pos == size) return {};
  }
}

struct Order {
  bool little;
  // The same two bytes 2A 00 give 42 in little-endian order and 10752 in big-endian order.
  u64 get(const unsigned char* p, int n) const {
    u64 v = 0;
    if (little)
      for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    else
      for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
  }
};

// Other types yield an empty list, not an error, so an entry that cannot be interpreted adds
// nothing to the check.
Result<std::vector<u64>> read_tiff_values(const File& f, Order order, unsigned type, u64 count_in,
                                          const unsigned char* field, u64 size) {
  int width = 0;
  if (type == 3)
    width = 2;
  else if (type == 4 || type == 13)
    width = 4;
  else
    return std::vector<u64>{};
  // The count comes from the file, so it is capped before memory is reserved: at 4 bytes each, the
  // table takes 256 KiB at most.
  const u64 count = std::min<u64>(count_in, 65536);
  const u64 table_len = count * u64(width);
  std::vector<unsigned char> bytes(table_len);
  // Up to 4 bytes sit in the entry itself, for example two 16-bit values; a longer table is found
  // at the offset stored there.
  if (table_len <= 4) {
    std::memcpy(bytes.data(), field, table_len);
  } else {
    const u64 offset = order.get(field, 4);
    if (offset + table_len > size)
      return fail(fmt::format("table de valeurs hors du fichier (octet {})", offset));
    ZV_TRY_VOID(f.read_at(offset, bytes.data(), bytes.size()));
  }
  std::vector<u64> values(count);
  for (u64 i = 0; i < count; ++i) values[i] = order.get(bytes.data() + i * u64(width), width);
  return values;
}

// Walks the directories, notes the furthest byte that image data claims and compares it with the
// file size. Strips at 1000 with a length of 500 give 1500, so a file of 1200 bytes is truncated.
// If no directory names any image data, the end stays 0 and the file passes.
Status check_tiff_structure(const File& f, u64 size) {
  if (size < 8) return fail("TIFF trop court");
  unsigned char h[8];
  ZV_TRY_VOID(f.read_at(0, h, 8));
  Order order{};
  if (h[0] == 'I' && h[1] == 'I')
    order.little = true;
  else if (h[0] == 'M' && h[1] == 'M')
    order.little = false;
  else
    return fail("en-tête TIFF invalide");
  // Holds directory offsets still to visit, starting with the one in the header.
  std::vector<u64> stack{order.get(h + 4, 4)};
  std::unordered_set<u64> visited;
  u64 max_end = 0;
  while (!stack.empty()) {
    const u64 offset = stack.back();
    stack.pop_back();
    // An offset of 0 marks the end of a chain.
    if (offset == 0) continue;
    if (!visited.insert(offset).second) continue;
    // At most 64 IFDs are walked; this ends cycles and endless chains.
    if (visited.size() > 64) continue;
    if (offset + 2 > size) return fail(fmt::format("IFD hors du fichier (octet {})", offset));
    unsigned char nb[2];
    ZV_TRY_VOID(f.read_at(offset, nb, 2));
    const u64 n = order.get(nb, 2);
    // A directory takes 2 bytes for the count, 12 per entry and 4 for the next offset: 10 entries
    // need 126 bytes. The count has 16 bits, so the sum cannot overflow.
    if (offset + n * 12 + 6 > size) return fail(fmt::format("IFD tronqué (octet {})", offset));
    std::vector<unsigned char> entries(n * 12 + 4);
    ZV_TRY_VOID(f.read_at(offset + 2, entries.data(), entries.size()));
    std::vector<u64> strip_off, strip_len, tile_off, tile_len;
    std::optional<u64> jpeg_off, jpeg_len;
    for (u64 i = 0; i < n; ++i) {
      const unsigned char* e = entries.data() + i * 12;
      const auto tag = unsigned(order.get(e, 2));
      const auto type = unsigned(order.get(e + 2, 2));
      const u64 count = order.get(e + 4, 4);
      switch (tag) {
        case 273:
        case 279:
        case 324:
        case 325: {
          ZV_TRY(auto v, read_tiff_values(f, order, type, count, e + 8, size));
          (tag == 273   ? strip_off
           : tag == 279 ? strip_len
           : tag == 324 ? tile_off
                        : tile_len) = std::move(v);
          break;
        }
        case 330: {
          ZV_TRY(auto v, read_tiff_values(f, order, type, count, e + 8, size));
          for (u64 sub : v) stack.push_back(sub);
          break;
        }
        case 513:
        case 514: {
          // Reads a single value whatever count the entry states, as one offset and one length are
          // all that is needed.
          ZV_TRY(auto v, read_tiff_values(f, order, type, 1, e + 8, size));
          if (!v.empty()) (tag == 513 ? jpeg_off : jpeg_len) = v[0];
          break;
        }
        default:
          break;
      }
    }
    // Offsets and lengths are paired by index; if the lists differ in length, the surplus is
    // ignored.
    for (std::size_t i = 0; i < std::min(strip_off.size(), strip_len.size()); ++i)
      max_end = std::max(max_end, sat_add(strip_off[i], strip_len[i]));
    for (std::size_t i = 0; i < std::min(tile_off.size(), tile_len.size()); ++i)
      max_end = std::max(max_end, sat_add(tile_off[i], tile_len[i]));
    if (jpeg_off && jpeg_len) max_end = std::max(max_end, sat_add(*jpeg_off, *jpeg_len));
    // Pushed last, so the main chain is walked before the SubIFDs.
    stack.push_back(order.get(entries.data() + n * 12, 4));
  }
  if (max_end <= size) return {};
  return fail(
      fmt::format("fichier tronqué : données d'image jusqu'à l'octet {}, {} reçus", max_end, size));
}

enum class Kind { None, Jpeg, Isobmff, Tiff };

// No extension or an unknown one gives None, for which check_file_complete asks only that the file
// is not empty.
Kind kind_of(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  if (!ext) return Kind::None;
  static const std::array<const char*, 2> jpeg = {"jpg", "jpeg"};
  static const std::array<const char*, 5> iso = {"heic", "heif", "hif", "avif", "cr3"};
  static const std::array<const char*, 10> tiff = {"tif", "tiff", "cr2", "nef", "nrw",
                                                   "arw", "dng",  "orf", "rw2", "pef"};
  auto in = [&](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&](const char* e) { return *ext == e; });
  };
  if (in(jpeg)) return Kind::Jpeg;
  if (in(iso)) return Kind::Isobmff;
  if (in(tiff)) return Kind::Tiff;
  return Kind::None;
}

// Stricter than check_jpeg_markers at the end: the marker must be the last two bytes, so a file
// with padding behind it counts as incomplete here.
bool quick_jpeg(const File& f) {
  auto size = f.size();
  if (!size || *size < 4) return false;
  unsigned char a[2], b[2];
  if (!f.read_at(0, a, 2) || !f.read_at(*size - 2, b, 2)) return false;
  return a[0] == 0xFF && a[1] == 0xD8 && b[0] == 0xFF && b[1] == 0xD9;
}

// Checks that the first directory fits in the file, not that the image data does. Only the
// little-endian header is accepted. With the directory at 8 and 20 entries, 8 + 240 + 6 = 254
// bytes are needed.
bool quick_nef_header_check(const File& f) {
  auto size = f.size();
  if (!size || *size < 8) return false;
  unsigned char h[8];
  if (!f.read_at(0, h, 8)) return false;
  if (h[0] != 0x49 || h[1] != 0x49 || h[2] != 0x2A || h[3] != 0x00) return false;
  const Order le{true};
  const u64 ifd0 = le.get(h + 4, 4);
  if (*size < ifd0 + 2) return false;
  unsigned char m[2];
  if (!f.read_at(ifd0, m, 2)) return false;
  return *size >= ifd0 + le.get(m, 2) * 12 + 6;
}

}  // namespace

Status check_file_complete(const std::filesystem::path& path) {
  return check_file_complete(path, path);
}

// The bytes come from `path` but the rules from the extension of `named_as`, so a file stored as
// "a.part" can be checked as "a.jpg".
Status check_file_complete(const std::filesystem::path& path,
                           const std::filesystem::path& named_as) {
  File f(path);
  if (!f.ok()) return fail("ouverture impossible : " + errno_text());
  ZV_TRY(const u64 size, f.size());
  if (size == 0) return fail("fichier vide");
  switch (kind_of(named_as)) {
    case Kind::Jpeg:
      return check_jpeg_markers(f, size);
    case Kind::Isobmff:
      return check_isobmff_boxes(f, size);
    case Kind::Tiff:
      return check_tiff_structure(f, size);
    case Kind::None:
      break;
  }
  return {};
}

QuickCheckResult quick_completeness_check(const std::filesystem::path& path) {
  auto ext = extension_of(path);
  if (!ext) return QuickCheckResult::Unsupported;
  const bool jpeg = *ext == "jpg" || *ext == "jpeg";
  // Decided before the file is opened: a missing file with another extension is Unsupported, while
  // a missing JPEG or NEF is Incomplete, as is one that cannot be read.
  if (!jpeg && *ext != "nef") return QuickCheckResult::Unsupported;
  File f(path);
  if (!f.ok()) return QuickCheckResult::Incomplete;
  const bool whole = jpeg ? quick_jpeg(f) : quick_nef_header_check(f);
  return whole ? QuickCheckResult::Complete : QuickCheckResult::Incomplete;
}

}  // namespace zv::ftp_integrity
