#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "pdf/image_streams.h"
#include "pdf/pdf_reports.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::reports {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  return out;
}

std::vector<std::uint8_t> pattern(std::uint32_t w, std::uint32_t h, int seed) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t((i * 7 + i / 97 * seed) % 251);
  return rgb;
}

// A folder of its own, which the documents' scratch files use too.
fs::path scratch_folder() {
  char tmpl[] = "/tmp/zelvio-pdf-XXXXXX";
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  ::setenv("TMPDIR", tmpl, 1);
  return tmpl;
}

// A JPEG photo of that size with its own pattern.
void write_photo(const fs::path& p, std::uint32_t w, std::uint32_t h, int seed) {
  const auto jpeg = imaging::encode_jpeg(pattern(w, h, seed), w, h, 90);
  ASSERT_TRUE(jpeg);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), long(jpeg->size()));
}

// Photos decoded and deflated ahead of their placing, in parallel, must land as before: each
// in its cell with its own pixels in the order placed, a photo that cannot be read leaving its
// cell and its label out, and a photo given twice placed twice.
TEST(PdfImages, PhotosPreparedAheadLandInTheirCellsWithTheirOwnPixels) {
  const fs::path dir = scratch_folder();
  std::vector<PdfGridPhoto> photos;
  std::vector<std::vector<std::uint8_t>> decoded;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{300, 200}, {64, 96}, {0, 0}, {500, 20}};
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
    if (sizes[i].first) {
      write_photo(p, sizes[i].first, sizes[i].second, i + 1);
      auto back = imaging::decode_general_rgb(p);
      ASSERT_TRUE(back);
      decoded.push_back(back->rgb);
    } else {
      std::ofstream(p) << "not a picture";
    }
    photos.push_back({p.string(), "date" + std::to_string(i), std::nullopt});
  }
  photos.push_back({photos[0].path, "date4", std::nullopt});
  decoded.push_back(decoded[0]);
  PdfExportParams config{"Grille", "Patient", "01/01/2026", std::nullopt, (dir / "g.pdf").string()};
  auto done = generate_grid_pdf(config, photos, "2x3");
  ASSERT_TRUE(done) << done.error();

  run("qpdf --check " + *done);
  const std::string text = run("pdftotext " + *done + " -");
  for (const char* d : {"date0", "date1", "date3", "date4"})
    EXPECT_NE(text.find(d), std::string::npos) << d;
  EXPECT_EQ(text.find("date2"), std::string::npos);
  // The raw samples as placed, in order: the first, the second, the fourth, the first again.
  run("pdfimages " + *done + " " + (dir / "im").string());
  const int order[] = {0, 1, 3, 0};
  for (int k = 0; k < 4; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "im-%03d.ppm", k);
    std::ifstream in(dir / name, std::ios::binary);
    std::string magic;
    std::uint32_t w = 0, h = 0, max = 0;
    in >> magic >> w >> h >> max;
    in.get();
    std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
    in.read(reinterpret_cast<char*>(px.data()), long(px.size()));
    EXPECT_EQ(std::pair(w, h), sizes[order[k]]) << name;
    EXPECT_TRUE(px == decoded[std::size_t(k)]) << name;
  }
  EXPECT_FALSE(fs::exists(dir / "im-004.ppm"));
  // The same report again is the same file, identifier included.
  config.output_path = (dir / "again.pdf").string();
  ASSERT_TRUE(generate_grid_pdf(config, photos, "2x3"));
  const auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string first = bytes(*done);
  EXPECT_TRUE(first == bytes(dir / "again.pdf"));
  EXPECT_NE(first.find("/ID [ <"), std::string::npos);
  // Made again over an earlier report of its name, the new one takes its place whole.
  config.title = "Grille refaite";
  ASSERT_TRUE(generate_grid_pdf(config, photos, "2x3"));
  run("qpdf --check " + config.output_path);
  EXPECT_NE(run("pdftotext " + config.output_path + " -").find("Grille refaite"),
            std::string::npos);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A scratch file that refuses to grow partway through a photo (as a full disk would): its
