/*
 * Runs the thumbnail cache on real files, in a temporary folder that the fixture makes the
 * per-user cache folder. Keys are compared with digests from the external b3sum tool, fed a byte
 * stream the test assembles itself, so an error in the key's layout cannot hide on both sides. The
 * other tests write, replace, list and remove files, then look at the disk, the error texts and
 * the captured log. The cache folder itself is not made by the fixture, which lets tests check who
 * creates it.
 */
#include "zelvio/catalog/thumbnail_cache/thumbnail_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>

#include "zelvio/core/log_capture.h"
#include "zelvio/host/builder.h"
#include "zelvio/host/paths.h"

namespace zv::thumbnail_cache {

using geometry_model::CropData;
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

class ThumbnailCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart, and the counter keeps apart the tests of
    // one process.
    static std::atomic<int> n{0};
    dir = fs::temp_directory_path() /
          ("zv-thumb-cache-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Must come before a test touches the cache, whose folder is looked up from this variable;
    // `cache` below spells out the path expected from it.
    setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    cache = dir / host::kAppIdentifier / "thumbnails";
  }
  void TearDown() override { fs::remove_all(dir); }
  host::App app() const { return builder.app(); }

  // b3sum of a file holding `stream`: an oracle outside our own hashing code.
  std::string b3sum(const std::string& stream) {
    // Lies in the fixture's own folder, so TearDown removes it. If b3sum is not installed, the
    // shell prints nothing to the pipe and the comparison fails on an empty digest.
    const fs::path f = dir / "stream.bin";
    std::ofstream(f, std::ios::binary) << stream;
    const std::string cmd = "b3sum --no-names " + f.string();
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::array<char, 128> buf{};
    std::string out;
    while (p && std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  log::LogCapture logs;
  host::Builder builder;
  fs::path dir, cache;
};

// Lowest byte first, `n` bytes in all: le_bytes(400, 4) gives 90 01 00 00 in hex, as 400 is 0x190.
std::string le_bytes(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
  return s;
}

// Sets access and modification times alike. A failed ASSERT leaves only this helper: the test is
// marked failed, but its body goes on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(ThumbnailCacheTest, KeyIsTheDigestOfTheDocumentedStream) {
  const fs::path proxy = dir / "proxy.jpg";
  write_file(proxy, 1234);
  set_mtime(proxy, 1700000000, 123456789);
  const std::string adjustments = R"({"healing":[],"brightness":0.5})";
  const std::string transform = thumbnail_transform_text(90, false, true, std::nullopt);

  // 1700000000 s and 123456789 ns make the single number 1700000000123456789; then come the 1234
  // bytes of the file's size.
  const std::string stream = "photo-1" + le_bytes(1700000000123456789ull, 8) + le_bytes(1234, 8) +
                             adjustments + transform + le_bytes(400, 4);
  EXPECT_EQ(thumbnail_cache_key("photo-1", proxy, adjustments, transform, 400),
            b3sum(stream) + ".jpg");
  // A missing proxy file and no proxy at all feed the same stream; so does no transform.
  EXPECT_EQ(thumbnail_cache_key("photo-1", dir / "missing.jpg", adjustments, std::nullopt, 256),
            b3sum("photo-1" + adjustments + le_bytes(256, 4)) + ".jpg");
  EXPECT_EQ(thumbnail_cache_key("photo-1", std::nullopt, adjustments, std::nullopt, 256),
            thumbnail_cache_key("photo-1", dir / "missing.jpg", adjustments, std::nullopt, 256));
}

TEST_F(ThumbnailCacheTest, KeyMovesWithEveryInputOfTheRender) {
  const fs::path proxy = dir / "proxy.jpg";
  write_file(proxy, 100);
  set_mtime(proxy, 1700000000, 1000);
  // The proxy's metadata is read afresh at each call, so a change to the file between two calls
  // shows in the key.
  auto key = [&](std::uint32_t size = 400) {
    return thumbnail_cache_key("a", proxy, "{}", std::string("t"), size);
  };
  const std::string first = key();
  EXPECT_EQ(key(), first);
  EXPECT_NE(key(256), first);
  // A rewrite within the same second.
  set_mtime(proxy, 1700000000, 2000);
  // Only the nanoseconds moved, from 1000 to 2000; a key built on whole seconds would not have
  // changed.
  const std::string second = key();
  EXPECT_NE(second, first);
  // Same time, other size.
  write_file(proxy, 101);
  // Rewriting the file gave it a new time. Putting back the time behind `second` leaves the size,
  // 101 instead of 100, as the only difference.
  set_mtime(proxy, 1700000000, 2000);
  EXPECT_NE(key(), second);
  EXPECT_NE(thumbnail_cache_key("a", proxy, "{}", std::string("u"), 400), key());
  EXPECT_NE(thumbnail_cache_key("a", proxy, R"({"x":1})", std::string("t"), 400), key());
}

TEST_F(ThumbnailCacheTest, TransformTexts) {
  EXPECT_EQ(thumbnail_transform_text(90, false, false, CropData{10, 20.5f, 300, 200, 0, true}),
            "rotation:90,flip_h:false,flip_v:false,crop:10,20.5,300,200,rot:0,pad");
  // 0.1f has to print as 0.1, the shortest text for a float; widened to double first, it would
  // show 0.10000000149011612.
  EXPECT_EQ(thumbnail_transform_text(92.5, true, false, CropData{0.1f, 0, 1, 1, -1.5f, false}),
            "rotation:92.5,flip_h:true,flip_v:false,crop:0.1,0,1,1,rot:-1.5");
  // Negative zero keeps its sign, so -0.0 and 0.0 give different texts.
  EXPECT_EQ(thumbnail_transform_text(-0.0, false, true, std::nullopt),
            "rotation:-0,flip_h:false,flip_v:true,crop:none");
}

TEST_F(ThumbnailCacheTest, StoredNamesGiveOnlyFilesOfTheCache) {
  auto path = [&](const std::string& s) { return thumbnail_cache_path(app(), s); };
  ASSERT_TRUE(path(""));
  EXPECT_EQ(*path(""), fs::path());
  EXPECT_EQ(*path("a.jpg"), cache / "a.jpg");
  EXPECT_EQ(*path((cache / "b.jpg").string()), cache / "b.jpg");
  // Besides foreign paths and folder parts, the list holds two close cases: a path that starts
  // with the cache folder but climbs out through "..", and the cache folder itself, whose parent
  // is not the cache.
  for (const std::string& refused :
       {std::string("/x/a.jpg"), std::string("C:\\thumbs\\a.jpg"), std::string("../x.jpg"),
        std::string("sub/a.jpg"), std::string(".."), (cache / ".." / "x.jpg").string(),
        (cache / "sub" / "x.jpg").string(), cache.string()}) {
    auto r = path(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), "Vignette hors du cache : " + refused);
  }
  EXPECT_FALSE(fs::exists(cache));  // resolving creates nothing

