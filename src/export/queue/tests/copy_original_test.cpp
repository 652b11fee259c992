/*
 * Tests the export that copies the original file: a JPEG loses its GPS data and keeps every other
 * byte, while another type is copied untouched. The helpers build a small JPEG with a hand-made
 * EXIF block whose offsets are known, so the tests can look at exact bytes. The second test takes
 * the whole-file functions of the imaging library as its reference and compares the copy with
 * their result.
 */
#include "export_fixture.h"
#include "zelvio/export/queue/naming.h"
#include "zelvio/imaging/export_encode.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::export_queue::testing {
namespace {

// Low byte first, as the "II" header announces: 0x8825 is written as 25 88.
void u16(std::string& s, std::uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}
void u32(std::string& s, std::uint32_t v) {
  u16(s, std::uint16_t(v & 0xFFFF));
  u16(s, std::uint16_t(v >> 16));
}

// A JPEG whose little-endian EXIF block has IFD0 (Make, GPS pointer) and a GPS directory with
// a latitude reference and a latitude (three rationals stored after the directory).
std::string jpeg_with_gps(std::size_t* gps_at, std::size_t* gps_end) {
  std::vector<std::uint8_t> rgb(16 * 8 * 3, 0x80);
  auto jpeg = imaging::encode_jpeg(rgb, 16, 8, 80);
  EXPECT_TRUE(jpeg);
  // The explicit length keeps the NUL, at which a plain literal would end. The same holds for the
  // other literals with a NUL in this function.
  std::string tiff("II*\0", 4);
  u32(tiff, 8);
  u16(tiff, 2);  // IFD0 at 8
  u16(tiff, 0x010F);
  u16(tiff, 2);
  u32(tiff, 4);
  // Four bytes or fewer are stored in the entry itself, so the text stands where an offset would
  // otherwise be.
  tiff += std::string("Cam\0", 4);
  u16(tiff, 0x8825);
  u16(tiff, 4);
  u32(tiff, 1);
  // Offset of the GPS directory from the start of the TIFF header: 8 for the header, 2 for the
  // entry count, 2 x 12 for the entries and 4 for the next-directory field make 38. Another entry
  // in IFD0 would change it.
  u32(tiff, 38);
  u32(tiff, 0);
  *gps_at = tiff.size();  // 38
  u16(tiff, 2);
  u16(tiff, 0x0001);
  u16(tiff, 2);
  u32(tiff, 2);
  tiff += std::string("N\0\0\0", 4);
  u16(tiff, 0x0002);
  u16(tiff, 5);
  u32(tiff, 3);
  // The latitude does not fit in its entry, so this is an offset: 38 + 2 + 24 + 4 = 68, just
  // behind the GPS directory.
  u32(tiff, 38 + 2 + 24 + 4);
  u32(tiff, 0);
  // Numerator and denominator in turn, 48/1, 51/1 and 24/1: 24 bytes, which puts the end at 92.
  for (std::uint32_t v : {48u, 1u, 51u, 1u, 24u, 1u}) u32(tiff, v);
  *gps_end = tiff.size();
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  // A JPEG segment's length counts its own two bytes but not the marker: 6 + 92 + 2 = 100.
  const std::size_t len = body.size() + 2;
  std::string bytes(jpeg->begin(), jpeg->end());
  // Position 2 is right after the start-of-image marker. The length is high byte first here,
  // unlike the numbers inside the TIFF data.
  bytes.insert(2, std::string("\xFF\xE1", 2) + char(len >> 8) + char(len & 0xFF) + body);
  return bytes;
}

using CopyOriginal = ExportTest;

TEST_F(CopyOriginal, JpegLosesItsGpsOtherFilesAreCopiedAsTheyAre) {
  std::size_t at = 0, end = 0;
  const std::string original = jpeg_with_gps(&at, &end);
  write_file(dir / "in" / "a.JPG", original);
  auto done =
      copy_original_for_export((dir / "in" / "a.JPG").string(), dir / "out" / "x" / "a.JPG", false);
  ASSERT_TRUE(done) << done.error();
  const std::string copy = read_file(done->path);
  EXPECT_EQ(done->size, copy.size());
  auto before =
      imaging::jpeg_exif_block(std::vector<std::uint8_t>(original.begin(), original.end()));
  auto after = imaging::jpeg_exif_block(std::vector<std::uint8_t>(copy.begin(), copy.end()));
  ASSERT_TRUE(before && after);
  ASSERT_EQ(before->size(), after->size());
  // The block starts at the TIFF header, so the offsets above apply as they are: the second entry
  // of IFD0 begins at 8 + 2 + 12 = 22, and its value 8 bytes further on.
  EXPECT_EQ(std::vector<std::uint8_t>(after->begin() + 22 + 8, after->begin() + 22 + 12),
            std::vector<std::uint8_t>(4, 0));  // IFD0's GPS pointer
  // Shows that the range held data before the copy; without it the all-zero check below could pass
  // on an empty range.
  EXPECT_TRUE(std::any_of(before->begin() + long(at), before->begin() + long(end),
                          [](std::uint8_t b) { return b != 0; }));
  EXPECT_TRUE(std::all_of(after->begin() + long(at), after->begin() + long(end),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ((*after)[18], 'C');  // the rest of IFD0 is kept

  // The same JPEG bytes under another extension come out unchanged, so the name decides and not
  // the content.
  write_file(dir / "in" / "b.heic", original);
  auto heic =
      copy_original_for_export((dir / "in" / "b.heic").string(), dir / "out" / "b.heic", false);
  ASSERT_TRUE(heic);
  EXPECT_EQ(read_file(heic->path), original);

  EXPECT_EQ(copy_original_for_export((dir / "in" / "a.JPG").string(), dir / "o.jpg", true).error(),
            "Masquage des yeux impossible sur une copie de l'original : choisissez un préréglage "
            "JPEG.");
  EXPECT_EQ(copy_original_for_export(std::nullopt, dir / "o.jpg", false).error(),
            "Fichier d'origine introuvable sur ce poste.");
  EXPECT_EQ(copy_original_for_export((dir / "none.jpg").string(), dir / "o.jpg", false).error(),
            "Fichier d'origine introuvable sur ce poste.");
  // None of the three refused calls may leave a file behind.
  EXPECT_FALSE(fs::exists(dir / "o.jpg"));
}

// Only the head of the file is read to find the EXIF block; the copy must still be the whole
// file rebuilt, whether its scan is long, its head passes the first read, or nothing changes.
TEST_F(CopyOriginal, TheHeadIsRebuiltAndTheRestFollowsAsItIs) {
  std::size_t at = 0, end = 0;
  const std::string small = jpeg_with_gps(&at, &end);
  // n may be at most 65533, as the two length bytes also count themselves. That is why the 120 kB
  // below take two segments.
  const auto segment = [](char marker, std::size_t n, char fill) {
    const std::size_t len = n + 2;
    return std::string("\xFF", 1) + marker + char(len >> 8) + char(len & 0xFF) +
           std::string(n, fill);
  };
  std::string long_scan = small;  // entropy-coded bytes are never looked into
  // Goes in before the last two bytes, the end-of-image marker. The filler is not 0xFF, so it
  // cannot look like a marker.
  long_scan.insert(long_scan.size() - 2, std::string(3u << 20, '\x55'));
  std::string big_head = small;  // 120 kB of profile segments before the EXIF block
  big_head.insert(2, segment('\xE2', 60000, 'a') + segment('\xE2', 60000, 'b'));
  std::string no_gps = long_scan;
  // Marker, length, "Exif" prefix and TIFF data: 2 + 2 + 6 + 92 = 102 bytes from position 2.
  no_gps.erase(2, 2 + 2 + 6 + end);  // the EXIF segment
  for (const auto& [name, original] :
       {std::pair{"long", long_scan}, {"head", big_head}, {"plain", no_gps}}) {
    const std::vector<std::uint8_t> bytes(original.begin(), original.end());
    std::vector<std::uint8_t> want = bytes;
    // Without an EXIF block, want stays equal to the original, so the plain file must come out
    // byte for byte.
    if (auto block = imaging::jpeg_exif_block(bytes)) {
      imaging::strip_exif_gps(*block);
      want = *imaging::encode_jpeg_with_exif(bytes, *block);
    }
    write_file(dir / "in" / (std::string(name) + ".jpg"), original);
    auto done = copy_original_for_export((dir / "in" / (std::string(name) + ".jpg")).string(),
                                         dir / "out" / (std::string(name) + ".jpg"), false);
    ASSERT_TRUE(done) << done.error();
    const std::string copy = read_file(done->path);
    EXPECT_EQ(copy.size(), want.size()) << name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of image data.
    EXPECT_TRUE(copy == std::string(want.begin(), want.end())) << name;
    EXPECT_EQ(done->size, copy.size()) << name;
  }
}

}  // namespace
}  // namespace zv::export_queue::testing
