/*
 * Exercises the outbox against real folders under the test temp directory, with the clock passed
 * in as a fixed time so that ages are exact. The fixture gives each test an empty root and helpers
 * that plant files and batch.json there. The tests then follow a batch's life: its JSON form,
 * loading at start-up, folder creation and removal, digests, and finally acknowledgement, download
 * and listing. Results are checked in the returned values and on disk, and in captured logs where
 * skipped or reloaded items are reported.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <fstream>

#include "zelvio/core/files.h"
#include "zelvio/core/log_capture.h"
#include "zelvio/network/remote_outbox/remote_outbox.h"

namespace zv::remote_outbox {
namespace {

using namespace std::chrono_literals;

// This is 2027-01-15T08:00:00 UTC.
const SysTime kNow = SysTime(std::chrono::seconds(1'800'000'000));
const char* kBatch = "0b5e3a52-8a34-4c1e-9d3f-6f1f2f3a4b5c";

// Two digits plus the terminating NUL fill the three-byte buffer on each pass.
std::string hex(const unsigned char* d, std::size_t n) {
  std::string s;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

class OutboxTest : public ::testing::Test {
 protected:
  // The folder carries the test's name, so tests of this fixture do not share files, and it is
  // cleared first in case an interrupted run left something behind.
  void SetUp() override {
    root_ =
        fs::path(::testing::TempDir()) /
        ("outbox-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A batch folder on disk holding one file, created `age` before kNow.
  void batch_on_disk(const std::string& folder, const std::string& id, std::chrono::seconds age) {
    // Folder and identifier are separate parameters so that a test can make them disagree. The
    // file list is empty: start-up does not compare it with the folder's contents.
    OutboxBatch b{id, "dev-1", registry_time_text(kNow - age), {}};
    write(root_ / folder / "batch.json", outbox_batch_text(b));
  }

  fs::path root_;
};

TEST_F(OutboxTest, BatchJsonLayoutAndStrictReading) {
  OutboxFile f{
      "1", "a.jpg", 3, std::string(64, 'a'), "image/jpeg", OutboxFileState::pending, std::nullopt};
  OutboxBatch b{kBatch, "dev-1", "2027-01-15T08:00:00.123+00:00", {f}};
  // Compared as one exact string, which pins key order, two-space indentation, the explicit null
  // reason and the absence of a final newline.
  EXPECT_EQ(
      outbox_batch_text(b),
      std::string("{\n  \"batchId\": \"") + kBatch +
          "\",\n  \"deviceId\": \"dev-1\",\n  \"createdAt\": \"2027-01-15T08:00:00.123+00:00\",\n"
          "  \"files\": [\n    {\n      \"id\": \"1\",\n      \"name\": \"a.jpg\",\n      "
          "\"size\": 3,\n"
          "      \"sha256\": \"" +
          std::string(64, 'a') +
          "\",\n      \"mime\": \"image/jpeg\",\n      \"state\": \"pending\",\n      \"reason\": "
          "null\n"
          "    }\n  ]\n}");
  auto back = parse_outbox_batch(outbox_batch_text(b));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->files.at(0).name, "a.jpg");

  // Left without its closing brace, so that each case can append further keys before closing the
  // object, the array and the batch.
  const std::string file = R"({"id":"1","name":"a.jpg","size":3,"sha256":"x","mime":"image/png")";
  const std::string head = R"({"batchId":"b","deviceId":"d","createdAt":"t","files":[)";
  // Each refused text has a single defect: a missing id, an unknown state, a repeated key, a
  // negative size, a name that leaves the folder, trailing text or no files key. Unknown keys are
  // accepted at both levels, as is trailing white space.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {head + file + "}]}", true},  // no state, no reason
      {head + file + R"(,"state":"failed","reason":"plein","x":1}]})", true},
      {head + file + "}],\"other\":true}\n\n", true},
      {head + R"({"name":"a.jpg","size":3,"sha256":"x","mime":"m"}]})", false},  // no id
      {head + file + R"(,"state":"lost"}]})", false},
      {head + file + R"(,"size":4}]})", false},  // key given twice
      {head + R"({"id":"1","name":"a.jpg","size":-3,"sha256":"x","mime":"m"}]})", false},
      {head + R"({"id":"1","name":"../a.jpg","size":3,"sha256":"x","mime":"m"}]})", false},
      {head + file + "}]} x", false},
      {R"({"batchId":"b","deviceId":"d","createdAt":"t"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outbox_batch(c.text).ok(), c.ok) << c.text;
  // The first case has neither state nor reason, so this checks the defaults they fall back to.
  auto loaded = parse_outbox_batch(cases[0].text);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->files[0].state, OutboxFileState::pending);
  EXPECT_FALSE(loaded->files[0].reason);
}

TEST_F(OutboxTest, StartUpKeepsFreshBatchesAndDeletesTheRest) {
  const std::string kept = "11111111-1111-4111-8111-111111111111";
  const std::string old = "22222222-2222-4222-8222-222222222222";
  const std::string misnamed = "33333333-3333-4333-8333-333333333333";
  // Exactly at the lifetime of 86400 s, which is still kept; the next batch is one second over it.
  batch_on_disk(kept, kept, 86400s);
  write(root_ / kept / "a.jpg", "x");
  batch_on_disk(old, old, 86401s);
  // Holds a valid, recent batch.json, but its identifier is that of the kept folder: it must be
  // deleted without displacing the real one.
  batch_on_disk(misnamed, kept, 10s);
  write(root_ / "44444444-4444-4444-8444-444444444444" / "a.jpg", "never registered");
  write(root_ / "broken" / "batch.json", "{");
  write(root_ / "notes.txt", "plain file");
  // Must exist before the store is opened, as the reload message is logged during that call.
  log::LogCapture logs;

  auto store = open_outbox_store(root_, kNow);
  ASSERT_EQ(store.batches.size(), 1u);
  EXPECT_TRUE(store.batches.count(kept));
  EXPECT_TRUE(fs::exists(root_ / kept / "a.jpg"));
  for (const auto* gone :
       {old.c_str(), misnamed.c_str(), "44444444-4444-4444-8444-444444444444", "broken"})
    EXPECT_FALSE(fs::exists(root_ / gone)) << gone;
  EXPECT_TRUE(fs::exists(root_ / "notes.txt"));
  EXPECT_TRUE(logs.has("[Outbox] 1 lot(s) en attente de livraison relus"));

  // One second later the kept batch is 86401 s old, so it leaves both the store and the disk.
  auto swept = sweep_expired_batches(store, kNow + 1s);
  ASSERT_EQ(swept.size(), 1u);
  EXPECT_FALSE(fs::exists(root_ / kept));
}

TEST_F(OutboxTest, BatchFolderIdentifierRule) {
  auto store = open_outbox_store(root_, kNow);
  // In turn: no hyphens, surrounding braces, a final 'g' that is not a hexadecimal digit, and a
  // path that climbs out of the root.
  for (const char* bad :
       {"0b5e3a528a344c1e9d3f6f1f2f3a4b5c", "{0b5e3a52-8a34-4c1e-9d3f-6f1f2f3a4b5c}",
        "0b5e3a52-8a34-4c1e-9d3f-6f1f2f3a4b5g", "../../../../../../../../../../../tmp"}) {
    auto r = create_batch_dir(store, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "Identifiant de lot invalide");
  }
  // Upper-case digits are accepted, and the folder keeps the spelling it was given.
  auto made = create_batch_dir(store, "0B5E3A52-8A34-4C1E-9D3F-6F1F2F3A4B5C");
  ASSERT_TRUE(made) << made.error();
  EXPECT_TRUE(fs::is_directory(*made));
  auto again = create_batch_dir(store, "0B5E3A52-8A34-4C1E-9D3F-6F1F2F3A4B5C");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Lot déjà existant");
  // An unknown but well-formed batch still has its folder removed.
  EXPECT_FALSE(remove_batch(store, "0B5E3A52-8A34-4C1E-9D3F-6F1F2F3A4B5C"));
  EXPECT_FALSE(fs::exists(*made));
}

TEST_F(OutboxTest, FileEntriesStreamTheDigestAndSkipUnreadablePaths) {
  // 614407 bytes, that is two full chunks of 262144 and a rest of 90119, so the digest has to be
  // carried over several reads.
  std::string big(600 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + 7);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(big.data()), big.size(), md);
  const auto a = write(root_ / "src" / "a.PNG", big);
  const auto b = write(root_ / "src" / "b.HEIF", "abc");
  const auto c = write(root_ / "src" / "c.gif", "");
  log::LogCapture logs;
  // Three of the six paths give no entry: the missing file fails to open, the folder fails when
  // read, and the path ending in a separator has an empty file name. Only the first two are
  // logged, hence the count of 2 below.
  auto files =
      build_outbox_files({root_ / "missing.jpg", a, root_ / "src", b, c, root_ / "src" / ""});
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].id, "1");
  EXPECT_EQ(files[0].size, big.size());
  EXPECT_EQ(files[0].sha256, hex(md, sizeof md));
  // The widely published SHA-256 of "abc", a check that does not depend on the hex helper.
  EXPECT_EQ(files[1].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(files[2].id, "3");
  // An empty file is a valid entry, not an unreadable one.
  EXPECT_EQ(files[2].size, 0u);
  EXPECT_EQ(files[0].mime, "image/png");
  EXPECT_EQ(files[1].mime, "image/heic");
  // No rule covers gif, so it takes the fallback type.
  EXPECT_EQ(files[2].mime, "image/jpeg");
  EXPECT_EQ(outbox_mime_for("x.webp"), "image/webp");
  EXPECT_EQ(outbox_mime_for("noext"), "image/jpeg");
  EXPECT_EQ(logs.count(" illisible : "), 2) << logs.all();
}

TEST_F(OutboxTest, AcknowledgementsDownloadsAndListing) {
  auto store = open_outbox_store(root_, kNow);
  ASSERT_TRUE(create_batch_dir(store, kBatch));
  const auto p1 = write(root_ / kBatch / "a.jpg", "1");
  const auto p2 = write(root_ / kBatch / "b.png", "2");
  OutboxBatch b{kBatch, "dev-1", registry_time_text(kNow), build_outbox_files({p1, p2})};
  save_batch(store, b);
  insert_batch(store, b);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / kBatch / "batch.json").c_str(), &st), 0);
  // The permission bits are those requested by save_batch: read and write for the owner, nothing
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A wrong owner and an unknown file both change nothing; the later lookups and the surviving
  // files depend on that.
  EXPECT_FALSE(mark_outbox_file(store, kBatch, "dev-2", "1", true, std::nullopt));
  EXPECT_FALSE(mark_outbox_file(store, kBatch, "dev-1", "9", true, std::nullopt));
  EXPECT_FALSE(locate_outbox_file(store, "dev-2", kBatch, "1"));
  auto where = locate_outbox_file(store, "dev-1", kBatch, "2");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->first, p2);
  EXPECT_EQ(where->second, "image/png");

  auto saved = mark_outbox_file(store, kBatch, "dev-1", "1", true, std::nullopt);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(fs::exists(p1));
  // Once saved, the file is gone from the folder, so it may no longer be offered for download.
  EXPECT_FALSE(locate_outbox_file(store, "dev-1", kBatch, "1"));
  // A failure after the save leaves the entry saved, and batch.json is still rewritten.
  fs::remove(root_ / kBatch / "batch.json");
  auto still = mark_outbox_file(store, kBatch, "dev-1", "1", false, "plein");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->files[0].state, OutboxFileState::saved);
  ASSERT_TRUE(fs::exists(root_ / kBatch / "batch.json"));
  // File 2 is still pending, so here the same failure does take effect and its reason is stored.
  auto failed = mark_outbox_file(store, kBatch, "dev-1", "2", false, "plein");
  EXPECT_EQ(failed->files[1].reason, "plein");
  auto c = batch_counts(*failed);
  EXPECT_EQ(c.saved, 1u);
  EXPECT_EQ(c.failed, 1u);
  EXPECT_EQ(c.total, 2u);
  // Read back from disk to show that the acknowledgement reached batch.json and not just the copy
  // in memory.
  auto on_disk = parse_outbox_batch(*read_regular_file(root_ / kBatch / "batch.json", 1 << 20));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->files[1].state, OutboxFileState::failed);

  // Neither batch has a folder, since insert_batch and the listing work in memory alone. The one
  // for dev-2 is the oldest of the three, so it would come first if the owner were ignored.
  OutboxBatch older{
      "55555555-5555-4555-8555-555555555555", "dev-1", registry_time_text(kNow - 5s), {}};
  OutboxBatch other{
      "66666666-6666-4666-8666-666666666666", "dev-2", registry_time_text(kNow - 9s), {}};
  insert_batch(store, older);
  insert_batch(store, other);
  auto mine = pending_batches_for_device(store, "dev-1");
  ASSERT_EQ(mine.size(), 2u);
  // Inserted after kBatch but created 5 s earlier, so creation time decides the order and not
  // insertion.
  EXPECT_EQ(mine[0].batch_id, older.batch_id);
  EXPECT_EQ(mine[1].batch_id, kBatch);
}

}  // namespace
}  // namespace zv::remote_outbox
