/*
 * Follows outbox batches from sending to delivery, failure, cancellation and expiry. The tests
 * drive the real state from the fixture, with a batch folder on disk and a clock they move by
 * hand. They judge the outcome by the events sent to the app, the messages waiting in each
 * connection's queue, the log lines and the files left in the folder. Each test depends on the
 * order of its steps, since a batch id stays taken until its batch is removed.
 */
#include "viewer_fixture.h"
#include "zelvio/core/files.h"

namespace zv::remote_viewer {

using remote_outbox::OutboxBatch;
namespace {

// Has the form of a UUID because the check refuses other ids.
const std::string kBatch = "44444444-4444-4444-8444-444444444444";

// Without a reason the key is left out altogether, not sent as null.
json ack(const std::string& type, const std::string& file,
         std::optional<std::string> reason = std::nullopt) {
  json p{{"batchId", kBatch}, {"fileId", file}};
  if (reason) p["reason"] = *reason;
  return json{{"type", type}, {"payload", p}};
}

TEST_F(ViewerTest, SendFilesCopiesImagesAndOffersThemToEveryInbox) {
  auto s = make();
  add_device(*s, "tab", true);
  auto in1 = connect(*s, "c1", "tok-tab", "inbox");
  auto in2 = connect(*s, "c2", "tok-tab", "inbox");
  auto viewer = connect(*s, "c3", "tok-tab", "viewer");
  // The upper-case extension checks that case does not matter.
  const auto photo = write(base_ / "src" / "photo.JPG", "jpeg-1");
  const auto scan = write(base_ / "src" / "scan.tif", "tiff");
  // A folder with an image's name: the extension passes, the regular-file test does not.
  fs::create_directories(base_ / "src" / "x.jpg");
  const auto a1 = write(base_ / "one" / "a.jpg", "first a");
  const auto a2 = write(base_ / "two" / "a.jpg", "second a");
  log::LogCapture logs;
  ASSERT_TRUE(remote_send_files(*s, "tab", kBatch,
                                {photo.string(), scan.string(), (base_ / "src" / "x.jpg").string(),
                                 (base_ / "nope.png").string(), a1.string(), a2.string()}));
  // The three are scan.tif for its extension, x.jpg for being a folder and nope.png for not
  // existing.
  EXPECT_EQ(logs.count(" ignoré : pas une image"), 3);
  EXPECT_TRUE(logs.has("[Outbox] Lot " + kBatch + " : 3 fichier(s) pour Tab tab"));
  const OutboxBatch b = s->read()->outbox.batches.at(kBatch);
  // Entries follow the order of the paths, so photo.JPG is first and the two a.jpg are at 1 and 2.
  ASSERT_EQ(b.files.size(), 3u);
  EXPECT_EQ(b.files[1].name, "a.jpg");
  EXPECT_EQ(b.files[2].name, "a-2.jpg");  // the second a.jpg keeps its own copy
  EXPECT_EQ(*read_regular_file(outbox_root() / kBatch / "a.jpg", 100), "first a");
  EXPECT_EQ(*read_regular_file(outbox_root() / kBatch / "a-2.jpg", 100), "second a");
  EXPECT_NE(b.files[1].sha256, b.files[2].sha256);
  EXPECT_TRUE(fs::exists(photo));  // sources are copied, never moved

  // Both connections belong to the same tablet and each receives its own copy of the offer.
  for (auto* q : {in1.get(), in2.get()}) {
    auto m = drain(*q);
    ASSERT_EQ(m.size(), 1u);
    const json offer = json::parse(m[0].text);
    EXPECT_EQ(offer["type"], "outbox");
    EXPECT_EQ(offer["payload"]["from"], "poste-1");
    EXPECT_EQ(offer["payload"]["files"].size(), 3u);
    // Checks the raw text, since parsing would hide the key order.
    EXPECT_EQ(m[0].text.find("{\"payload\":{\"batchId\""), 0u);
  }
  EXPECT_TRUE(drain(*viewer).empty());
  auto ev = events("remote:outbox");
  // Two inboxes were served, yet the batch changed state once and gives one event.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(
      ev[0].second,
      json::parse(
          R"({"batchId":")" + kBatch +
          R"(","deviceId":"tab","deviceName":"Tab tab","failed":0,"reason":null,"saved":0,"state":"sending","total":3})"));
}