// deflater stops, the decoder feeding it stops too rather than wait for it, and the photo
// fails with the file system's cause.
TEST(PdfImages, AScratchThatStopsGrowingMidPhotoFailsThePhotoWithItsCause) {
  const fs::path dir = scratch_folder();
  const fs::path p = dir / "noise.jpg";
  // Two pieces' worth of samples: the first fails while the decoder still has rows to give.
  std::vector<std::uint8_t> rgb(std::size_t(2000) * 1600 * 3);
  std::uint32_t x = 2463534242u;
  for (auto& b : rgb) x ^= x << 13, x ^= x >> 17, x ^= x << 5, b = std::uint8_t(x);
  const auto jpeg = imaging::encode_jpeg(rgb, 2000, 1600, 95);
  ASSERT_TRUE(jpeg);
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), long(jpeg->size()));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_signal = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 256 << 10;  // a few pieces, well short of the photo's stream
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Scratch scratch;
  const auto stream = prepare_image_stream(scratch, p.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_signal);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), std::string("Erreur chargement image: ") + std::strerror(EFBIG));
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

// A photo larger than a piece is deflated in pieces side by side that must still make one zlib
// stream: inflated (zlib checks the Adler-32 it ends with) it gives the decoded pixels, and a
// report placing it passes qpdf's check. Several pieces, and pieces the rows fill exactly
// followed by an empty last one (1408 rows are 88 bands of 16, a whole number of pieces).
TEST(PdfImages, APhotoDeflatedInPiecesIsOneStreamOfItsPixels) {
  const fs::path dir = scratch_folder();
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2000, 1600}, {2000, 1408}};
  std::vector<PdfGridPhoto> photos;
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(h);
    const fs::path p = dir / ("p" + std::to_string(h) + ".jpg");
    write_photo(p, w, h, int(h));
    const auto decoded = imaging::decode_general_rgb(p);
    ASSERT_TRUE(decoded);
    Scratch scratch;
    const auto stream = prepare_image_stream(scratch, p.string());
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(std::pair(stream->width, stream->height), std::pair(w, h));
    std::vector<std::uint8_t> deflated;
    for (const Extent& e : stream->pieces) {
      const std::size_t at = deflated.size();
      deflated.resize(at + e.length);
      ASSERT_EQ(::pread(scratch.fd(), deflated.data() + at, e.length, off_t(e.offset)),
                ssize_t(e.length));
    }
    EXPECT_EQ(deflated.size(), stream->length);
    std::vector<std::uint8_t> inflated(decoded->rgb.size() + 1);
    uLongf n = uLongf(inflated.size());
    ASSERT_EQ(::uncompress(inflated.data(), &n, deflated.data(), uLong(deflated.size())), Z_OK);
    inflated.resize(n);
    EXPECT_TRUE(inflated == decoded->rgb);
    EXPECT_EQ(stream->adler32, ::adler32(1, decoded->rgb.data(), uInt(decoded->rgb.size())));
    photos.push_back({p.string(), "d", std::nullopt});
  }
  PdfExportParams config{"Grille", "Patient", "01/01/2026", std::nullopt, (dir / "g.pdf").string()};
  auto done = generate_grid_pdf(config, photos, "2x2");
  ASSERT_TRUE(done) << done.error();
  run("qpdf --check " + *done);
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

struct Box {
  std::string what;
  double x0, y0, x1, y1;  // points, from the page's top-left corner
};

bool overlap(const Box& a, const Box& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Every word as pdftotext places it.
std::vector<Box> words_of(const std::string& pdf) {
  const std::string xml = run("pdftotext -bbox " + pdf + " -");
  const std::regex word(
      R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::vector<Box> out;
  for (std::sregex_iterator it(xml.begin(), xml.end(), word), end; it != end; ++it)
    out.push_back({(*it)[5], std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]),
                   std::stod((*it)[4])});
  return out;
}

