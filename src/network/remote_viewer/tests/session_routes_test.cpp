/*
 * Covers tablet sessions and the HTTP routes that serve them. The session tests decode hello
 * frames, then register, use and end connections on one state. RouteTest adds a published gallery
 * and a counting renderer, so that its tests can tell a cached photo from a new rendering and
 * follow a thumbnail as its file changes. The last tests take the thumbnail cache, the photo size
 * rule and query decoding on their own, with limits small enough to trace by hand.
 */
#include <chrono>
#include <thread>

#include "viewer_fixture.h"
#include "zelvio/core/files.h"
#include "zelvio/network/remote_viewer/remote_routes.h"
#include "zelvio/network/remote_viewer/remote_session.h"

namespace zv::remote_viewer {
namespace {

TEST(TabletHello, ValidityTable) {
  // The v column is compared only for valid frames. An absent version reads as 0, and a repeated
  // key takes its last value, here the largest that fits 32 bits. A fraction, a negative number, a
  // null name or a feature that is not text makes the hello invalid.
  struct Case {
    std::string frame;
    bool valid;
    std::uint32_t v;
  } cases[] = {
      {R"({"type":"hello","payload":{"v":1,"deviceName":"A","features":["inbox"]}})", true, 1},
      {R"({"type":"hello","payload":{}})", true, 0},
      {R"({"type":"hello","payload":{"v":2}})", true, 2},
      {R"({"type":"hello","payload":{"v":1,"v":4294967295}})", true, 4294967295u},
      {R"({"type":"hello"})", false, 0},
      {R"({"type":"hello","payload":null})", false, 0},
      {R"({"type":"hello","payload":{"deviceName":null}})", false, 0},
      {R"({"type":"hello","payload":{"v":1.0}})", false, 0},
      {R"({"type":"hello","payload":{"v":-1}})", false, 0},
      {R"({"type":"hello","payload":{"features":["inbox",3]}})", false, 0},
      {R"({"type":"ping"})", false, 0},
      {R"(hello)", false, 0},
  };
  for (const auto& c : cases) {
    auto h = read_hello(c.frame);
    EXPECT_EQ(h.ok(), c.valid) << c.frame;
    if (h) {
      EXPECT_EQ(h->v, c.v) << c.frame;
    }
  }
  EXPECT_EQ(
      version_error_message(0),
      R"({"payload":{"code":"version","message":"Mettez à jour l'appli Zelvio sur cet appareil."},"type":"error"})");
  EXPECT_NE(version_error_message(2).find("Mettez à jour Zelvio sur le PC."), std::string::npos);
  // Role names are compared exactly, including case and trailing spaces; an empty one is accepted.
  struct Role {
    const char* role;
    bool known;
  } roles[] = {{"", true},       {"viewer", true},  {"inbox", true},
               {"Inbox", false}, {"inbox ", false}, {"tablette", false}};
  for (const auto& r : roles) {
    HelloPayload h;
    h.role = r.role;
    EXPECT_EQ(known_role(h), r.known) << r.role;
  }
  EXPECT_EQ(
      role_error_message(),
      R"({"payload":{"code":"role","message":"Rôle d'appareil inconnu de ce poste : « viewer » ou « inbox » attendu."},"type":"error"})");
}

TEST_F(ViewerTest, ViewerAndInboxSessions) {
  auto s = make();
  auto pairing = remote_pairing_create(*s);
  ASSERT_TRUE(pairing);
  // The pairing code's "t" is the token the tablet presents when it connects.
  const std::string token = json::parse(pairing->qr)["t"];
  // Only the token and peer address are given; registration fills in the id, name, role and queue.
  TabletSession viewer{token, "10.9.0.7", "", "", "", nullptr, false};
  // The blank name must become "Tablette", and "Inbox", which is not exactly "inbox", must
  // register as a viewer.
  auto hello = read_hello(
      R"({"type":"hello","payload":{"v":1,"deviceId":"TAB","deviceName":"   ","role":"Inbox"}})");
  ASSERT_TRUE(hello);
  log::LogCapture logs;
  auto out = register_tablet_session(*s, viewer, *hello);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);  // the welcome and the idle state, nothing else
  EXPECT_EQ((*out)[0], R"({"payload":{"connId":")" + viewer.conn_id +
                           R"(","pcName":"poste-1","v":1},"type":"welcome"})");
  EXPECT_EQ((*out)[1], R"({"payload":{"mode":"idle"},"type":"state"})");
  EXPECT_EQ(viewer.role, "viewer");
  EXPECT_EQ(viewer.display_name, "Tablette");
  const RemoteDevice d = s->read()->devices.at(0);
  EXPECT_EQ(d.status, "active");
  EXPECT_EQ(d.device_name, "Tablette");
  // The hello gave no model, system or app version, which leaves these gaps in the line.
  EXPECT_TRUE(
      logs.has("[Remote] Appareil connecté : Tablette (viewer) depuis 10.9.0.7 ( , appli )"));
  // Read back from disk to show that registration saved the entry and did not just change it in
  // memory.
  EXPECT_EQ(load_remote_devices(devices_file()).at(0).status, "active");

