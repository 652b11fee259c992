/*
 * Loads a 3D colour table from a text or image file as a flat list of floats plus the cube's side.
 * load_lut_into_cache calls parse_lut_file, which picks one of three parsers by extension; the two
 * text parsers pull their lines from a LineReader. The finished table replaces the one in the
 * shared LutCacheState under its lock, and a failure comes back as a message text with nothing
 * stored.
 */
#include "zelvio/gpu/model/lut_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "image_rgb8.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/text.h"
#include "zelvio/core/utf8.h"

namespace zv::gpu {
namespace {

// Lines of a text file, read through an 8 KiB buffer; a line ends at LF, a CR before it is
// dropped. Read errors and text that is not UTF-8 fail with the system's wording.
class LineReader {
 public:
  // fd_ stays negative until open succeeds, so a reader that failed to open closes nothing.
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Meant for one call per reader: a second would overwrite the descriptor and keep the old buffer
  // position and end mark.
  Status open(const std::string& path) {
    ZV_TRY(RegularFile file, RegularFile::open(path));
    fd_ = file.release();
    return {};
  }
  // The next line, or nothing at the end.
  Result<std::optional<std::string>> next() {
    // Collects the pieces of a line that spans several buffer fills, so a line may be longer than
    // the buffer.
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        ssize_t n;
        do {
          n = ::read(fd_, buf_, sizeof buf_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail(last_os_error_text());
        if (n == 0) {
          // Remembered because a last line without LF is returned first; the following call must
          // then report the end.
          eof_ = true;
          break;
        }
        pos_ = 0;
        len_ = std::size_t(n);
      }
      const char* start = buf_ + pos_;
      const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      if (nl) {
        line.append(start, std::size_t(nl - start));
        // The 1 steps over the LF. An empty line comes back as an empty string, which differs from
        // the nothing that marks the end.
        pos_ += std::size_t(nl - start) + 1;
        return finish(std::move(line));
      }
      line.append(start, len_ - pos_);
      pos_ = len_;
    }
    // "a\nb" gives two lines and "a\n" one: no extra empty line follows a final LF.
    if (line.empty()) return std::optional<std::string>{};
    return finish(std::move(line));
  }

 private:
  Result<std::optional<std::string>> finish(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Checked on the joined line, since a buffer boundary may split a multi-byte character.
    if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
    return std::optional<std::string>(std::move(line));
  }

