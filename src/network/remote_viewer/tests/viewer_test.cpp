/*
 * Drives the tablet state through its public functions: pairing from the desktop or a phone,
 * mounting into the app, publishing to viewers, and renaming, forgetting and merging entries. Each
 * test builds its state with make(), acts, then compares what is held in memory with the other
 * traces of the action, such as recorded events, connection queues, log lines and the registry
 * file. Lock guards sit in short blocks or single expressions, so they are released before the
 * next call that needs the state. Entries and connections are often placed by hand, which lets a
 * test start from a precise situation without a server.
 */
#include "viewer_fixture.h"
#include "zelvio/core/files.h"
#include "zelvio/network/ws_server/ws_server_routes.h"

namespace zv::remote_viewer {

using remote_outbox::parse_outbox_batch;
namespace {

// Two codes are asked for in a row. The second replaces the first pending entry while the active
// one stays, so two entries remain although three were added, and each successful request sends
// one device event.
TEST_F(ViewerTest, PairingLeavesOnlyTheLatestPendingEntry) {
  auto s = make();
  add_device(*s, "active-1", false);
  auto first = remote_pairing_create(*s);
  ASSERT_TRUE(first) << first.error();
  now_ += 5s;
  auto second = remote_pairing_create(*s);
  ASSERT_TRUE(second);
  EXPECT_EQ(events("remote:devices").size(), 2u);
  {
    auto g = s->read();
    ASSERT_EQ(g->devices.size(), 2u);
    EXPECT_EQ(g->devices[0].id, "active-1");
    EXPECT_EQ(g->devices[1].id, second->device_id);
    EXPECT_EQ(g->devices[1].status, "pending");
    EXPECT_EQ(*parse_rfc3339(second->expires_at) - *parse_rfc3339(g->devices[1].created_at), 600s);
  }
  // The QR text: compact, seven members in byte order.
  const json qr = json::parse(second->qr);
  // Parsing sorts the members, so the text equals the compact dump only if it was already sorted
  // and free of spaces. The key list below could not show that by itself.
  EXPECT_EQ(second->qr, dump_compact(qr));
  std::vector<std::string> keys;
  for (auto it = qr.begin(); it != qr.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"h", "mac", "p", "pc", "t", "v", "zelvio"}));
  EXPECT_EQ(qr["p"], 9001);
  EXPECT_EQ(qr["v"], 1);
  EXPECT_EQ(qr["zelvio"], "remote");
  EXPECT_EQ(qr["t"], s->read()->devices[1].token);
  EXPECT_EQ(second->to_json().dump(), ordered_json::parse(second->to_json().dump()).dump());

  // The window is 600 whole seconds.
  const std::string token = qr["t"];
  // The clock has not moved since the second code was made, so this lands exactly on its expiry
  // time, which still counts as valid. One second later, at 601, the token is refused.
  now_ += 600s;
  EXPECT_TRUE(check_remote_token(*s->write(), token));
  now_ += 1s;
  EXPECT_FALSE(check_remote_token(*s->write(), token));

  // The network error comes back word for word, and no device event is sent for the failed
  // attempt.
  network_ok_ = false;
  clear_events();
  auto refused = remote_pairing_create(*s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Aucune adresse MAC trouvée");
  EXPECT_TRUE(events("remote:devices").empty());
}

TEST_F(ViewerTest, PhoneViewerPairingFindsItsEntryAgain) {
  auto s = make();
  log::LogCapture logs;
  // The name is two spaces. It is left out of the stored entry, but the log line below prints it
  // raw, hence three spaces after the tag.
  PhoneViewerIdentity phone{"PHONE-1", "  ", "Pixel", "Android"};
  auto frame = pair_phone_as_viewer(*s, phone);
  ASSERT_TRUE(frame);
  const json f = json::parse(*frame);
  EXPECT_EQ(frame->substr(0, 11), "{\"payload\":");
  EXPECT_EQ(f["type"], "remote:pairing");
  EXPECT_EQ(f["payload"]["p"], 9001);
  RemoteDevice first = s->read()->devices.at(0);
  EXPECT_EQ(first.status, "active");
  EXPECT_FALSE(first.device_name);  // blank name kept out of the entry
  EXPECT_EQ(first.model, "Pixel");
  EXPECT_TRUE(logs.has("[Remote]   , appairé pour la visionneuse par la capture"));
  EXPECT_EQ(f["payload"]["t"], first.token);

  // The same phone comes back with another name, model and system. It gets its old token, and only
  // last_seen changes.
  now_ += 30s;
  auto again = pair_phone_as_viewer(*s, PhoneViewerIdentity{"PHONE-1", "Autre", "X", "Y"});
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(*again)["payload"]["t"], first.token);
  RemoteDevice later = s->read()->devices.at(0);
  EXPECT_EQ(s->read()->devices.size(), 1u);
  EXPECT_EQ(later.model, "Pixel");
  EXPECT_NE(later.last_seen, first.last_seen);
  // Copying the old time back lets one comparison of the whole entry prove that no other
  // serialised field moved.
  later.last_seen = first.last_seen;
  EXPECT_EQ(later.to_json(), first.to_json());