  // Frames after the welcome: log lines, relayed commands, a later hello.
  clear_events();
  handle_tablet_text(*s, viewer, R"({"type":"log","msg":")" + std::string(500, 'x') + R"("})");
  handle_tablet_text(*s, viewer, R"({"type":"log","msg":"a\nb"})");
  // A message that is not text is logged as an empty one, not refused.
  handle_tablet_text(*s, viewer, R"({"type":"log","msg":5})");
  handle_tablet_text(*s, viewer, "pas du json");
  handle_tablet_text(*s, viewer, R"({"type":"hello","payload":{}})");
  EXPECT_TRUE(logs.has("[Remote] Tablette signale : " + std::string(300, 'x')));
  EXPECT_FALSE(logs.has(std::string(301, 'x')));
  EXPECT_TRUE(logs.has("[Remote] Tablette signale : a\\nb"));
  EXPECT_TRUE(logs.has("[Remote] Message illisible de Tablette"));
  auto cmds = events("remote:command");
  // Of the five frames just the late hello is relayed: logs and unreadable text stay out of the
  // app's commands.
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].second["connId"], viewer.conn_id);
  EXPECT_EQ(cmds[0].second["msg"]["type"], "hello");

  // An inbox of the same tablet gets its waiting batch, expired ones withdrawn first.
  const std::string fresh = "11111111-1111-4111-8111-111111111111",
                    old = "22222222-2222-4222-8222-222222222222";
  const std::string entry = d.id;
  // The viewer's hello listed no features and registration stored that empty list, so the check
  // below would refuse the device.
  s->write()->devices[0].features = {"inbox"};
  // The old batch is made at some time T and the fresh one at T + 3600; the clock ends at T +
  // 7200.
  for (const auto& b : {old, fresh}) {
    auto dir = check_device_can_receive(*s, entry, b);
    ASSERT_TRUE(dir);
    submit_outbox_batch(*s, {write(*dir / "p.jpg", "x")}, entry, b);
    now_ += 3600s;
  }
  // 7200 + 79201 = 86401 seconds for the old batch, one past the limit, against 82801 for the
  // fresh one.
  now_ += 79201s;  // the older one is 24 h and 1 s old
  TabletSession inbox{token, "10.9.0.7", "", "", "", nullptr, false};
  clear_events();
  auto in_hello = read_hello(
      R"({"type":"hello","payload":{"v":1,"deviceId":"TAB","deviceName":"Salle","role":"inbox","features":["inbox"]}})");
  auto in_out = register_tablet_session(*s, inbox, *in_hello);
  ASSERT_TRUE(in_out);
  // The welcome and the offer of the fresh batch; the expired one is not offered.
  ASSERT_EQ(in_out->size(), 2u);
  EXPECT_EQ(json::parse((*in_out)[1])["payload"]["batchId"], fresh);
  auto ob = events("remote:outbox");
  ASSERT_EQ(ob.size(), 2u);
  EXPECT_EQ(ob[0].second["state"], "expired");
  EXPECT_EQ(ob[1].second["state"], "sending");
  // The withdrawal goes through the queue because the connection is listed before the expired
  // batches are cleared.
  auto queued = drain(*inbox.queue);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(json::parse(queued[0].text)["type"], "outbox:cancel");
  // Two sessions are open, but they share one token and count as one device.
  EXPECT_EQ(remote_connected_count(*s), 1u);

  // An acknowledgement through the session's frames.
  handle_tablet_text(
      *s, inbox,
      R"({"type":"outbox:saved","payload":{"batchId":")" + fresh + R"(","fileId":"1"}})");
  EXPECT_EQ(events("remote:outbox").back().second["state"], "done");

  clear_events();
  const auto seen = s->read()->devices[0].last_seen;
  // The clock must move, or the last-seen time written at the end would equal the one noted above.
  now_ += 5s;
  end_tablet_session(*s, viewer);
  EXPECT_EQ(events("remote:devices").size(), 1u);
  ASSERT_EQ(events("remote:disconnected").size(), 1u);
  EXPECT_EQ(events("remote:disconnected")[0].second, json({{"connId", viewer.conn_id}}));
  EXPECT_NE(s->read()->devices[0].last_seen, seen);
  EXPECT_TRUE(logs.has("[Remote] Appareil déconnecté : Tablette (viewer)"));
  // The session's queue refuses messages once it has ended, so a sender can notice.
  EXPECT_FALSE(viewer.queue->push({false, "late"}));
  EXPECT_EQ(s->read()->connections.size(), 1u);  // the inbox goes on

  // Forgotten between upgrade and hello: nothing registers.
  remote_device_forget(*s, entry);
  TabletSession late{token, "10.9.0.7", "", "", "", nullptr, false};
  // The token no longer has an entry; the caller gets nothing and no connection is added.
  EXPECT_FALSE(register_tablet_session(*s, late, *hello));
}

