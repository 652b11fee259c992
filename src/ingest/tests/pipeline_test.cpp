// The per-file pipeline on its own: refused names and the settings that change what it writes.
#include "zelvio/ingest/pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/imaging/hashes.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::ingest {
namespace {

namespace fs = std::filesystem;

// Session folders are created up front and process_file is called directly, with no service or
// catalogue. Tests may alter config between runs, since run() passes the current one each time.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv-pipeline-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "in");
    session = dir / "session";
    for (auto which : {catalog::SessionFolder::Raw, catalog::SessionFolder::Proxy,
                       catalog::SessionFolder::Thumbs})
      fs::create_directories(catalog::session_subfolder(session, which));
    // The second argument is a failed result, so every test here runs with a configuration built
    // without that value.
    config = new_pipeline_config(dir / "work", fail("unreadable"));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes a plain 30 by 20 picture from 1800 bytes, three per pixel. It uses EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  fs::path jpeg(const std::string& name) {
    std::vector<std::uint8_t> rgb(30 * 20 * 3, 90);
    auto bytes = imaging::encode_jpeg(rgb, 30, 20, 90);
    EXPECT_TRUE(bytes) << bytes.error();
    const fs::path p = dir / "in" / name;
    // The stream is a temporary, so the file is flushed and closed before its path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    return p;
  }
  std::variant<PipelineResult, PipelineError> run(const fs::path& p,
                                                  const std::vector<std::string>& hashes = {}) {
    return process_file(config, p, "s1", session, hashes);
  }

  fs::path dir, session;
  PipelineConfig config;
};

// A leading dot does not start an extension, so ".hidden" counts as having none, while "point."
// has an empty one and its message ends after the colon. "absent.jpg" is never created: its name
// is accepted and the failure comes from reading it.
TEST_F(PipelineTest, RefusedNamesWriteNothing) {
  struct Case {
    std::string name, text;
  } cases[] = {
      {"scan.bmp", "Format invalide: Extension non supportée: bmp"},
      {"README", "Format invalide: Pas d'extension"},
      {".hidden", "Format invalide: Pas d'extension"},
      {"point.", "Format invalide: Extension non supportée: "},
      {"absent.jpg", "Erreur I/O: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    if (c.name != "absent.jpg") std::ofstream(dir / "in" / c.name) << "x";
    auto r = run(dir / "in" / c.name);
    ASSERT_TRUE(std::holds_alternative<PipelineError>(r)) << c.name;
    EXPECT_EQ(std::get<PipelineError>(r).text(), c.text);
  }
  // After all the refusals, the raw, proxy and thumbnail folders must still be empty.
  for (const auto& sub : fs::directory_iterator(session)) EXPECT_TRUE(fs::is_empty(sub)) << sub;
  EXPECT_EQ(mime_type_for_extension("hif"), "image/heic");
  EXPECT_EQ(mime_type_for_extension("x3f"), "image/x-raw");
}

// A file that cannot be opened reads as an empty string, so two unreadable files would compare
// equal.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PipelineTest, CopyAndDuplicateSettings) {
  const fs::path src = jpeg("IMG_0042.JPG");
  {
    // Bytes after the end of the image, larger than any one buffer of the readers.
    std::ofstream tail(src, std::ios::binary | std::ios::app);
    // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
    // buffers and a lost or repeated block shows up. The largest product, 299999 * 7919, is about
    // 2.38 billion and fits in 32 unsigned bits.
    for (unsigned i = 0; i < 300000; ++i) tail.put(char(i * 7919u % 251));
  }
  // std::get throws if the run returned an error, which fails the test here.
  auto first = std::get<PipelineResult>(run(src));
  // The copy is the source byte for byte, and the content hash is the source's.
  EXPECT_EQ(file_bytes(*first.raw_path), file_bytes(src));
  EXPECT_EQ(first.raw_content_hash, *imaging::compute_raw_content_hash(src));
  // The raw copy keeps the source's extension with its case, while the proxy is named ".jpg"; both
  // take the result's id as stem.
  EXPECT_EQ(fs::path(*first.raw_path).filename(), first.id + ".JPG");
  EXPECT_EQ(fs::path(first.proxy_path).filename(), first.id + ".jpg");
  EXPECT_EQ(first.mime_type, "image/jpeg");
  EXPECT_EQ(first.orientation, 1u);
  EXPECT_EQ(first.byte_size, fs::file_size(src));
  EXPECT_EQ(first.sha256_proxy, *imaging::compute_proxy_sha256(first.proxy_path));

  // A duplicate keeps its files here: removing them is the import's business.
  auto again = std::get<PipelineResult>(run(src, {"autre", first.raw_content_hash}));
  // The matching hash is second in the list, so a match must be found beyond the first entry.
  // duplicate_of holds that hash, not a photo id.
  EXPECT_TRUE(again.is_duplicate);
  EXPECT_EQ(again.duplicate_of, first.raw_content_hash);
  EXPECT_TRUE(fs::exists(again.thumb_path));

  // With both settings off, the same known hash no longer marks a duplicate and raw_path stays
  // empty, yet the content hash is still computed.
  config.detect_duplicates = false;
  config.copy_source = false;
  auto plain = std::get<PipelineResult>(run(src, {first.raw_content_hash}));
  EXPECT_FALSE(plain.is_duplicate);
  EXPECT_FALSE(plain.raw_path);
  EXPECT_EQ(plain.raw_content_hash, first.raw_content_hash);
}

// The .jpg name passes the extension check, so the failure comes from the content and has kind
// Image. No partial proxy may remain, though the session folders do.
TEST_F(PipelineTest, ABrokenSourceLeavesNoProxyBehind) {
  std::ofstream(dir / "in/casse.jpg") << "no jpeg here";
  auto r = run(dir / "in/casse.jpg");
  ASSERT_TRUE(std::holds_alternative<PipelineError>(r));
  EXPECT_EQ(std::get<PipelineError>(r).kind, PipelineError::Kind::Image);
  EXPECT_TRUE(fs::is_directory(session / "thumbs"));
  EXPECT_TRUE(fs::is_empty(session / "proxy"));
}

}  // namespace
}  // namespace zv::ingest
