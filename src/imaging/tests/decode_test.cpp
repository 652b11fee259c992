#include "zelvio/imaging/decode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <fstream>

#include "decode_util.h"
#include "tests/fixtures/fixture_files.h"
#include "zelvio/imaging/raw_client.h"

namespace zv::imaging {
namespace {

namespace fs = std::filesystem;

// Files of one test process, removed when it ends.
fs::path scratch(const std::string& name) {
  static const struct Dir {
    fs::path path = fs::temp_directory_path() / ("zv-decode-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(path); }
    ~Dir() { fs::remove_all(path); }
  } dir;
  return dir.path / name;
}

fs::path write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  const fs::path p = scratch(name);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return p;
}

// PNG's chunk checksum.
std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

int max_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Every format of the general decoders and the JPEG decoder gives the script's four quadrants.
TEST(Decode, EveryFormatGivesTheQuadrants) {
  struct Case {
    const char* file;
    int tolerance;  // lossy codings
  };
  const Case cases[] = {{"quad.png", 0}, {"alpha.png", 0},  {"quad.gif", 0}, {"quad.webp", 0},
                        {"quad.jpg", 4}, {"quad.avif", 12}, {"quad.exr", 1}, {"quad.jpe", 4}};
  // photo.jpe is no JPEG extension: it takes the general decoders' road.
  const fs::path jpe = scratch("quad.jpe");
  fs::copy_file(fixtures::file("quad.jpg"), jpe, fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    const fs::path path = std::string(c.file) == "quad.jpe" ? jpe : fixtures::file(c.file);
    auto img = decode_source_image(path, nullptr, true);
    ASSERT_TRUE(img.ok()) << c.file << ": " << img.error();
    ASSERT_EQ(std::pair(img->width, img->height), std::pair(64u, 48u)) << c.file;
    ASSERT_EQ(img->rgb.size(), 64u * 48 * 3);
    const auto at = [&](int x, int y) {
      const std::size_t i = (std::size_t(y) * 64 + x) * 3;
      return std::vector<std::uint8_t>{img->rgb[i], img->rgb[i + 1], img->rgb[i + 2]};
    };
    EXPECT_LE(max_difference(at(8, 6), {255, 0, 0}), c.tolerance) << c.file;
    EXPECT_LE(max_difference(at(56, 6), {0, 255, 0}), c.tolerance) << c.file;
    EXPECT_LE(max_difference(at(8, 42), {0, 0, 255}), c.tolerance) << c.file;
    EXPECT_LE(max_difference(at(56, 42), {255, 255, 255}), c.tolerance) << c.file;
  }
}

// 16-bit samples scaled to 8 bits, against ImageMagick's own reduction of the same TIFF.
TEST(Decode, SixteenBitTiffMatchesImageMagick) {
  auto ours = decode_source_image(fixtures::file("deep16.tif"), nullptr, true);
  ASSERT_TRUE(ours.ok()) << ours.error();
  auto ref = decode_general_rgb(fixtures::file("ref_deep16.png"));
  ASSERT_TRUE(ref.ok());
  ASSERT_EQ(std::pair(ours->width, ours->height), std::pair(48u, 32u));
  EXPECT_LE(max_difference(ours->rgb, ref->rgb), 1);
  EXPECT_NE(ours->rgb.front(), ours->rgb.back());  // a gradient, not a flat fill
}

TEST(Decode, BranchesAndTheirMessages) {
  EXPECT_TRUE(is_jpeg_extension("photo.JPG"));
  EXPECT_TRUE(is_jpeg_extension("a.jpeg"));
  EXPECT_FALSE(is_jpeg_extension("photo.jpe"));
  EXPECT_FALSE(is_jpeg_extension("jpg"));

  for (const char* missing : {"/nonexistent/a.png", "/nonexistent/a.jpg", "/nonexistent/a.tif"})
    EXPECT_EQ(decode_source_image(missing, nullptr, true).error(),
              "No such file or directory (os error 2)")
        << missing;
  const auto text = write_bytes("x.png", {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(decode_source_image(text, nullptr, false).ok());
  EXPECT_EQ(read_image_dimensions(text).error(),
            "Cannot read dimensions: \"" + text.string() + "\"");
  const auto junk_jpeg = write_bytes("junk.jpg", {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3});
  EXPECT_EQ(decode_source_image(junk_jpeg, nullptr, false).error().rfind("JPEG decode error: ", 0),
            0u);
  const auto bmp = write_bytes("a.bmp", {'B', 'M', 0, 0});
  EXPECT_EQ(decode_general_rgb(bmp).error(),
            "The file extension \"bmp\" was not recognized as an image format");

  // Sizes as coded: the JPEG whose EXIF says "turn" keeps its stored size.
  EXPECT_EQ(read_image_dimensions(fixtures::file("orient_6.jpg")).value(), std::pair(64u, 48u));
  EXPECT_EQ(read_image_dimensions(fixtures::file("deep16.tif")).value(), std::pair(48u, 32u));
  for (const char* f : {"quad.png", "quad.gif", "quad.webp", "quad.avif", "quad.exr"})
    EXPECT_EQ(read_image_dimensions(fixtures::file(f)).value(), std::pair(64u, 48u)) << f;
}

TEST(Decode, RgbaIsUprightWithOpaqueAlpha) {
  auto img = decode_image_rgba(fixtures::file("quad.jpg"), 6, nullptr, true);
  ASSERT_TRUE(img.ok()) << img.error();
  ASSERT_EQ(std::pair(img->width, img->height), std::pair(48u, 64u));
  ASSERT_EQ(img->rgba.size(), 48u * 64 * 4);
  for (std::size_t i = 3; i < img->rgba.size(); i += 4) ASSERT_EQ(img->rgba[i], 255);
  // The former bottom-left (blue) is now the top-left.
  EXPECT_LT(img->rgba[0], 60);
  EXPECT_LT(img->rgba[1], 60);
  EXPECT_GT(img->rgba[2], 200);
}

// Headers that announce more pixels than the caps: refused before any pixel is allocated.
TEST(Decode, OversizedImagesAreRefusedFromTheirHeader) {
  auto png = detail::read_whole_file(fixtures::file("quad.png")).value();
  for (int at : {16, 20}) {  // IHDR width and height: 30000 x 30000, with the chunk's CRC
    png[at] = 0, png[at + 1] = 0, png[at + 2] = 0x75, png[at + 3] = 0x30;
  }
  const auto crc = crc32(png.data() + 12, 17);
  for (int i = 0; i < 4; ++i) png[29 + i] = std::uint8_t(crc >> (24 - 8 * i));
  EXPECT_EQ(
      decode_general_rgb(write_bytes("huge.png", png)).error().rfind("Limits are exceeded", 0), 0u);

  auto gif = detail::read_whole_file(fixtures::file("quad.gif")).value();
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // a 65535 x 65535 screen
  EXPECT_EQ(
      decode_general_rgb(write_bytes("huge.gif", gif)).error().rfind("Limits are exceeded", 0), 0u);

  auto jpeg = detail::read_whole_file(fixtures::file("quad.jpg")).value();
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: height then width, 20000 x 20000
      jpeg[i + 5] = jpeg[i + 7] = 0x4E, jpeg[i + 6] = jpeg[i + 8] = 0x20;
      break;
    }
  const auto huge_jpeg = write_bytes("huge.jpg", jpeg);
  EXPECT_EQ(decode_jpeg_rgb(huge_jpeg).error(),
            "JPEG decode error: image of 20000x20000 exceeds the 16384x16384 limit");
  EXPECT_EQ(read_image_dimensions(huge_jpeg).value(), std::pair(20000u, 20000u));
}

// A JPEG coded by libjpeg-turbo from a pattern that differs in every row and column.
std::vector<std::uint8_t> coded_jpeg(int w, int h, int pixel_format, int subsampling, int flags) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * tjPixelSize[pixel_format]);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i * 13 + i / 97 * 5) % 253);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, pixel_format, &out, &size, subsampling, 90, flags),
            0)
      << tjGetErrorStr2(tj);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