// Sets up one device, a gallery and a current photo for the route tests. "cur" is known from the
// state message alone and is absent from the gallery, which separates what the photo and thumbnail
// routes allow.
class RouteTest : public ViewerTest {
 protected:
  void SetUp() override {
    ViewerTest::SetUp();
    st_.inner = make();
    // Stands in for the real renderer. Every call is counted and the count goes into the bytes, so
    // equal bodies mean a cached answer and different ones a new rendering; "broken" always fails
    // but is counted too.
    st_.render = [this](const host::App&,
                        const std::string& id) -> Result<std::vector<std::uint8_t>> {
      ++renders_;
      if (id == "broken") return fail("Aucun fichier source pour cette photo");
      return std::vector<std::uint8_t>{'J', static_cast<std::uint8_t>(renders_)};
    };
    add_device(*st_.inner, "tab", true);
    thumb_ = write(base_ / "thumbs" / "p1.jpg", "thumb-bytes");
    // Four cases: p1 has a thumbnail file, p2 names none, p3 names one that does not exist, and
    // broken cannot be rendered.
    json gallery{{"type", "gallery"},
                 {"payload",
                  {{"photos", json::array({{{"id", "p1"}, {"thumb", thumb_.string()}},
                                           {{"id", "p2"}},
                                           {{"id", "p3"}, {"thumb", (base_ / "none.jpg").string()}},
                                           {{"id", "broken"}}})}}}};
    EXPECT_TRUE(remote_publish(*st_.inner, gallery, std::nullopt));
    EXPECT_TRUE(remote_publish(*st_.inner,
                               json::parse(R"({"type":"state","payload":{"photo":{"id":"cur"}}})"),
                               std::nullopt));
  }
  // By default the request carries the valid token in its header; pass nullopt for no header at
  // all, which differs from an empty one.
  RemoteRequest req(std::string query = "",
                    std::optional<std::string> header = std::string("tok-tab")) {
    return {std::move(header), std::move(query)};
  }

  RemoteRouteState st_;
  int renders_ = 0;
  fs::path thumb_;
};

