/*
 * Checks the device registry: its file format, the pairing window, the tokens and how a request's
 * token is chosen. The plain tests call the functions on lists and texts built in place. Those on
 * the fixture start a real state over a registry file and compare what is held in memory with what
 * is on disk, moving the clock across the pairing limit.
 */
#include <sys/stat.h>

#include "viewer_fixture.h"
#include "zelvio/core/files.h"

namespace zv::remote_viewer {

using remote_outbox::registry_time_text;
namespace {

TEST(RemoteRegistry, FileLayoutAndStrictReading) {
  EXPECT_EQ(remote_devices_text({}), "[]");
  // Filled by position, so a new or moved field in RemoteDevice shifts these values.
  RemoteDevice d{"id-1",       "tok", "active",    "2027-01-15T08:00:00+00:00",
                 std::nullopt, "dev", "Tab",       std::nullopt,
                 std::nullopt, {},    std::nullopt};
  // Fixes the exact text: key order, two-space indent, null for an absent value and an empty array
  // for no features.
  EXPECT_EQ(remote_devices_text({d}),
            "[\n  {\n    \"id\": \"id-1\",\n    \"token\": \"tok\",\n    \"status\": \"active\",\n"
            "    \"createdAt\": \"2027-01-15T08:00:00+00:00\",\n    \"lastSeen\": null,\n"
            "    \"deviceId\": \"dev\",\n    \"deviceName\": \"Tab\",\n    \"model\": null,\n"
            "    \"os\": null,\n    \"features\": [],\n    \"label\": null\n  }\n]");

  // Holds the four keys an entry needs; the other fields then stay empty, as checked at the end.
  const std::string minimal = R"({"id":"a","token":"t","status":"pending","createdAt":"c"})";
  // One bad entry discards the whole list. Missing, repeated or wrongly typed known keys are
  // refused, as are text after the array and a byte that is not UTF-8, while blank lines at the
  // end and an unknown key are accepted.
  struct Case {
    std::string text;
    std::size_t entries;  // 0 also for an unreadable file
  } cases[] = {
      {"[" + minimal + "]", 1},
      {"[]\n\n", 0},
      {"[" + minimal + "] x", 0},
      {R"([{"id":"a","status":"pending","createdAt":"c"}])", 0},  // no token
      {R"([{"id":"a","token":"t","token":"u","status":"pending","createdAt":"c"}])", 0},
      {R"([{"id":"a","token":"t","status":"pending","createdAt":"c","features":null}])", 0},
      {R"([{"id":"a","token":"t","status":"pending","createdAt":"c","label":5}])", 0},
      {R"([{"id":"a","token":"t","status":"pending","createdAt":"c","extra":{"k":1}}])", 1},
      {"[" + minimal + ",\"\xff\"]", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_remote_devices(c.text);
    // A refused text counts as 0 and so looks the same as a valid empty list.
    EXPECT_EQ(r ? r->size() : 0u, c.entries) << c.text;
  }
  auto r = parse_remote_devices("[" + minimal + "]");
  ASSERT_TRUE(r);
  EXPECT_FALSE((*r)[0].last_seen);
  EXPECT_FALSE((*r)[0].label);
  EXPECT_TRUE((*r)[0].features.empty());
}

TEST(RemoteRegistry, PairingWindowAndPendingDrop) {
  // A fixed whole second, so the stored text loses nothing and the ages below are exact.
  const SysTime t0 = SysTime(std::chrono::seconds(1'800'000'000));
  auto entry = [](std::string id, std::string status, std::string created) {
    RemoteDevice d;
    d.id = std::move(id);
    d.token = "t-" + d.id;
    d.status = std::move(status);
    d.created_at = std::move(created);
    return d;
  };
  // "bad-p" goes at the first purge because a pending entry with an unreadable date cannot be
  // aged. "bad-a" has the same date but is active and stays. "future" was created an hour ahead,
  // so its age is negative and within the window.
  std::vector<RemoteDevice> list = {
      entry("p", "pending", registry_time_text(t0)), entry("bad-p", "pending", "hier"),
      entry("bad-a", "active", "hier"), entry("future", "pending", registry_time_text(t0 + 3600s))};
  // An age of 600.999 seconds still counts as 600 and keeps "p"; at 601 it is dropped.
  EXPECT_EQ(purge_expired_pairings(list, t0 + 600s + 999ms), 1u);  // only the unparsable one
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(purge_expired_pairings(list, t0 + 601s), 1u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "bad-a");
  // Removes pending entries whatever their age, here "future".
  drop_pending_pairings(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "bad-a");
}

TEST(RemoteRegistry, TokensAreUrlSafeAndFresh) {
  std::set<std::string> seen;
  // Fifty draws must all differ; the set would shrink on a repeat.
  for (int i = 0; i < 50; ++i) {
    const auto t = new_remote_token();
    ASSERT_EQ(t.size(), 32u);
    for (char c : t)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  // A shared beginning is not enough: the lengths must match too.
  EXPECT_FALSE(tokens_equal("abc", "abcd"));
}

TEST(RemoteRequestToken, HeaderThenQuery) {
  // The tab in the fifth row counts as printable although it is a control character.
  struct Case {
    std::optional<std::string> header, t;
    std::string token;
  } cases[] = {
      {"h", "q", "h"},
      {std::nullopt, "q", "q"},
      {"", "q", ""},              // an empty header wins over the query
      {"caf\xc3\xa9", "q", "q"},  // not printable ASCII: passed over
      {"a\tb", std::nullopt, "a\tb"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_request_token(c.header, c.t), c.token);
}

TEST_F(ViewerTest, StartPurgesInMemoryAndSeedsTheIdleState) {
  auto entry = [&](const std::string& id, std::chrono::seconds age) {
    RemoteDevice d;
    d.id = id;
    d.token = "tok-" + id;
    d.status = "pending";
    d.created_at = registry_time_text(now_ - age);
    return d;
  };
  // With a window of 600 seconds, the entry aged 590 survives the start and the one aged 700 does
  // not.
  write(devices_file(), remote_devices_text({entry("young", 590s), entry("old", 700s)}));
  const std::string before = *read_regular_file(devices_file(), 1 << 20);
  auto s = make();
  {
    auto g = s->read();
    ASSERT_EQ(g->devices.size(), 1u);
    EXPECT_EQ(g->devices[0].id, "young");
    ASSERT_EQ(g->last_messages.size(), 1u);
    EXPECT_EQ(remote_envelope_text(g->last_messages.at("state")),
              R"({"payload":{"mode":"idle"},"type":"state"})");
    EXPECT_EQ(g->outbox.root, outbox_root());
  }
  EXPECT_TRUE(fs::is_directory(outbox_root()));
  // The file still lists both entries: starting does not write the registry.
  EXPECT_EQ(*read_regular_file(devices_file(), 1 << 20), before);

  // The token check purges, and saves what it purged.
  now_ += 10s;
  // The entry is now exactly 600 seconds old and still passes; one second later it is purged and
  // the saved list is empty.
  EXPECT_TRUE(check_remote_token(*s->write(), "tok-young"));
  now_ += 1s;
  EXPECT_FALSE(check_remote_token(*s->write(), "tok-young"));
  EXPECT_EQ(*read_regular_file(devices_file(), 1 << 20), "[]");
  struct stat st {};
  ASSERT_EQ(::stat(devices_file().c_str(), &st), 0);
  // Checked on the file just saved: its owner alone may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(check_remote_token(*s->write(), ""));
}

TEST_F(ViewerTest, NoFileMeansNoFileUntilTheFirstSave) {
  auto s = make();
  EXPECT_TRUE(s->read()->devices.empty());
  // Loading a missing registry gives an empty list and must not create the file.
  EXPECT_FALSE(fs::exists(devices_file()));
}

}  // namespace
}  // namespace zv::remote_viewer
