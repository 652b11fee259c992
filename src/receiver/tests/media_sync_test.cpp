#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "zelvio/catalog/catalog_manager.h"
#include "zelvio/ingest/jpeg_encode.h"
#include "zelvio/receiver/media_sync.h"

namespace zv::receiver {
namespace {

namespace fs = std::filesystem;

void write_jpeg(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3, 128);
  auto jpeg = ingest::encode_jpeg(rgb, w, h, 80);
  ASSERT_TRUE(jpeg);
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(ingest::write_file_bytes(p, *jpeg));
}

class FillPhotoDimensionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    const std::string tag = "exiftool -q -overwrite_original -Make=Canon " +
                            (dir / "original.jpg").string();
    ASSERT_EQ(std::system(tag.c_str()), 0);
    write_jpeg(dir / "proxy.jpg", 30, 20);
  }
  void TearDown() override {
    (void)catalog::install_catalog(state, nullptr);
    fs::remove_all(dir);
  }
  void exec(const std::string& sql) {
    auto r = (*state.inner.lock_ignoring_poison())->conn.exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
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
  exec("INSERT INTO photos (id, session_id, width, height, original_width, original_height, "
       "exif_json) VALUES ('missing', 's', 1, 1, 0, NULL, ''), "
       "('known', 's', 1, 1, 6000, 4000, '{\"make\":\"X\"}')");
  fill_photo_dimensions(state, "missing", dir / "original.jpg", dir / "proxy.jpg");
  fill_photo_dimensions(state, "known", dir / "original.jpg", dir / "proxy.jpg");
  const std::string missing = row("missing");
  EXPECT_EQ(missing.substr(0, 12), "30x20 60x40 ");
  EXPECT_NE(missing.find("\"make\":\"Canon\""), std::string::npos) << missing;
  EXPECT_EQ(row("known"), "30x20 6000x4000 {\"make\":\"X\"}");

  // Unreadable files and an unknown photo change nothing; no catalogue is no failure.
  exec("UPDATE photos SET original_width = NULL WHERE id = 'known'");
  fill_photo_dimensions(state, "known", dir / "gone.jpg", dir / "gone.jpg");
  EXPECT_EQ(row("known"), "30x20 nullx4000 {\"make\":\"X\"}");
  fill_photo_dimensions(state, "nobody", dir / "original.jpg", dir / "proxy.jpg");
  ASSERT_TRUE(catalog::install_catalog(state, nullptr));
  fill_photo_dimensions(state, "known", dir / "original.jpg", dir / "proxy.jpg");
}

}  // namespace
}  // namespace zv::receiver
