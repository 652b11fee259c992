#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

// Photos decoded and deflated ahead of their placing, in parallel, must land as before: each
// in its cell with its own pixels in the order placed, a photo that cannot be read leaving its
// cell and its label out, and a photo given twice placed twice.
TEST(PdfImages, PhotosPreparedAheadLandInTheirCellsWithTheirOwnPixels) {
  char tmpl[] = "/tmp/zelvio-pdf-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  ::setenv("TMPDIR", tmpl, 1);
  std::vector<PdfGridPhoto> photos;
  std::vector<std::vector<std::uint8_t>> decoded;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{300, 200}, {64, 96}, {0, 0}, {500, 20}};
  for (int i = 0; i < 4; ++i) {
    const fs::path p = dir / ("p" + std::to_string(i) + ".jpg");
    if (sizes[i].first) {
      const auto [w, h] = sizes[i];
      const auto jpeg = imaging::encode_jpeg(pattern(w, h, i + 1), w, h, 90);
      ASSERT_TRUE(jpeg);
      std::ofstream(p, std::ios::binary)
          .write(reinterpret_cast<const char*>(jpeg->data()), long(jpeg->size()));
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
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace zv::reports