TEST_F(RouteTest, PhotoRouteRendersOncePerKeyAndKeepsFour) {
  // A missing and an empty token are both refused before the photo id matters.
  EXPECT_EQ(serve_remote_photo(st_, "cur", req("", std::nullopt)).status, 401u);
  EXPECT_EQ(serve_remote_photo(st_, "cur", req("", std::string(""))).status, 401u);
  // The id is in neither the gallery nor the current state, so a valid token is not enough.
  auto denied = serve_remote_photo(st_, "elsewhere", req());
  EXPECT_EQ(denied.status, 403u);
  EXPECT_EQ(denied.body, "Photo hors de la séance en cours");
  // Not a number, negative, a key given twice (even the token) and a broken escape: each is
  // refused before rendering.
  for (const char* bad : {"seq=abc", "seq=-1", "seq=1&seq=2", "t=a&t=b", "seq=%zz"})
    EXPECT_EQ(serve_remote_photo(st_, "cur", req(bad)).status, 400u) << bad;

  log::LogCapture logs;
  // "%2B7" decodes to "+7" and is read as 7, so the next request with seq=7 shares its cache key.
  auto first = serve_remote_photo(st_, "cur", req("seq=%2B7"));
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(first.content_type, "image/jpeg");
  EXPECT_EQ(first.cache_control, "no-store");
  // The rendering is two bytes long, shown as 0 Ko.
  EXPECT_EQ(logs.count("[Remote] Rendu cur (0 Ko) en "), 1);
  EXPECT_EQ(serve_remote_photo(st_, "cur", req("seq=7&t=ignored")).body, first.body);
  EXPECT_EQ(renders_, 1);
  EXPECT_EQ(logs.count("[Remote] Rendu cur"), 1);
  // The token may come by the query; a pending entry's token passes too.
  EXPECT_EQ(serve_remote_photo(st_, "p2", req("t=tok-tab", std::nullopt)).status, 200u);
  // With cur at 7 and p2, these two fill the four places of the cache.
  for (const char* id : {"p1", "p3"}) EXPECT_EQ(serve_remote_photo(st_, id, req()).status, 200u);
  EXPECT_EQ(renders_, 4);
  EXPECT_EQ(serve_remote_photo(st_, "cur", req("seq=8")).status, 200u);  // fifth key
  EXPECT_EQ(renders_, 5);
  EXPECT_EQ(st_.inner->read()->render_cache.size(), 4u);
  // The fifth key pushed out cur at 7, so asking for it again has to render.
  serve_remote_photo(st_, "cur", req("seq=7"));
  EXPECT_EQ(renders_, 6);  // the first key was dropped

  auto broken = serve_remote_photo(st_, "broken", req());
  EXPECT_EQ(broken.status, 500u);
  EXPECT_EQ(broken.body, "Aucun fichier source pour cette photo");
  EXPECT_TRUE(logs.has("[Remote] Rendu impossible : Aucun fichier source pour cette photo"));
  serve_remote_photo(st_, "broken", req());
  // Six renderings before, plus two failed attempts: the second request tried again.
  EXPECT_EQ(renders_, 8);  // a failure is not cached

  // Publishing an idle state ends what was on show. The cached renderings are dropped and p1,
  // still served a moment ago, is now refused.
  EXPECT_TRUE(remote_publish(
      *st_.inner, json::parse(R"({"type":"state","payload":{"mode":"idle"}})"), std::nullopt));
  EXPECT_TRUE(st_.inner->read()->render_cache.empty());
  EXPECT_EQ(serve_remote_photo(st_, "p1", req()).status, 403u);
}

TEST_F(RouteTest, ThumbnailAndOutboxFiles) {
  // The header's token is valid and wins, so the wrong t and the unknown key in the query do no
  // harm.
  auto ok = serve_remote_thumb(st_, "p1", req("t=whatever&x=1"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, "thumb-bytes");
  EXPECT_EQ(ok.content_type, "image/jpeg");
  // A gallery photo without a usable thumbnail is not found, whether no path was given or the file
  // is missing.
  EXPECT_EQ(serve_remote_thumb(st_, "p2", req()).status, 404u);
  EXPECT_EQ(serve_remote_thumb(st_, "p3", req()).status, 404u);
  // The photo route accepts cur, but thumbnails are limited to the gallery.
  EXPECT_EQ(serve_remote_thumb(st_, "cur", req()).status, 403u);
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req("", std::string("nope"))).body,
            "Appareil non appairé");

  const std::string batch = "99999999-9999-4999-8999-999999999999";
  auto dir = check_device_can_receive(*st_.inner, "tab", batch);
  ASSERT_TRUE(dir);
  // The files get the ids "1" and "2" in this order, so "3" below does not exist.
  submit_outbox_batch(*st_.inner,
                      {write(*dir / "scan.png", "png-bytes"), write(*dir / "b.jpg", "jpg")}, "tab",
                      batch);
  add_device(*st_.inner, "other", true);
  auto png = serve_outbox_file(st_, batch, "1", req());
  EXPECT_EQ(png.status, 200u);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.cache_control, "no-store");
  EXPECT_EQ(png.body, "png-bytes");
  // Another paired device gets the same answer as for an unknown file, which does not reveal that
  // the batch exists.
  EXPECT_EQ(serve_outbox_file(st_, batch, "1", req("", std::string("tok-other"))).status, 404u);
  EXPECT_EQ(serve_outbox_file(st_, batch, "3", req()).status, 404u);
  handle_outbox_ack(
      *st_.inner->write(), "tok-tab",
      json{{"type", "outbox:saved"}, {"payload", {{"batchId", batch}, {"fileId", "1"}}}});
  // Once the tablet has confirmed a file it is no longer served, while the batch lives on for the
  // second one.
  EXPECT_EQ(serve_outbox_file(st_, batch, "1", req()).status, 404u);
  // Index 1 is the file with id "2". Its type holds a line break that would add a header to the
  // answer, so the route must fail instead of sending it.
  st_.inner->write()->outbox.batches.at(batch).files[1].mime = "image/jpeg\r\nX: y";
  EXPECT_EQ(serve_outbox_file(st_, batch, "2", req()).status, 500u);
}