TEST_F(ViewerTest, AcknowledgementsDriveTheBatchState) {
  auto s = make();
  add_device(*s, "tab", true);
  add_device(*s, "intruder", true);
  auto dir = check_device_can_receive(*s, "tab", kBatch);
  ASSERT_TRUE(dir);
  submit_outbox_batch(
      *s, {write(*dir / "1.jpg", "a"), write(*dir / "2.jpg", "b"), write(*dir / "3.png", "c")},
      "tab", kBatch);
  // No inbox is connected, so the batch is stored but cannot be offered yet.
  EXPECT_EQ(events("remote:outbox").back().second["state"], "waiting");
  clear_events();
  // The guard is kept to the end of the test because handle_outbox_ack works on the locked state
  // and takes no lock itself.
  auto g = s->write();
  // Ignored: unknown token, another tablet's batch, unknown file, ids that are not text.
  handle_outbox_ack(*g, "", ack("outbox:saved", "1"));
  handle_outbox_ack(*g, "tok-nobody", ack("outbox:saved", "1"));
  handle_outbox_ack(*g, "tok-intruder", ack("outbox:saved", "1"));
  handle_outbox_ack(*g, "tok-tab", ack("outbox:saved", "9"));
  // The file id is the number 1 where the text "1" is expected.
  handle_outbox_ack(
      *g, "tok-tab",
      json{{"type", "outbox:saved"}, {"payload", {{"batchId", kBatch}, {"fileId", 1}}}});
  EXPECT_TRUE(events("remote:outbox").empty());

  // Three files, fed in order, each step building on the one before. Repeating "saved" for file 1
  // leaves the count at 1. With file 3 failed, 1 + 2 = 3 files are answered and the batch becomes
  // partial, not done. A later "saved" moves a file from failed to saved: 2 and 1, then 3 and 0,
  // which is done.
  struct Step {
    json message;
    std::string state;
    json reason;
    int saved, failed;
  } steps[] = {
      {ack("outbox:saved", "1"), "sending", nullptr, 1, 0},
      {ack("outbox:saved", "1"), "sending", nullptr, 1, 0},
      {ack("outbox:failed", "2", "plein"), "sending", nullptr, 1, 1},
      {ack("outbox:failed", "3"), "partial", nullptr, 1, 2},
      {ack("outbox:saved", "2"), "partial", nullptr, 2, 1},
      {ack("outbox:saved", "3"), "done", nullptr, 3, 0},
  };
  log::LogCapture logs;
  for (const auto& st : steps) {
    handle_outbox_ack(*g, "tok-tab", st.message);
    auto e = events("remote:outbox");
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().second["state"], st.state) << st.message.dump();
    EXPECT_EQ(e.back().second["reason"], st.reason);
    EXPECT_EQ(e.back().second["saved"], st.saved);
    EXPECT_EQ(e.back().second["failed"], st.failed);
  }
  // Logged when file 3 failed without a reason, hence the question mark; the event carries null.
  EXPECT_TRUE(logs.has("[Outbox] Lot " + kBatch + " : 2 fichier(s) non enregistrés (?)"));
  EXPECT_TRUE(logs.has("[Outbox] Lot " + kBatch + " livré : 3 fichier(s) enregistrés sur Tab tab"));
  // A fully saved batch leaves neither folder nor entry behind.
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_FALSE(g->outbox.batches.count(kBatch));
  // A late acknowledgement for the finished batch must change nothing and send no event.
  const auto n = events("remote:outbox").size();
  handle_outbox_ack(*g, "tok-tab", ack("outbox:saved", "1"));
  EXPECT_EQ(events("remote:outbox").size(), n);
}