  int fd_ = -1;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The views point into the text behind s, so the line must outlive the tokens.
std::vector<std::string_view> tokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return u;
}

// An optional "+" and decimal digits, as the integer parser of the format's tools reads them.
Result<std::uint32_t> parse_u32(std::string_view s) {
  if (s.empty()) return fail("cannot parse integer from empty string");
  if (s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    v = v * 10 + std::uint64_t(c - '0');
    // Testing inside the loop keeps v below 2^32 before the next digit, so v * 10 + 9 fits in 64
    // bits: 4294967295 passes, 4294967296 fails.
    if (v > 0xFFFFFFFFull) return fail("number too large to fit in target type");
  }
  return std::uint32_t(v);
}

// Decimal or exponent notation, "inf", "infinity" and "nan" in any case, an optional sign; a
// magnitude beyond the 32-bit range becomes an infinity.
Result<float> parse_f32(std::string_view s) {
  if (s.empty()) return fail("cannot parse float from empty string");
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // std::from_chars takes a minus sign itself, so a second sign as in "+-1" has to be refused
  // here; the "nan(...)" and hexadecimal forms are refused too.
  if (body.empty() || body[0] == '+' || body[0] == '-' ||
      body.find_first_of("()xXpP") != std::string_view::npos)
    return fail("invalid float literal");
  float v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // Leftover characters refuse the text: "1.5abc" stops at the a.
  if (r.ptr != body.data() + body.size()) return fail("invalid float literal");
  if (r.ec == std::errc::result_out_of_range) {
    double d = 0;
    std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
    v = std::fabs(d) > 1 ? HUGE_VALF : 0.0f;
  } else if (r.ec != std::errc()) {
    return fail("invalid float literal");
  }
  return negative ? -v : v;
}

Result<LoadedLut> parse_cube(const std::string& path) {
  LineReader in;
  ZV_TRY_VOID(in.open(path));
  std::optional<std::uint32_t> size;
  std::vector<float> values;
  std::uint64_t line_no = 0;
  for (;;) {
    ZV_TRY(auto next, in.next());
    if (!next) break;
    // Comments and blank lines count too, so the number in a message is the line's place in the
    // file.
    ++line_no;
    const std::string& line = *next;
    const std::string_view t = trim_ascii(line);
    if (t.empty() || t[0] == '#') continue;
    const auto tok = tokens(t);
    const std::string keyword = upper(tok[0]);
    if (keyword == "TITLE" || keyword == "DOMAIN_MIN" || keyword == "DOMAIN_MAX") continue;
    if (keyword == "LUT_3D_SIZE") {
      if (tok.size() < 2)
        return fail(fmt::format("Malformed LUT_3D_SIZE on line {}: '{}'", line_no, line));
      auto s = parse_u32(tok[1]);
      if (!s)
        return fail(fmt::format("Failed to parse LUT_3D_SIZE on line {}: '{}'. Error: {}", line_no,
                                line, s.error()));
      // Refused here, before size³ × 3 is ever computed or compared.
      if (*s > kMaxCubeSize)
        return fail(fmt::format("LUT_3D_SIZE too large on line {}: '{}'. The maximum is {}",
                                line_no, line, kMaxCubeSize));
      // A later size line replaces an earlier one, and the final count is checked against the
      // last.
      size = *s;
      continue;
    }
    // Lines before the size are passed over. After it, a line with a keyword not handled above is
    // taken as data and fails, for too few tokens or as an invalid number.
    if (!size) continue;
    if (tok.size() < 3)
      return fail(
          fmt::format("Invalid data line on line {}: '{}'. Expected 3 float values, found {}",
                      line_no, line, tok.size()));
    static constexpr const char* kChannel[] = {"R", "G", "B"};
    // Tokens past the third are ignored.
    for (int c = 0; c < 3; ++c) {
      auto v = parse_f32(tok[std::size_t(c)]);
      if (!v)
        return fail(fmt::format("Failed to parse {} value on line {}: '{}'. Error: {}", kChannel[c],
                                line_no, line, v.error()));
      values.push_back(*v);
    }
  }
  if (!size) return fail("LUT_3D_SIZE not found in .cube file");
  // Widened first so that the product is computed in 64 bits; size 33 needs 33 × 33 × 33 × 3 =
  // 107811 floats.
  const std::uint64_t expected = std::uint64_t(*size) * *size * *size * 3;
  if (values.size() != expected)
    return fail(
        fmt::format("LUT data size mismatch. Expected {} float values (for size {}), but "
                    "found {}. The file may be corrupt or incomplete.",
                    expected, *size, values.size()));
  return LoadedLut{std::move(values), *size};
}

// The side of a cube of n entries, or nothing when n is not a perfect cube.
std::optional<std::uint64_t> cube_side(std::uint64_t n) {
  // Rounded because the floating cube root may land just beside the integer; the exact test below
  // then decides: 35937 gives 33, 35936 nothing.
  const auto s = std::uint64_t(std::round(std::cbrt(double(n))));
  if (s * s * s != n) return std::nullopt;
  return s;
}

Result<LoadedLut> parse_3dl(const std::string& path) {
  LineReader in;
  ZV_TRY_VOID(in.open(path));
  std::vector<float> values;
  for (;;) {
    ZV_TRY(auto next, in.next());
    if (!next) break;
    const std::string_view t = trim_ascii(*next);
    if (t.empty() || t[0] == '#') continue;
    const auto tok = tokens(t);
    if (tok.size() != 3) continue;  // the header line of input levels among others
    for (const auto& s : tok) {
      ZV_TRY(float v, parse_f32(s));
      values.push_back(v);
    }
  }
  if (values.empty()) return fail("No data found in 3DL file");
  // Rows add three values at a time, so this divides evenly. No size is read from the file; it
  // follows from the row count: 4913 rows give side 17.
  const std::uint64_t n = values.size() / 3;
  const auto side = cube_side(n);
  if (!side)
    return fail(fmt::format(
        "Invalid 3DL LUT data size: the number of entries ({}) is not a perfect cube.", n));
  return LoadedLut{std::move(values), std::uint32_t(*side)};
}

Result<LoadedLut> parse_hald(const std::string& path) {
  ZV_TRY(RgbImage img, decode_image_rgb8(path));
  if (img.width != img.height)
    return fail(
        fmt::format("HALD image must be square, but dimensions are {}x{}", img.width, img.height));
  // A square image is not enough: 512 × 512 pixels are 262144 = 64³, side 64, while 100 × 100 =
  // 10000 is no cube.
  const std::uint64_t total = std::uint64_t(img.width) * img.width;
  const auto side = cube_side(total);
  if (!side)
    return fail(fmt::format(
        "Invalid HALD image dimensions: total pixels ({}) is not a perfect cube.", total));
  LoadedLut lut;
  lut.size = std::uint32_t(*side);
  lut.data.reserve(img.rgb.size());
  for (std::uint8_t b : img.rgb) lut.data.push_back(float(b) / 255.0f);
  return lut;
}

// Shown in the message of an unsupported format: "" when it is not valid UTF-8.
std::string extension_of(const std::string& path) {
  // The directory part is cut off first, so a dot in a folder name is not taken for an extension.
  const std::string ext =
      lower_extension(std::filesystem::path(path).filename().string()).value_or("");
  return is_valid_utf8(ext) ? ext : "";
}

}  // namespace

ordered_json LutInfo::to_json() const {
  ordered_json j = ordered_json::object();
  j["size"] = size;
  j["path"] = path;
  return j;
}

// The contents are not inspected to choose a parser: the extension alone decides, and "tif", which
// is not listed, is refused.
Result<LoadedLut> parse_lut_file(const std::string& path) {
  const std::string ext = extension_of(path);
  if (ext == "cube") return parse_cube(path);
  if (ext == "3dl") return parse_3dl(path);
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tiff") return parse_hald(path);
  return fail("Unsupported LUT file format: " + ext);
}

Result<LutInfo> load_lut_into_cache(const std::string& path, LutCacheState& state) {
  // Parsing comes before locking, so users of the cache do not wait on file reading, and a failure
  // leaves the previous table in place.
  auto lut = parse_lut_file(path);
  if (!lut) return fail("Erreur lors du chargement de la LUT: " + lut.error());
  // Taken before the table is moved away.
  const std::uint32_t size = lut->size;
  {
    auto guard = state.inner.lock_ignoring_poison();
    *guard = std::move(lut).value();
  }
  return LutInfo{size, path};
}

}  // namespace zv::gpu