  // A blank device id yields no frame and, as the count of two further down shows, no entry.
  EXPECT_FALSE(pair_phone_as_viewer(*s, PhoneViewerIdentity{" \t", "n", "m", "o"}));
  EXPECT_TRUE(pair_phone_as_viewer(*s, PhoneViewerIdentity{"phone-1", "n", "m", "o"}));
  EXPECT_EQ(s->read()->devices.size(), 2u);  // letter case makes another phone
  // Without a network address the phone and the page are told why, and nothing is made.
  network_ok_ = false;
  clear_events();
  // The result is still a frame, not an empty value: the failure travels to the phone as a message
  // of its own type.
  auto refused = pair_phone_as_viewer(*s, PhoneViewerIdentity{"PHONE-9", "Nom", "m", "o"});
  ASSERT_TRUE(refused);
  const std::string why = "Accès visionneuse non envoyé : Aucune adresse MAC trouvée";
  EXPECT_EQ(*refused,
            dump_compact(json{{"payload", {{"message", why}}}, {"type", "remote:pairing-failed"}}));
  const auto told = events("remote:pairing-failed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].second,
            (json{{"deviceId", "PHONE-9"}, {"deviceName", "Nom"}, {"message", why}}));
  EXPECT_TRUE(events("remote:devices").empty());
  EXPECT_TRUE(logs.has("[Remote] Accès visionneuse non envoyé à Nom : Aucune adresse MAC trouvée"));
  // The registry file still holds the two entries saved before the failure.
  EXPECT_EQ(load_remote_devices(devices_file()).size(), 2u);
}