TEST_F(RouteTest, CachedAnswersFollowTheirFileAndNeedNoWork) {
  // Refusals come at once; a photo not yet rendered and a thumbnail not yet read do not.
  EXPECT_EQ(remote_photo_at_once(st_, "elsewhere", req())->status, 403u);
  EXPECT_EQ(remote_thumb_at_once(st_, "p1", req("", std::string("nope")))->status, 401u);
  // An empty result means the answer needs work; the caller then goes through the serving
  // function, which fills the cache.
  EXPECT_FALSE(remote_photo_at_once(st_, "cur", req("seq=3")));
  EXPECT_FALSE(remote_thumb_at_once(st_, "p1", req()));

  const auto rendered = serve_remote_photo(st_, "cur", req("seq=3"));
  auto hit = remote_photo_at_once(st_, "cur", req("seq=3"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->body, rendered.body);
  EXPECT_EQ(hit->cache_control, "no-store");
  // The count stays at 1, so the immediate answer came from the cache.
  EXPECT_EQ(renders_, 1);

  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "thumb-bytes");
  ASSERT_TRUE(remote_thumb_at_once(st_, "p1", req()));
  EXPECT_EQ(remote_thumb_at_once(st_, "p1", req())->body, "thumb-bytes");
  // Rewritten at the same size, only the modification time tells it changed.
  write(thumb_, "THUMB-BYTES");
  // The time is moved by hand because two quick writes could end up with the same one.
  fs::last_write_time(thumb_, fs::last_write_time(thumb_) + std::chrono::seconds(5));
  EXPECT_FALSE(remote_thumb_at_once(st_, "p1", req()));
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "THUMB-BYTES");
  // This time the length differs, which is enough to have the file read again.
  write(thumb_, "a longer thumbnail");
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "a longer thumbnail");
  fs::remove(thumb_);
  // A cached copy must not outlive its file: the quick path gives nothing and the full one finds
  // no thumbnail.
  EXPECT_FALSE(remote_thumb_at_once(st_, "p1", req()));
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).status, 404u);
}

// A restore that keeps times (cp -p, rsync -t) brings back a file of the same size and
// modification time: what was renamed over the thumbnail, or written into it, is still read.
TEST_F(RouteTest, AThumbnailRestoredWithItsTimeAndSizeIsReadAgain) {
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "thumb-bytes");
  const auto kept = fs::last_write_time(thumb_);
  // Same length as "thumb-bytes", so after the next line size and modification time both equal
  // those of the cached file. The rename puts a different file under the name, and that must be
  // noticed.
  const fs::path restored = write(base_ / "thumbs" / "restored.jpg", "THUMB-BYTES");
  fs::last_write_time(restored, kept);
  fs::rename(restored, thumb_);
  EXPECT_FALSE(remote_thumb_at_once(st_, "p1", req()));
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "THUMB-BYTES");
  // The restored file has been read and is cached under its own stamp.
  ASSERT_TRUE(remote_thumb_at_once(st_, "p1", req()));

  // Written in place, past the kernel clock's tick, and its time set back.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Opening for reading and writing keeps the old content, so five bytes are replaced and the size
  // stays at 11. The temporary stream closes at the end of the statement, before the time is set
  // back; otherwise its flush could change the time again.
  std::ofstream(thumb_, std::ios::binary | std::ios::in | std::ios::out) << "thumb";
  // Setting the modification time back does not restore the file's status-change time, which the
  // system moves forward itself.
  fs::last_write_time(thumb_, kept);
  EXPECT_FALSE(remote_thumb_at_once(st_, "p1", req()));
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).body, "thumb-BYTES");
}