TEST_F(ViewerTest, ChecksCancelsAndExpiry) {
  auto s = make();
  add_device(*s, "old-app", false);
  add_device(*s, "tab", true);
  auto r = check_device_can_receive(*s, "ghost", kBatch);
  EXPECT_EQ(r.error(), "Appareil inconnu : associez-le à nouveau");
  r = check_device_can_receive(*s, "old-app", kBatch);
  EXPECT_EQ(r.error(),
            "L'appli Zelvio de cet appareil doit être mise à jour pour recevoir des photos");
  EXPECT_EQ(check_device_can_receive(*s, "tab", "pas-un-uuid").error(),
            "Identifiant de lot invalide");
  ASSERT_TRUE(check_device_can_receive(*s, "tab", kBatch));
  // The first check already made the folder, so the same id is refused: one successful check
  // belongs to one submission.
  EXPECT_EQ(check_device_can_receive(*s, "tab", kBatch).error(), "Lot déjà existant");

  // Nothing readable: the batch fails and its folder goes.
  submit_outbox_batch(*s, {}, "tab", kBatch);
  auto failed = events("remote:outbox").back().second;
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["reason"], "Aucune image n'a pu être rendue");
  EXPECT_EQ(failed["total"], 0);
  EXPECT_FALSE(fs::exists(outbox_root() / kBatch));
  const std::string empty = "66666666-6666-4666-8666-666666666666";
  // Sending no paths still returns success; the failure is reported through the event alone.
  ASSERT_TRUE(remote_send_files(*s, "tab", empty, {}));
  EXPECT_EQ(events("remote:outbox").back().second["state"], "failed");
  EXPECT_FALSE(fs::exists(outbox_root() / empty));

  // The failed submission removed the folder, which frees the id for a new batch.
  auto dir = check_device_can_receive(*s, "tab", kBatch);
  ASSERT_TRUE(dir);
  submit_outbox_batch(*s, {write(*dir / "p.jpg", "x")}, "tab", kBatch);
  auto inbox = connect(*s, "c1", "tok-tab", "inbox");
  clear_events();
  remote_outbox_cancel(*s, kBatch);
  // The second cancel finds no batch, so one event and one message are expected below.
  remote_outbox_cancel(*s, kBatch);
  auto ev = events("remote:outbox");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second["state"], "cancelled");
  auto m = drain(*inbox);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].text, R"({"payload":{"batchId":")" + kBatch + R"("},"type":"outbox:cancel"})");

  // A batch one second past its 24 hours is withdrawn at the next check.
  const std::string old = "55555555-5555-4555-8555-555555555555";
  dir = check_device_can_receive(*s, "tab", old);
  submit_outbox_batch(*s, {write(*dir / "p.jpg", "x")}, "tab", old);
  // Empties the queue of the offer, leaving the later withdrawal as its sole message.
  drain(*inbox);
  // At exactly 86400 seconds the batch is still kept; the limit itself is not past it. The checks
  // use fresh ids since each success creates a folder.
  now_ += 86400s;
  ASSERT_TRUE(check_device_can_receive(*s, "tab", "77777777-7777-4777-8777-777777777777"));
  EXPECT_TRUE(s->read()->outbox.batches.count(old));
  now_ += 1s;
  clear_events();
  log::LogCapture logs;
  // Expiry has no timer here: checking for an unrelated batch is what withdraws the old one, with
  // its event, its folder and a cancel message to the inbox.
  ASSERT_TRUE(check_device_can_receive(*s, "tab", "88888888-8888-4888-8888-888888888888"));
  EXPECT_EQ(events("remote:outbox").at(0).second["state"], "expired");
  EXPECT_TRUE(logs.has("[Outbox] Lot " + old + " non livré en 24 h : abandonné"));
  EXPECT_FALSE(fs::exists(outbox_root() / old));
  m = drain(*inbox);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(json::parse(m[0].text)["type"], "outbox:cancel");
}

}  // namespace
}  // namespace zv::remote_viewer