TEST_F(ViewerTest, MountingHandsTheServerItsRoutesAndThePhonePairing) {
  auto s = make();
  mount_remote_viewer(app_, s);
  EXPECT_EQ(app_.try_state<RemoteViewerState>(), s);
  auto routes = app_.try_state<ws_server::TabletRoutes>();
  // Both the registration and the function inside it are checked, since a registered struct could
  // still hold an empty function.
  ASSERT_TRUE(routes && routes->handle);
  auto phones = app_.try_state<ws_server::PhoneViewerPairing>();
  ASSERT_TRUE(phones && phones->pair_phone_as_viewer);

  // The server calls it with its own state: the tablet state is found through the app.
  ws_server::MobileServerState server;
  server.app_handle = app_;
  ws_server::MobileIdentifyPayload p{
      "PHONE-1", "Pixel de Léa", "Pixel", "Android 14", {"remote-pairing"}};
  std::vector<std::string> sent;
  auto send = [&](std::string text) { sent.push_back(std::move(text)); };
  phones->pair_phone_as_viewer(server, p, send);
  ASSERT_EQ(sent.size(), 1u);
  const json frame = json::parse(sent[0]);
  EXPECT_EQ(frame["type"], "remote:pairing");
  // The registry is read back from disk, so the token sent to the phone is shown to be the saved
  // one.
  const auto devices = load_remote_devices(devices_file());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(frame["payload"]["t"], devices[0].token);
  EXPECT_EQ(devices[0].device_name, "Pixel de Léa");

  // A blank deviceId sends nothing and the session goes on.
  p.device_id = " ";
  phones->pair_phone_as_viewer(server, p, send);
  EXPECT_EQ(sent.size(), 1u);
  // Without a route the phone still gets an answer.
  p.device_id = "PHONE-2";
  network_ok_ = false;
  phones->pair_phone_as_viewer(server, p, send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(json::parse(sent[1])["type"], "remote:pairing-failed");
  // The app keeps its states for the life of the process; here the loop back to it is cut.
  s->write()->app_handle = {};
  server.app_handle = {};
}

TEST_F(ViewerTest, PublishingReachesViewersAndKeepsTheView) {
  auto s = make();
  // Four envelopes without a text type: an empty object, a number as type, a bare string, and a
  // payload alone. Each is refused with the same error.
  for (const json& bad :
       {json::object(), json{{"type", 5}}, json("state"), json{{"payload", {}}}}) {
    auto r = remote_publish(*s, bad, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Message sans type");
  }
  auto v1 = connect(*s, "c1", "tok", "viewer");
  auto v2 = connect(*s, "c2", "tok", "viewer");
  auto inbox = connect(*s, "c3", "tok", "inbox");
  json gallery = json::parse(R"({"type":"gallery","payload":{"photos":[
      {"id":"p1","thumb":"/t/p1.jpg"},{"id":"p2","thumb":""},{"thumb":"/t/x.jpg"},{"id":"p3"}]}})");
  // c1 is named as the sender and gets no echo, and c3 is skipped because its role is inbox, so
  // only c2 receives the gallery.
  ASSERT_TRUE(remote_publish(*s, gallery, std::string("c1")));
  EXPECT_TRUE(drain(*v1).empty());
  EXPECT_TRUE(drain(*inbox).empty());
  auto got = drain(*v2);
  ASSERT_EQ(got.size(), 1u);
  // The thumb path is removed from p1 and p2, which have an id. The third photo has none and
  // passes through unchanged.
  EXPECT_EQ(
      got[0].text,
      R"({"payload":{"photos":[{"id":"p1"},{"id":"p2"},{"thumb":"/t/x.jpg"},{"id":"p3"}]},"type":"gallery"})");
  {
    auto g = s->read();
    // The removed paths are kept here by id: p1 with its path, p2 without a value because its
    // thumb was empty, and p3 too. The photo without an id is not indexed.
    EXPECT_EQ(g->gallery_photos.size(), 3u);
    EXPECT_EQ(g->gallery_photos.at("p1"), "/t/p1.jpg");
    EXPECT_FALSE(g->gallery_photos.at("p2"));
    // What is remembered is the stripped message, identical to the one sent.
    EXPECT_EQ(remote_envelope_text(g->last_messages.at("gallery")), got[0].text);
  }
  ASSERT_TRUE(remote_publish(*s, json::parse(R"({"type":"state","payload":{"photo":{"id":"p9"}}})"),
                             std::nullopt));
  ASSERT_TRUE(
      remote_publish(*s, json::parse(R"({"type":"laser","payload":{"x":1}})"), std::nullopt));
  // With no sender named, c1 receives both the state and the laser message. The laser is passed on
  // but not remembered, as checked below.
  EXPECT_EQ(drain(*v1).size(), 2u);
  {
    auto g = s->read();
    EXPECT_EQ(g->current_photo_id, "p9");
    EXPECT_FALSE(g->last_messages.count("laser"));
  }
  // A cached render is placed by hand so that the idle state has something to clear.
  s->write()->render_cache.push_back({"p9", 1, nullptr});
  ASSERT_TRUE(remote_publish(*s, json::parse(R"({"type":"state","payload":{"mode":"idle"}})"),
                             std::nullopt));
  // An idle state ends the viewing: current photo, gallery index and renders are dropped, and the
  // remembered gallery message goes too, leaving the idle state alone.
  auto g = s->read();
  EXPECT_FALSE(g->current_photo_id);
  EXPECT_TRUE(g->gallery_photos.empty());
  EXPECT_TRUE(g->render_cache.empty());
  ASSERT_EQ(g->last_messages.size(), 1u);
  EXPECT_EQ(g->last_messages.at("state")["payload"]["mode"], "idle");
}