// Every photo as the page's content draws it: "q w 0 0 h x y cm /ImN Do Q".
std::vector<Box> images_of(const std::string& pdf, const fs::path& dir) {
  const fs::path plain = dir / "plain.pdf";
  run("qpdf --qdf --object-streams=disable " + pdf + " " + plain.string());
  std::ifstream in(plain, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  const std::regex draw(R"re(q ([\d.]+) 0 0 ([\d.]+) ([\d.-]+) ([\d.-]+) cm /(Im\d+) Do Q)re");
  constexpr double kPageHeight = 841.8898;
  std::vector<Box> out;
  for (std::sregex_iterator it(text.begin(), text.end(), draw), end; it != end; ++it) {
    const double w = std::stod((*it)[1]), h = std::stod((*it)[2]);
    const double x = std::stod((*it)[3]), y = std::stod((*it)[4]);
    out.push_back({(*it)[5], x, kPageHeight - y - h, x + w, kPageHeight - y});
  }
  return out;
}

// Whatever the shapes of the photos, in every layout: no text over another text or a photo,
// no photo over another, each photo inside its column and below the header, above the footer.
TEST(PdfGrid, NothingOverlapsInAnyLayoutAndPhotosStayInTheirCells) {
  const fs::path dir = scratch_folder();
  // Landscape, portrait, square, a panorama and a narrow strip.
  const std::pair<std::uint32_t, std::uint32_t> shapes[] = {
      {300, 200}, {200, 300}, {240, 240}, {400, 100}, {60, 240}};
  std::vector<PdfGridPhoto> photos;
  for (int i = 0; i < 9; ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
    write_photo(p, shapes[i % 5].first, shapes[i % 5].second, i + 1);
    photos.push_back({p.string(), "12/03/2024",
                      i % 2 ? std::optional<std::string>("Vue occlusale") : std::nullopt});
  }
  const struct {
    const char* layout;
    int cols, rows;
  } layouts[] = {{"2x2", 2, 2}, {"2x3", 2, 3}, {"3x3", 3, 3}, {"1x4", 1, 4}};
  constexpr double kPt = 72.0 / 25.4;
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.layout);
    PdfExportParams config{"Suivi orthodontique", "Léa Martin-Dupont", "12/03/2024", std::nullopt,
                           (dir / (std::string(l.layout) + ".pdf")).string()};
    auto done = generate_grid_pdf(config, photos, l.layout);
    ASSERT_TRUE(done) << done.error();
    const auto words = words_of(*done);
    const auto images = images_of(*done, dir);
    const int cells = l.cols * l.rows;
    ASSERT_EQ(images.size(), std::size_t(cells));
    // Title and patient (6 words), a caption per photo, the footer (7 words).
    int caption_words = 0;
    for (int i = 0; i < cells; ++i) caption_words += i % 2 ? 4 : 1;
    ASSERT_EQ(words.size(), std::size_t(6 + caption_words + 7));

    double header_bottom = 0, footer_top = 1e9;
    for (const auto& w : words) {
      if (w.what == "Patient" || w.what == "Martin-Dupont")
        header_bottom = std::max(header_bottom, w.y1);
      if (w.what == "Zelvio" || w.what == "Généré") footer_top = std::min(footer_top, w.y0);
    }
    ASSERT_GT(header_bottom, 0);
    ASSERT_LT(footer_top, 842);
    for (std::size_t a = 0; a < words.size(); ++a)
      for (std::size_t b = a + 1; b < words.size(); ++b)
        EXPECT_FALSE(overlap(words[a], words[b])) << words[a].what << " / " << words[b].what;
    const double cw = (180.0 - 5.0 * (l.cols - 1)) / l.cols;
    for (std::size_t i = 0; i < images.size(); ++i) {
      const Box& im = images[i];
      SCOPED_TRACE(im.what);
      for (const auto& w : words) EXPECT_FALSE(overlap(im, w)) << w.what;
      for (std::size_t k = i + 1; k < images.size(); ++k) EXPECT_FALSE(overlap(im, images[k]));
      const double left = (15.0 + double(i % l.cols) * (cw + 5.0)) * kPt;
      EXPECT_GE(im.x0, left - 0.01);
      EXPECT_LE(im.x1, left + cw * kPt + 0.01);
      EXPECT_GT(im.y0, header_bottom);
      EXPECT_LT(im.y1, footer_top);
      // Rows go down the page in order.
      if (i >= std::size_t(l.cols)) {
        EXPECT_GT(im.y0, images[i - l.cols].y1);
      }
    }
  }
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::reports
