/*
 * Runs the handling of received media on real JPEG files and a catalogue in a temporary directory.
 * One part reads image sizes and EXIF data into the photo's row; another turns a name from
 * elsewhere into a usable local file name and finds a free place for it. The last brings these
 * together: an original already in the catalogue's folder is attached to its photo, and the proxy
 * and thumbnail are made from it. Files that cannot be read are part of the cases, and they must
 * leave earlier values in place.
 */
#include "zelvio/receiver/media_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include "zelvio/catalog/photos/photo_dimensions.h"
#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/imaging/decode.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::receiver {
namespace {

namespace fs = std::filesystem;

// Writes a plain grey image and creates its parent folders. A failed ASSERT in here leaves this
// helper only, so the calling test runs on with the failure recorded.
void write_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 128);
  auto jpeg = imaging::encode_jpeg(rgb, w, h, 80);
  ASSERT_TRUE(jpeg);
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(imaging::write_file_bytes(p, *jpeg));
}

// Each test gets its own catalogue with one patient and one session, plus a 60x40 original and a
// 30x20 proxy. The different sizes show which file a value was read from.
class FillPhotoDimensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and the counter keeps tests of one process apart.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-fill-dims-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    auto m = catalog::CatalogManager::create(catalog::new_catalog_config(dir / "cat"));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(catalog::install_catalog(state, *m));
    exec("INSERT INTO patients (id, nom, prenom) VALUES ('p', 'N', 'P')");
    exec("INSERT INTO sessions (id, patient_id, title) VALUES ('s', 'p', 'T')");
    write_jpeg(dir / "original.jpg", 60, 40);
    const std::string tag =
        "exiftool -q -overwrite_original -Make=Canon " + (dir / "original.jpg").string();
    // Needs exiftool on the PATH. The tag goes into the original alone, so a make found in the
    // catalogue can only have come from there.
    ASSERT_EQ(std::system(tag.c_str()), 0);
    write_jpeg(dir / "proxy.jpg", 30, 20);
  }
  // The state lets go of the catalogue first, so that its directory is not deleted while the state
  // still uses it.
  void TearDown() override {
    (void)catalog::install_catalog(state, nullptr);
    fs::remove_all(dir);
  }
  // Needs an installed catalogue. The lock is a temporary that ends with the statement, so the
  // code under test can take it afterwards.
  void exec(const std::string& sql) {
    auto r = (*state.inner.lock_ignoring_poison())->conn.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Gives "30x20 60x40 {...}": the size, the original size, then the EXIF JSON, with 'null' for
  // missing values. Width and height have no such fallback, so a NULL in either would make the
  // whole text NULL.
  std::string row(const std::string& id) {
    auto r = (*state.inner.lock_ignoring_poison())
                 ->conn.query_value<std::string>(
                     "SELECT width || 'x' || height || ' ' || IFNULL(original_width, 'null') || "
                     "'x' || IFNULL(original_height, 'null') || ' ' || IFNULL(exif_json, 'null') "
                     "FROM photos WHERE id = ?",
                     {id});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : "";
  }
  catalog::CatalogState state;
  fs::path dir;
};

TEST_F(FillPhotoDimensionsTest, FillsOnlyWhatIsMissing) {
  exec(
      "INSERT INTO photos (id, session_id, width, height, original_width, original_height, "
      "exif_json) VALUES ('missing', 's', 1, 1, 0, NULL, ''), "
      "('known', 's', 1, 1, 6000, 4000, '{\"make\":\"X\"}')");
  // A width of 0, a NULL height and an empty exif_json all count as missing and are filled from
  // the original. The 1x1 size is replaced in both photos by that of the proxy, while the
  // 6000x4000 and the make of 'known' stay.
  catalog::fill_photo_dimensions(state, "missing", dir / "original.jpg", dir / "proxy.jpg");
  catalog::fill_photo_dimensions(state, "known", dir / "original.jpg", dir / "proxy.jpg");
  const std::string missing = row("missing");
  EXPECT_EQ(missing.substr(0, 12), "30x20 60x40 ");
  EXPECT_NE(missing.find("\"make\":\"Canon\""), std::string::npos) << missing;
  EXPECT_EQ(row("known"), "30x20 6000x4000 {\"make\":\"X\"}");

  // Unreadable files and an unknown photo change nothing; no catalogue is no failure.
  exec("UPDATE photos SET original_width = NULL WHERE id = 'known'");
  // The width cleared just before stays null, since the file that could supply it does not exist,
  // and the height of 4000 is left alone.
  catalog::fill_photo_dimensions(state, "known", dir / "gone.jpg", dir / "gone.jpg");
  EXPECT_EQ(row("known"), "30x20 nullx4000 {\"make\":\"X\"}");
  catalog::fill_photo_dimensions(state, "nobody", dir / "original.jpg", dir / "proxy.jpg");
  ASSERT_TRUE(catalog::install_catalog(state, nullptr));
  // Nothing can be read back without a catalogue; the call only has to return.
  catalog::fill_photo_dimensions(state, "known", dir / "original.jpg", dir / "proxy.jpg");
}

