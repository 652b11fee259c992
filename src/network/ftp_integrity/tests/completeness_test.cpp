/*
 * Checks the two completeness tests against real image files and against small files built byte by
 * byte. The fixture makes the real ones once with external tools in a temporary folder and keeps a
 * copy of most without the last 200 bytes, so each of those has a whole and a cut form. The
 * hand-made JPEG, ISO and TIFF bytes then pin the exact French reason for one rule at a time.
 * Cases are mostly tables of name, bytes and expected reason, where an empty reason means the file
 * passes. File names matter, because the extension picks the check.
 */
#include "zelvio/network/ftp_integrity/completeness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zv::ftp_integrity {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class Completeness : public ::testing::Test {
 protected:
  // Shared by the whole suite and set in SetUpTestSuite, since the tools are too slow to run again
  // for each test; a test that writes a file must pick a name no other test relies on.
  static fs::path dir;
  static void SetUpTestSuite() {
    // The process id keeps two runs at the same time apart; the remove_all below clears what an
    // earlier process with the same id may have left.
    dir = fs::temp_directory_path() / ("zv-integrity-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Real files of every checked family, made by the real tools.
    sh("convert -size 96x64 gradient:red-blue -quality 90 src.jpg");
    // Eight rows per strip over 64 rows gives 8 strips, so the check has tables of offsets and
    // counts to read rather than one value of each.
    sh("convert src.jpg -define tiff:rows-per-strip=8 strip.tif");
    sh("convert src.jpg -define tiff:tile-geometry=32x32 tile.tiff");
    sh("convert src.jpg -endian MSB -define tiff:rows-per-strip=8 msb.tif");
    // tifffile writes the IFD before the pixels, as cameras do, so a cut takes pixel data.
    sh("/usr/bin/python3 -c \"import tifffile, numpy; a = numpy.zeros((64, 96, 3), 'uint8'); "
       "tifffile.imwrite('first.tif', a, rowsperstrip=8); "
       "tifffile.imwrite('first_msb.tif', a, byteorder='>', rowsperstrip=8); "
       "tifffile.imwrite('first_tiles.tif', a, tile=(32, 32))\"");
    sh("heif-enc -q 50 -o photo.heic src.jpg");
    sh("convert src.jpg src.png && avifenc -s 10 src.png photo.avif");
    // A JPEG with EXIF and an embedded thumbnail.
    sh("cp src.jpg exif.jpg && exiftool -q -overwrite_original -Make=Nikon -Model=Z exif.jpg");
    for (const char* f : {"src.jpg", "strip.tif", "tile.tiff", "msb.tif", "first.tif",
                          "first_msb.tif", "first_tiles.tif", "photo.heic", "photo.avif"})
      cut(f, "cut_" + std::string(f), 200);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  // Runs one command line inside `dir`. The braces make the redirection cover a whole && chain,
  // while a command's own redirection, as in cut, still wins. A failed assertion returns from this
  // function only, so the caller goes on and later cases may fail as a consequence.
  static void sh(const std::string& cmd) {
    ASSERT_EQ(std::system(("cd " + dir.string() + " && { " + cmd + "; } >/dev/null 2>&1").c_str()),
              0)
        << cmd;
  }
  // The file without its last `n` bytes, as a cut transfer leaves it.
  static void cut(const std::string& from, const std::string& to, int n) {
    // `n` must not exceed the file's size: the subtraction below is unsigned and would wrap to a
    // huge count, for which head copies the whole file. A missing source throws here.
    auto size = fs::file_size(dir / from);
    sh("head -c " + std::to_string(size - std::uintmax_t(n)) + " " + from + " > " + to);
  }
  static fs::path put(const std::string& name, const Bytes& b) {
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path goes to a check.
    std::ofstream(dir / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return dir / name;
  }
  // Turns the status into one string so that a table can hold both outcomes: empty for a file that
  // passes, otherwise the reason.
  static std::string check(const fs::path& p) {
    auto r = check_file_complete(p);
    return r.ok() ? "" : r.error();
  }
  static Bytes read(const std::string& name) {
    std::ifstream in(dir / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
};
fs::path Completeness::dir;

TEST_F(Completeness, RealFilesPassWholeAndFailCut) {
  struct Case {
    const char* file;
    const char* reason_start;
  };
  // The cut first.tif shows the arithmetic: 96 x 64 pixels of 3 bytes are 18432 bytes, which end
  // at byte 18752, the end of the whole file. Without its last 200 bytes the file holds 18552.
  const Case cases[] = {
      {"src.jpg", ""},
      {"exif.jpg", ""},
      {"strip.tif", ""},
      {"tile.tiff", ""},
      {"msb.tif", ""},
      {"first.tif", ""},
      {"first_msb.tif", ""},
      {"first_tiles.tif", ""},
      {"photo.heic", ""},
      {"photo.avif", ""},
      {"cut_src.jpg", "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      // ImageMagick writes each IFD after its pixels: the cut takes the IFD.
      {"cut_strip.tif", "IFD tronqué (octet "},
      {"cut_tile.tiff", "IFD tronqué (octet "},
      {"cut_msb.tif", "IFD tronqué (octet "},
      {"cut_first.tif", "fichier tronqué : données d'image jusqu'à l'octet 18752, 18552 reçus"},
      {"cut_first_msb.tif", "fichier tronqué : données d'image jusqu'à l'octet 18752, 18552 reçus"},
      {"cut_first_tiles.tif", "fichier tronqué : données d'image jusqu'à l'octet "},
      {"cut_photo.heic", "fichier tronqué : "},
      {"cut_photo.avif", "boîte tronquée à l'octet "},
  };
  for (const auto& c : cases) {
    auto got = check(dir / c.file);
    // An empty prefix matches every string, so the files that must pass are compared for equality;
    // the others need only start with the reason, because their offsets depend on the tool that
    // wrote them.
    if (*c.reason_start == 0)
      EXPECT_EQ(got, "") << c.file;
    else
      EXPECT_EQ(got.rfind(c.reason_start, 0), 0u) << c.file << ": " << got;
  }
}

TEST_F(Completeness, IfdChainsOfRealFilesAreFollowed) {
  // Two pages: the second IFD is reached through the first one's next pointer. tiffset then
  // rewrites the first IFD at the end of the file, so the header points past both pages.
  sh("convert src.jpg strip.tif -define tiff:rows-per-strip=8 pages.tif");
  sh("cp pages.tif moved.tif && tiffset -d 0 -s 270 'une description' moved.tif");
  EXPECT_EQ(check(dir / "pages.tif"), "");
  EXPECT_EQ(check(dir / "moved.tif"), "");
}

TEST_F(Completeness, JpegEndMarkerRules) {
  Bytes base = read("src.jpg");
  // Puts bytes after a whole JPEG. Zeros and 0xFF there count as padding and the file passes, but
  // a single 0x20 after a second end marker is enough to fail it.
  auto with = [&](Bytes tail) {
    Bytes b = base;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes deep = base;
  deep.insert(deep.end(), 70000, 0x41);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  // Four bytes, a start and an end marker, are the shortest JPEG that passes. An empty file fails
  // even for a kind without a check. The path ".jpg" has no extension in std::filesystem, only a
  // stem, so its one byte is not judged as a JPEG.
  const Case cases[] = {
      {"pad.jpg", with({0x00, 0x00, 0xFF, 0xFF}), ""},
      {"space.jpg", with({0xFF, 0xD9, 0x20}),
       "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      {"deep.jpg", deep, "JPEG sans marqueur de fin d'image (transfert incomplet)"},
      {"three.jpg", {0xFF, 0xD8, 0xFF}, "JPEG trop court"},
      {"four.JPG", {0xFF, 0xD8, 0xFF, 0xD9}, ""},
      {"nosoi.jpeg", {0x00, 0xD8, 0xFF, 0xD9}, "JPEG sans marqueur de début"},
      {"empty.png", {}, "fichier vide"},
      {"notchecked.png", {1, 2, 3}, ""},
      {"noext", {1}, ""},
      {".jpg", {1}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(put(c.name, c.bytes)), c.reason) << c.name;
  EXPECT_EQ(check(dir / "missing.jpg").rfind("ouverture impossible : ", 0), 0u);
}

void be32(Bytes& b, std::uint64_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
// Writes `size` as given and does not compare it with `body`, so a case can declare a length that
// differs from the bytes present. An honest box has size 8 + body.
Bytes box(std::uint32_t size, const char* type, std::size_t body) {
  Bytes b;
  be32(b, size);
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), body, 0);
  return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Completeness, IsoBoxChainRules) {
  // A size field of 1 means that a 64-bit size follows the type. Here it is 24: 8 bytes of header,
  // 8 of size and 8 of body.
  Bytes large = box(1, "mdat", 0);
  be32(large, 0);
  be32(large, 24);
  large.insert(large.end(), 8, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  // Size 0 means the box runs to the end of the file. In over.avif, 16 + 994 makes 1010 bytes
  // expected, while 16 + 8 + 976 gives 1000 present. In short.hif two boxes of 8 leave 4 bytes at
  // offset 16, too few for a header; in tiny.heic the declared 4 is less than the header itself.
  const Case cases[] = {
      {"zero_last.heic", cat({box(16, "ftyp", 8), box(0, "mdat", 40)}), ""},
      {"large.heif", cat({box(16, "ftyp", 8), large}), ""},
      {"noftyp.cr3", cat({box(16, "moov", 8)}), "fichier ISO sans boîte ftyp"},
      {"over.avif", cat({box(16, "ftyp", 8), box(994, "mdat", 976)}),
       "fichier tronqué : 1010 octets attendus, 1000 reçus"},
      {"short.hif", cat({box(8, "ftyp", 0), box(8, "free", 0), Bytes(4, 0)}),
       "boîte tronquée à l'octet 16"},
      {"tiny.heic", cat({box(16, "ftyp", 8), box(4, "free", 4)}), "boîte invalide à l'octet 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(put(c.name, c.bytes)), c.reason) << c.name;
}

// A little-endian TIFF built entry by entry.
struct Tiff {
  // Byte order, the number 42 and a first IFD offset of 8, so the first call of ifd must come
  // before anything else is appended, or set_u32 must change the offset at byte 4.
  Bytes b{'I', 'I', 42, 0, 8, 0, 0, 0};
  static void le(Bytes& o, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(std::uint8_t(v >> (8 * i)));
  }
  // One 12-byte entry. `value` holds the data itself when it fits in 4 bytes, otherwise the file
  // offset of a table; a single SHORT lies in its low two bytes, which come first in this byte
  // order.
  struct E {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  // Appends an IFD at the end and answers its offset; `next` is its next-IFD offset.
  std::uint32_t ifd(const std::vector<E>& es, std::uint32_t next) {
    auto at = std::uint32_t(b.size());
    le(b, es.size(), 2);
    for (const auto& e : es) {
      le(b, e.tag, 2);
      le(b, e.type, 2);
      le(b, e.count, 4);
      le(b, e.value, 4);
    }
    le(b, next, 4);
    return at;
  }
  void set_u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  }
};

TEST_F(Completeness, TiffWalkRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  {  // next-IFD pointing at itself: walked once
    Tiff t;
    t.ifd({{273, 3, 1, 8}, {279, 3, 1, 10}}, 8);
    cases.push_back({"self.tif", t.b, ""});
  }
  {  // 100 IFDs: the 65th, whose strip runs past the end, is never examined
    Tiff t;
    for (std::uint32_t i = 0; i < 100; ++i) {
      // The offset just after the IFD about to be appended: 2 bytes of entry count, two entries of
      // 12 and 4 for the next pointer, 30 in all. The following IFD starts there.
      auto next = std::uint32_t(t.b.size() + 2 + 2 * 12 + 4);
      t.ifd({{273, 4, 1, i == 64 ? 5000000u : 8u}, {279, 4, 1, 4}}, i == 99 ? 0 : next);
    }
    cases.push_back({"chain.tif", t.b, ""});
    Tiff u = t;  // the same strip in the 64th is examined
    // IFD number 64 has index 63 and starts at 8 + 63 * 30 = 1898. Skipping its 2-byte count and
    // the first 8 bytes of the entry reaches the strip offset, where 40 4B 4C 00 reads as 5000000;
    // the strip's 4 bytes end at 5000004.
    u.b[8 + 63 * 30 + 2 + 8] = 0x40;
    u.b[8 + 63 * 30 + 2 + 9] = 0x4B;
    u.b[8 + 63 * 30 + 2 + 10] = 0x4C;
    cases.push_back({"chain64.tif", u.b,
                     "fichier tronqué : données d'image jusqu'à l'octet 5000004, 3008 reçus"});
  }
  {  // 3 LONG strip offsets read from a table; only 2 counts, so 2 pairs
    Tiff t;
    // The table lies right behind the only IFD, at byte 38. The two SHORT counts fit in the value
    // field itself, 4 in each half, so the strips end at 12 and 16 and the offset 900000 has no
    // partner.
    auto table = std::uint32_t(t.b.size() + 2 + 2 * 12 + 4);
    t.ifd({{273, 4, 3, table}, {279, 3, 2, (4u << 16) | 4u}}, 0);
    Tiff::le(t.b, 8, 4);
    Tiff::le(t.b, 12, 4);
    Tiff::le(t.b, 900000, 4);
    cases.push_back({"pairs.tif", t.b, ""});
  }
  {  // strip offset near 2^32 plus a count: past the end
    Tiff t;
    // 4294967280 + 256 = 4294967536, which does not fit in 32 bits; a sum kept in 32 bits would
    // wrap to 240.
    t.ifd({{273, 4, 1, 0xFFFFFFF0u}, {279, 4, 1, 0x100}}, 0);
    cases.push_back(
        {"sat.nef", t.b, "fichier tronqué : données d'image jusqu'à l'octet 4294967536, 38 reçus"});
  }
  {  // JPEG interchange offset without its length adds nothing; with it, it counts
    Tiff t;
    t.ifd({{513, 4, 1, 1000000}}, 0);
    cases.push_back({"jpegonly.dng", t.b, ""});
    Tiff u;
    u.ifd({{513, 4, 1, 30}, {514, 4, 1, 100}}, 0);
    cases.push_back(
        {"jpeg.arw", u.b, "fichier tronqué : données d'image jusqu'à l'octet 130, 38 reçus"});
  }
  {  // a value table that lies outside the file
    Tiff t;
    t.ifd({{279, 4, 5, 4000}}, 0);
    cases.push_back({"table.cr2", t.b, "table de valeurs hors du fichier (octet 4000)"});
  }
  {  // a SubIFD whose strips run past the end
    Tiff t;
    // An IFD with one entry takes 18 bytes, so the second one starts at 8 + 18 = 26, the value
    // given to tag 330. Its next pointer is 0, which leaves that tag as the only way to it.
    t.ifd({{330, 4, 1, 26}}, 0);
    t.ifd({{273, 4, 1, 10}, {279, 4, 1, 500}}, 0);
    cases.push_back(
        {"sub.orf", t.b, "fichier tronqué : données d'image jusqu'à l'octet 510, 56 reçus"});
  }
  {
    Tiff t;
    t.set_u32(4, 5000);
    cases.push_back({"ifdout.rw2", t.b, "IFD hors du fichier (octet 5000)"});
    Tiff u;
    u.ifd({{273, 4, 1, 8}}, 0);
    // Removes half of the next pointer: the entry is whole, yet the IFD counts as cut.
    u.b.resize(u.b.size() - 2);
    cases.push_back({"ifdcut.pef", u.b, "IFD tronqué (octet 8)"});
  }
  cases.push_back({"mixed.tif", {'I', 'M', 42, 0, 8, 0, 0, 0}, "en-tête TIFF invalide"});
  cases.push_back({"short.tif", {'I', 'I', 42, 0, 8}, "TIFF trop court"});
  // A valid byte order mark with a number other than 42 passes unjudged, unlike mixed.tif, whose
  // mark itself is wrong.
  cases.push_back({"not42.tif", {'M', 'M', 0, 7, 0, 0, 0, 0}, ""});
  for (const auto& c : cases) EXPECT_EQ(check(put(c.name, c.bytes)), c.reason) << c.name;
}

TEST_F(Completeness, CountsAboveTheCapUseTheFirstValuesOnly) {
  Tiff t;
  auto table = std::uint32_t(t.b.size() + 2 + 2 * 12 + 4);
  t.ifd({{273, 3, 70000, table}, {279, 3, 70000, table}}, 0);
  // 65,536 SHORT offsets and counts of 1, then values that would run far past the end.
  for (int i = 0; i < 65536; ++i) Tiff::le(t.b, 1, 2);
  for (int i = 0; i < 4464; ++i) Tiff::le(t.b, 0xFFFF, 2);
  EXPECT_EQ(check(put("cap.tif", t.b)), "");
}

TEST_F(Completeness, QuickCheck) {
  Tiff nef;
  nef.ifd({{273, 4, 1, 8}}, 0);
  Bytes cut_nef = nef.b;
  // Leaves 23 of the 26 bytes that the header and the one-entry IFD need.
  cut_nef.resize(cut_nef.size() - 3);
  Bytes be_nef = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
  Bytes padded = read("src.jpg");
  padded.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    QuickCheckResult want;
  };
  // The quick test is stricter on JPEG than the full one: a single zero after the end marker makes
  // it Incomplete, though check_file_complete accepts such padding. A big-endian NEF is
  // Incomplete, not Unsupported, since its extension is a known one.
  const Case cases[] = {
      {"q.jpg", read("src.jpg"), QuickCheckResult::Complete},
      {"qcut.JPEG", read("cut_src.jpg"), QuickCheckResult::Incomplete},
      {"qpad.jpg", padded, QuickCheckResult::Incomplete},
      {"q.nef", nef.b, QuickCheckResult::Complete},
      {"qcut.nef", cut_nef, QuickCheckResult::Incomplete},
      {"qbe.nef", be_nef, QuickCheckResult::Incomplete},
      {"q.heic", {1, 2}, QuickCheckResult::Unsupported},
      {"qnoext", {1, 2}, QuickCheckResult::Unsupported},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quick_completeness_check(put(c.name, c.bytes)), c.want) << c.name;
  EXPECT_EQ(quick_completeness_check(dir / "absent.jpg"), QuickCheckResult::Incomplete);
}

}  // namespace
}  // namespace zv::ftp_integrity