TEST_F(ViewerTest, RenameCountAndForget) {
  auto s = make();
  add_device(*s, "a", true);
  // The cases run in order on one entry, so the second, a no-break space and a space, shows that a
  // blank label removes the one set before it. The limit is 60 characters, not bytes: the last
  // case starts with a four-byte character that counts as one, leaving room for 59 letters.
  struct Case {
    std::string label;
    std::optional<std::string> stored;
  } cases[] = {
      {"  Salle 2 \t", "Salle 2"},
      {"\xc2\xa0 ", std::nullopt},
      {std::string(61, 'x'), std::string(60, 'x')},
      {"\xf0\x9f\xa6\xb7" + std::string(60, 'y'), "\xf0\x9f\xa6\xb7" + std::string(59, 'y')},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(remote_device_rename(*s, "a", c.label));
    EXPECT_EQ(s->read()->devices[0].label, c.stored) << c.label;
  }
  EXPECT_EQ(load_remote_devices(devices_file()).at(0).label, cases[3].stored);
  auto unknown = remote_device_rename(*s, "zzz", "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Appareil inconnu");

  add_device(*s, "b", false);
  auto a_inbox = connect(*s, "c1", "tok-a", "inbox");
  connect(*s, "c2", "tok-b", "viewer");
  connect(*s, "c3", "tok-b", "viewer");
  EXPECT_EQ(remote_connected_count(*s), 2u);
  auto list = remote_devices_list(*s);
  // An inbox connection makes the first entry connected but not viewing. canReceive follows the
  // inbox feature, not the connection, so the second entry has two viewers and still cannot
  // receive.
  EXPECT_EQ(list[0]["connected"], true);
  EXPECT_EQ(list[0]["viewing"], false);
  EXPECT_EQ(list[0]["canReceive"], true);
  EXPECT_EQ(list[1]["viewing"], true);
  EXPECT_EQ(list[1]["canReceive"], false);
  EXPECT_FALSE(list[0].contains("token"));

  for (const char* batch :
       {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"}) {
    // The check returns the batch's folder, so it comes first: the file is written there and only
    // then submitted.
    auto dir = check_device_can_receive(*s, "a", batch);
    ASSERT_TRUE(dir) << dir.error();
    submit_outbox_batch(*s, {write(*dir / "p.jpg", "jpeg")}, "a", batch);
  }
  // Messages from the two submissions are removed here, so the close message is the only one
  // expected after the forget.
  drain(*a_inbox);
  clear_events();
  remote_device_forget(*s, "zzz");
  EXPECT_TRUE(events("remote:devices").empty());
  // Forgetting cancels both batches with one event each, deletes their folders, closes the live
  // connection and saves the shorter registry. The single device event lists the one entry left.
  remote_device_forget(*s, "a");
  auto outbox = events("remote:outbox");
  ASSERT_EQ(outbox.size(), 2u);
  for (const auto& e : outbox) EXPECT_EQ(e.second["state"], "cancelled");
  EXPECT_FALSE(fs::exists(outbox_root() / "11111111-1111-4111-8111-111111111111"));
  EXPECT_FALSE(fs::exists(outbox_root() / "22222222-2222-4222-8222-222222222222"));
  auto closing = drain(*a_inbox);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_TRUE(closing[0].close);
  auto devices = events("remote:devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].second.size(), 1u);
  EXPECT_EQ(load_remote_devices(devices_file()).size(), 1u);
}

// The entry at index 3 survives. The two older ones with the same device id disappear, while the
// id with spaces around it counts as different and stays. Both old entries had a label, and the
// later one, Fauteuil 2, is kept.
TEST_F(ViewerTest, MergeHandsLabelAndBatchesToTheSurvivor) {
  auto s = make();
  add_device(*s, "old-1", true, "TAB-9").label = "Fauteuil 1";
  add_device(*s, "old-2", true, "TAB-9").label = "Fauteuil 2";
  add_device(*s, "other", true, " TAB-9 ");
  add_device(*s, "new", true, "TAB-9");
  const std::string batch = "33333333-3333-4333-8333-333333333333";
  auto dir = check_device_can_receive(*s, "old-1", batch);
  ASSERT_TRUE(dir);
  submit_outbox_batch(*s, {write(*dir / "p.jpg", "jpeg")}, "old-1", batch);
  // The token must match the one add_device builds, "tok-" plus the id, for the merge to find this
  // connection and close it.
  auto old_conn = connect(*s, "c-old", "tok-old-2", "viewer");
  log::LogCapture logs;
  {
    auto g = s->write();
    // The merge works on state the caller has already locked. Its index refers to the list before
    // removal: the survivor moves from 3 to 1.
    merge_duplicate_devices(*g, 3);
    ASSERT_EQ(g->devices.size(), 2u);
    EXPECT_EQ(g->devices[0].id, "other");
    EXPECT_EQ(g->devices[1].label, "Fauteuil 2");
    EXPECT_EQ(g->outbox.batches.at(batch).device_id, "new");
  }
  EXPECT_EQ(logs.count("l'ancienne entrée est remplacée"), 2);
  EXPECT_TRUE(logs.has("[Remote] Appareil déjà appairé (Fauteuil 1)"));
  // The batch's new owner is also written to its file on disk, not just changed in memory.
  auto on_disk =
      parse_outbox_batch(*read_regular_file(outbox_root() / batch / "batch.json", 1 << 20));
  EXPECT_EQ(on_disk->device_id, "new");
  auto closed = drain(*old_conn);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(closed[0].close);
  // A blank deviceId merges nothing.
  add_device(*s, "blank-1", false, " ");
  add_device(*s, "blank-2", false, " ");
  // The list is now other, new, blank-1 and blank-2, so index 3 is blank-2, whose id equals that
  // of blank-1 and still removes nothing.
  merge_duplicate_devices(*s->write(), 3);
  EXPECT_EQ(s->read()->devices.size(), 4u);
}

}  // namespace
}  // namespace zv::remote_viewer