  fs::create_directories(cache);
  write_file(cache / "here.jpg", 3);
  // This file exists, so the refusals below come from where it lies and not from its absence.
  write_file(dir / "outside.jpg", 3);
  EXPECT_EQ(resolve_cached_thumbnail_path(app(), "here.jpg"), (cache / "here.jpg").string());
  EXPECT_FALSE(resolve_cached_thumbnail_path(app(), (dir / "outside.jpg").string()));
  EXPECT_FALSE(resolve_cached_thumbnail_path(app(), "../outside.jpg"));
  EXPECT_FALSE(resolve_cached_thumbnail_path(app(), ""));
  EXPECT_FALSE(resolve_cached_thumbnail_path(app(), "gone.jpg"));
  // One message only: refused and empty names return before the disk is looked at, and are not
  // logged as missing.
  EXPECT_EQ(logs.count("[Thumbnail] cached_thumbnail_path absent du disque → repli: " +
                       (cache / "gone.jpg").string()),
            1);
}

TEST_F(ThumbnailCacheTest, KeyedEntriesReadBackAsWritten) {
  auto folder = thumbnail_cache_dir(app());
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_TRUE(fs::is_directory(cache));
  // The zero byte in the middle shows that reading does not stop there, as it would with C string
  // handling.
  const std::vector<std::uint8_t> bytes{0xff, 0xd8, 0x00, 0x01, 0xff, 0xd9};
  EXPECT_FALSE(thumbnail_cache_read(*folder, "k.jpg"));
  ASSERT_TRUE(thumbnail_cache_write(*folder, "k.jpg", bytes));
  EXPECT_EQ(thumbnail_cache_read(*folder, "k.jpg"), bytes);
  // The second content is shorter than the first, so leftover bytes of the old entry would show.
  ASSERT_TRUE(thumbnail_cache_write(*folder, "k.jpg", std::vector<std::uint8_t>{7}));
  EXPECT_EQ(thumbnail_cache_read(*folder, "k.jpg"), (std::vector<std::uint8_t>{7}));
  write_file(*folder / "empty.jpg", 0);
  // An empty file is an entry with no bytes, distinct from a missing one, which gives none.
  EXPECT_EQ(thumbnail_cache_read(*folder, "empty.jpg"), std::vector<std::uint8_t>{});
  // Just k.jpg and empty.jpg: the two writes left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 2);

  auto refused = thumbnail_cache_write(dir / "no-such-folder", "k.jpg", bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Impossible d'écrire le cache: " + (dir / "no-such-folder/k.jpg").string());
}

TEST_F(ThumbnailCacheTest, CurrentThumbnailsOnePerPhotoAndOnlyPlainIds) {
  auto folder = thumbnail_cache_dir(app());
  ASSERT_TRUE(folder);
  // For photo "a" the first two must go. "ab_cached_1.jpg" belongs to another id that merely
  // starts with "a", and the .png has the wrong ending; both must stay.
  write_file(*folder / "a_cached_1.jpg", 1);
  write_file(*folder / "a_cached_2.jpg", 1);
  write_file(*folder / "ab_cached_1.jpg", 1);
  write_file(*folder / "a_cached_3.png", 1);
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto written = write_current_thumbnail(*folder, "a", bytes);
  ASSERT_TRUE(written) << written.error();
  const std::string name = written->filename().string();
  EXPECT_EQ(name.rfind("a_cached_", 0), 0u);
  remove_other_current_thumbnails(*folder, "a", name);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(*folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{name, "ab_cached_1.jpg", "a_cached_3.png"}));

  // Each id breaks the plain-name rule in its own way: folder parts, nothing at all, a non-ASCII
  // letter, a dot, a space.
  for (const char* hostile : {"../x", "a/b", "", "é", "a.b", "a b"}) {
    auto r = write_current_thumbnail(*folder, hostile, bytes);
    ASSERT_FALSE(r) << hostile;
    EXPECT_EQ(r.error(), std::string("Identifiant de photo invalide : ") + hostile);
  }
  // Still the three files counted above, so the refused ids wrote nothing into the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 3);
  EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST_F(ThumbnailCacheTest, ClearAndStats) {
  // Clearing a folder that does not exist succeeds, but neither creates it nor logs a cleaning.
  ASSERT_TRUE(thumbnail_cache_clear(app()));
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_FALSE(logs.has("Cache nettoyé"));
  auto empty = thumbnail_cache_stats(app());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(fs::is_directory(cache));
  // The megabytes stay a floating-point number even at zero, hence 0.0 beside the two integers.
  EXPECT_EQ(empty->to_json().dump(), R"({"totalFiles":0,"totalSizeBytes":0,"totalSizeMb":0.0})");

  write_file(cache / "a.jpg", 1 << 20);
  write_file(cache / "b.jpg", 1 << 20);
  write_file(cache / "c.jpg", 1 << 19);
  fs::create_directories(cache / "sub");
  write_file(cache / "sub" / "d.jpg", 100);
  // Neither the link nor the file in the subfolder may count: that leaves 1048576 + 1048576 +
  // 524288 = 2621440 bytes in three files, or 2.5 MB.
  fs::create_symlink(cache / "a.jpg", cache / "link.jpg");
  auto s = thumbnail_cache_stats(app());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->total_files, 3u);
  EXPECT_EQ(s->total_size_bytes, 2621440u);
  EXPECT_EQ(s->total_size_mb, 2.5);

  ASSERT_TRUE(thumbnail_cache_clear(app()));
  // Clearing takes the subfolder and the link too, then puts an empty folder back.
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(fs::is_empty(cache));
  EXPECT_TRUE(logs.has("[Thumbnail Cache] Cache nettoyé"));
}

}  // namespace
}  // namespace zv::thumbnail_cache