// Decoding a band of rows at a time gives exactly the whole decode's pixels and outcome, for
// every kind of JPEG (chroma subsampling, grey, CMYK, progressive, cut short, damaged) and for
// the formats that are decoded whole first.
TEST(Decode, RowsByBandsAreTheWholeDecodesPixels) {
  auto cut = coded_jpeg(203, 77, TJPF_RGB, TJSAMP_420, 0);
  cut.resize(cut.size() / 2);
  // Markers past the first 64 KiB: the header is read from the whole file.
  auto long_header = coded_jpeg(90, 60, TJPF_RGB, TJSAMP_420, 0);
  for (int k = 0; k < 2; ++k) {
    std::vector<std::uint8_t> app = {0xFF, 0xE9, 0xEA, 0x60};
    app.resize(2 + 0xEA60, std::uint8_t(k));
    long_header.insert(long_header.begin() + 2, app.begin(), app.end());
  }
  auto damaged = coded_jpeg(64, 64, TJPF_RGB, TJSAMP_422, 0);
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 40; ++i) damaged[i] = 0xFF;
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"s420.jpg", coded_jpeg(203, 77, TJPF_RGB, TJSAMP_420, 0)},
      {"s444.jpg", coded_jpeg(33, 16, TJPF_RGB, TJSAMP_444, 0)},
      {"grey.jpeg", coded_jpeg(50, 31, TJPF_GRAY, TJSAMP_GRAY, 0)},
      {"cmyk.jpg", coded_jpeg(40, 45, TJPF_CMYK, TJSAMP_444, 0)},
      {"progressive.jpg", coded_jpeg(120, 90, TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"cut.jpg", cut},
      {"long-header.jpg", long_header},
      {"damaged.jpg", damaged},
      {"junk.jpg", {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3}},
      {"quad.png", detail::read_whole_file(fixtures::file("quad.png")).value()},
  };
  for (const auto& c : cases) {
    const fs::path path = write_bytes("rows-" + c.name, c.bytes);
    const auto whole = decode_general_rgb(path);
    if (c.name == "long-header.jpg") {
      ASSERT_TRUE(whole.ok()) << whole.error();
    }
    std::uint32_t w = 0, h = 0, bands = 0, largest = 0;
    std::vector<std::uint8_t> rows;
    const Status got =
        decode_general_rgb_rows(path, {[&](std::uint32_t width, std::uint32_t height) {
                                         w = width, h = height;
                                         return true;
                                       },
                                       [&](const std::uint8_t* rgb, std::uint32_t n) {
                                         rows.insert(rows.end(), rgb, rgb + std::size_t(w) * 3 * n);
                                         ++bands;
                                         largest = std::max(largest, n);
                                         return true;
                                       }});
    ASSERT_EQ(got.ok(), whole.ok()) << c.name << ": " << got.error();
    if (!whole) {
      EXPECT_EQ(got.error(), whole.error()) << c.name;
      continue;
    }
    EXPECT_EQ(std::pair(w, h), std::pair(whole->width, whole->height)) << c.name;
    EXPECT_TRUE(rows == whole->rgb) << c.name;
    EXPECT_LE(largest, 16u) << c.name;
    EXPECT_GE(bands, (h + 15) / 16) << c.name;
  }

  // Bytes already read are decoded from memory, with the same pixels.
  const auto read = read_source_file(write_bytes("rows-mem.jpg", long_header)).value();
  std::vector<std::uint8_t> from_memory;
  ASSERT_TRUE(decode_general_rgb_rows(read, {[](std::uint32_t, std::uint32_t) { return true; },
                                             [&](const std::uint8_t* rgb, std::uint32_t n) {
                                               from_memory.insert(from_memory.end(), rgb,
                                                                  rgb + std::size_t(90) * 3 * n);
                                               return true;
                                             }})
                  .ok());
  EXPECT_TRUE(from_memory == decode_general_rgb(read).value().rgb);

  // A sink that says stop gets no more rows; the decode says why it ended.
  const fs::path big = write_bytes("rows-stop.jpg", coded_jpeg(64, 200, TJPF_RGB, TJSAMP_420, 0));
  int calls = 0;
  const Status stopped = decode_general_rgb_rows(
      big, {[](std::uint32_t, std::uint32_t) { return true; },
            [&](const std::uint8_t*, std::uint32_t) { return ++calls < 2; }});
  EXPECT_EQ(stopped.error(), "décodage interrompu");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(decode_general_rgb_rows("/nonexistent/a.jpg", {}).error(),
            "No such file or directory (os error 2)");

  // What a decode holds at once: a few rows of a JPEG, a whole picture otherwise.
  const fs::path wide =
      write_bytes("rows-wide.jpg", coded_jpeg(1000, 800, TJPF_RGB, TJSAMP_420, 0));
  EXPECT_LT(decode_rows_footprint(wide).value(), 1000u * 800 * 3 / 10);
  EXPECT_GE(decode_rows_footprint(fixtures::file("quad.png")).value(), 64u * 48 * 3);
  EXPECT_FALSE(decode_rows_footprint("/nonexistent/a.png").has_value());
}

// A RAW file is returned exactly as the decoder program made it, conversion flag or not.
TEST(Decode, RawGoesThroughTheDecoderProgramUnconverted) {
  ::setenv("ZELVIO_RAW_DECODER_EXE", ZELVIO_TEST_RAW_DECODER, 1);
  const auto dng = fixtures::file("raw.dng");
  auto direct = decode_raw_via_sidecar(dng);
  ASSERT_TRUE(direct.ok()) << direct.error();
  auto via = decode_source_image(dng, nullptr, true);
  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(via->rgb, direct->rgb);
  EXPECT_EQ(read_image_dimensions(dng).value(), std::pair(direct->width, direct->height));
  const auto missing = decode_source_image("/nonexistent/a.NEF", nullptr, true);
  EXPECT_EQ(missing.error().rfind("raw-decoder sidecar: ", 0), 0u) << missing.error();
}

}  // namespace
}  // namespace zv::imaging