TEST_F(RouteTest, AnExpiredPairingIsStillPurgedByARequest) {
  {
    add_device(*st_.inner, "late", false);
    auto g = st_.inner->write();
    // The entry just added is the last one; it becomes a pairing that was never completed. The
    // guard is confined to this block because the requests below lock the state themselves.
    g->devices.back().status = "pending";
  }
  // One second past the window, since the limit itself is still accepted.
  now_ += std::chrono::seconds(kPairingWindowSeconds + 1);
  // The request comes from another device and succeeds; the token check it goes through purges the
  // late entry on the way.
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req()).status, 200u);
  EXPECT_EQ(st_.inner->read()->devices.size(), 1u);
  // The purge must reach the file as well, or the entry would be back at the next load.
  EXPECT_EQ(load_remote_devices(devices_file()).size(), 1u);
  EXPECT_EQ(serve_remote_thumb(st_, "p1", req("", std::string("tok-late"))).status, 401u);
}

// The limits are a number of entries and a number of bytes. A lookup needs the same stamp as the
// stored one and makes its entry the most recent, so the find calls here are steps that shape what
// is dropped next, not mere checks.
TEST(ThumbBytesCache, DropsTheLeastRecentPastItsLimits) {
  auto bytes = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  const FileStamp s{.size = 4, .mtime_ns = 1};
  ThumbBytesCache by_count(2, 100);
  by_count.put("a", s, bytes(4));
  by_count.put("b", s, bytes(4));
  EXPECT_TRUE(by_count.find("a", s));  // "b" is now the least recent
  by_count.put("c", s, bytes(4));
  EXPECT_TRUE(by_count.find("a", s));
  EXPECT_FALSE(by_count.find("b", s));
  // Same path and size but another modification time: the stored bytes do not count as a match.
  EXPECT_FALSE(by_count.find("c", FileStamp{.size = 4, .mtime_ns = 2}));

  ThumbBytesCache by_size(10, 10);
  by_size.put("a", s, bytes(6));
  // Counted twice, "a" would weigh 12 and push past the limit of 10; counted once, 6 + 4 = 10
  // still fits with "b".
  by_size.put("a", s, bytes(6));  // a replacement is not counted twice
  by_size.put("b", s, bytes(4));
  // Makes "b" the first to go.
  EXPECT_TRUE(by_size.find("a", s));
  // 6 + 4 + 5 = 15 is over 10. Dropping "b" leaves 11, still too much, so "a" goes too and "c"
  // remains with 5.
  by_size.put("c", s, bytes(5));
  EXPECT_FALSE(by_size.find("b", s));
  EXPECT_FALSE(by_size.find("a", s));
  EXPECT_TRUE(by_size.find("c", s));
  // Larger than the whole cache: it is not kept, and nothing is pushed out for it.
  by_size.put("huge", s, bytes(11));
  EXPECT_FALSE(by_size.find("huge", s));
  EXPECT_TRUE(by_size.find("c", s));
}

TEST(RemotePhotoSize, LongEdgeRule) {
  // The long edge is brought down to 2048 and the other follows: 4000 × 2048 / 6000 = 1365.3 gives
  // 1365. A short edge of 9.995 becomes 10, and 0.8 becomes 1, not 0. Sizes already within 2048
  // are left alone, never enlarged.
  struct Case {
    std::uint32_t w, h, rw, rh;
  } cases[] = {{6000, 4000, 2048, 1365}, {4000, 6000, 1365, 2048}, {2048, 1536, 2048, 1536},
               {2049, 10, 2048, 10},     {100000, 40, 2048, 1},    {1, 1, 1, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(remote_photo_size(c.w, c.h), std::make_pair(c.rw, c.rh)) << c.w << "x" << c.h;
}

TEST(RemoteQuery, PercentDecoding) {
  // The second argument decides whether a plus sign means a space, as in a query, or stands for
  // itself.
  EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
  EXPECT_EQ(percent_decode("a+b", false), "a+b");
  EXPECT_FALSE(percent_decode("%e9", false));  // not UTF-8 once decoded
  // The escape is cut short: two hexadecimal digits are needed.
  EXPECT_FALSE(percent_decode("%4", false));
  auto q = parse_query("t=a%2Bb&seq=&&x");
  ASSERT_TRUE(q);
  // The empty piece between the two ampersands is skipped, while "seq=" and the bare "x" both
  // count as pairs.
  ASSERT_EQ(q->size(), 3u);
  // Splitting comes before decoding, and the escaped plus stays a plus instead of turning into a
  // space.
  EXPECT_EQ((*q)[0].second, "a+b");
  EXPECT_EQ((*q)[2].first, "x");
}

}  // namespace
}  // namespace zv::remote_viewer