TEST(ReceivedFileNameTest, LastComponentSanitised) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string bin = "0123456789abcdef.bin";
  // Backslashes separate folders as slashes do. Forbidden and control characters each become an
  // underscore, and spaces and dots at the ends are trimmed. A name with nothing left falls back
  // to the first 16 digits of the hash. The limit of 120 counts characters, not bytes: 119 letters
  // and one two-byte é are kept, 121 bytes in all, without cutting a character in half.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"C:\\Photos\\IMG_0001.CR3", "IMG_0001.CR3"},
      {"a:b?.jpg", "a_b_.jpg"},
      {"../../../x", "x"},
      {"dir/..", bin},
      {"...", bin},
      {std::nullopt, bin},
      {"", bin},
      {"  .hidden. ", "hidden"},
      {"tab\tname|\x7f.jpg", "tab_name__.jpg"},
      {std::string(200, 'a'), std::string(120, 'a')},
      {std::string(119, 'e') + "\xc3\xa9\xc3\xa9", std::string(119, 'e') + "\xc3\xa9"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(received_file_name(in, hash), want) << in.value_or("<none>");
}

TEST(ReceivedFileNameTest, NeverReplacesAFile) {
  const fs::path dir = fs::temp_directory_path() / ("zv-raw-names-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string hash = "deadbeef00112233";
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    const fs::path p = free_raw_destination(dir, "IMG.jpg", hash);
    got.push_back(p.filename().string());
    // Creating the file makes the name taken for the next call. The first clash adds the first
    // eight digits of the hash, and later ones also a number starting at 2.
    std::ofstream(p) << i;
  }
  EXPECT_EQ(got, (std::vector<std::string>{"IMG.jpg", "deadbeef-IMG.jpg", "deadbeef-2-IMG.jpg",
                                           "deadbeef-3-IMG.jpg"}));
  fs::remove_all(dir);
}

TEST_F(FillPhotoDimensionsTest, AttachMakesProxyAndThumbnail) {
  exec(
      "INSERT INTO photos (id, session_id, proxy_path, thumb_path) VALUES "
      "('a', 's', NULL, NULL), ('b', 's', 'old/proxy.jpg', 'old/thumb.jpg')");
  const fs::path cat = dir / "cat";
  const fs::path raw = cat / "media/raw/IMG_1.jpg";
  write_jpeg(raw, 800, 400);
  // The 800x400 original is fitted to the 400 given here, which makes the proxy 400x200.
  MediaAttachment m{"a", raw, cat / "media/proxy", cat / "media/thumbs", cat, "0123456789abcdef", 1,
                    400, 80};
  fs::create_directories(m.proxy_dir);
  fs::create_directories(m.thumbs_dir);
  ASSERT_TRUE(attach_media_to_photo(state, m));
  auto paths = [&](const std::string& id) {
    return (*state.inner.lock_ignoring_poison())
        ->conn
        .query_value<std::string>(
            "SELECT raw_path || ' ' || IFNULL(proxy_path, '-') || ' ' || IFNULL(thumb_path, '-') "
            "|| ' ' || IFNULL(width, '-') || 'x' || IFNULL(height, '-') FROM photos WHERE id = ?",
            {id})
        .value_or("?");
  };
  // Paths are stored relative to the catalogue's folder, and the size is that of the proxy, not of
  // the original.
  EXPECT_EQ(paths("a"), "media/raw/IMG_1.jpg media/proxy/IMG_1.jpg media/thumbs/IMG_1.jpg 400x200");
  auto thumb = imaging::read_image_dimensions(m.thumbs_dir / "IMG_1.jpg");
  ASSERT_TRUE(thumb);
  // The thumbnail has its own width of 320, which does not come from the attachment's fields.
  EXPECT_EQ(thumb->first, 320u);

  // An original that cannot be decoded is still attached; the former proxy paths stay.
  const fs::path broken = cat / "media/raw/broken.cr3";
  { std::ofstream(broken) << "not an image"; }
  m.photo_id = "b";
  m.raw_path = broken;
  ASSERT_TRUE(attach_media_to_photo(state, m));
  // The 49 characters cover the three paths and the space after them, 21 + 14 + 14, and leave the
  // size out of the comparison.
  EXPECT_EQ(paths("b").substr(0, 49), "media/raw/broken.cr3 old/proxy.jpg old/thumb.jpg ");
}

}  // namespace
}  // namespace zv::receiver
