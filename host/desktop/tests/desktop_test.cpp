// The desktop front end under a private X server: one application with a desktop window for
// the whole run; the tests run on a thread of their own and reach the page as the program's
// other threads would (answers and events from the main thread and from pool threads).
#include "zelvio/host/desktop/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "../../src/app_core.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/core/base64.h"
#include "zelvio/host/builder.h"
#include "zelvio/host/clipboard.h"

namespace zv::host {
namespace {

App g_app;

// Runs an async function body in the page of "main" and gives its awaited value.
json page(const std::string& script) {
  // Shared with the callback, which may still fire after the wait below has given up and this
  // function has returned.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  deliver_eval(g_app, "main", script, [p](Result<json> r) { p->set_value(std::move(r)); });
  // Blocks the calling thread for up to 30 seconds, so it must not be the main thread, where the
  // answer is produced.
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from the page";
    return nullptr;
  }
  auto r = f.get();
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? r.value() : json(nullptr);
}

// Stand-in bodies under real command names, so that the dispatcher's own texts come back.
Result<json> rating_body(cmd::Ctx& c) {
  // The order of the two reads decides which key an error names: a bytes payload fails on photoId,
  // a call with only photoId fails on rating.
  auto id = c.req<std::string>("photoId");
  auto rating = c.req<int>("rating");
  return json{{"photoId", id}, {"rating", rating}};
}
// Reads no key, so a bytes payload gets through without an error.
Result<json> settings_body(cmd::Ctx& c) { return json{{"bytes", c.has_bytes()}}; }
// Answered from a pool thread after the delay it is given.
Result<json> copy_body(cmd::Ctx& c) {
  // The delay comes from the caller, which lets a test choose the order in which answers return.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.req<int>("ms")));
  return json{{"value", c.req<json>("value")}, {"main", c.app().on_main_thread()}};
}

const cmd::Dispatcher& dispatcher() {
  static const cmd::Dispatcher d = [] {
    cmd::Registry r;
    r.add("photo_set_rating", cmd::Mode::Sync, &rating_body);
    r.add("get_ui_settings", cmd::Mode::Sync, &settings_body);
    r.add("catalog_copy_to", cmd::Mode::Async, &copy_body);
    return cmd::Dispatcher(r);
  }();
  return d;
}

// Takes the two stand_ names itself and leaves the others to the dispatcher, unknown names
// included, so the "not found" text is the dispatcher's own.
bool handle(App app, Call&& call) {
  if (call.name == "stand_bytes") {  // the bytes as they arrived
    if (!call.has_bytes()) {
      call.reply.reject("no bytes: " + call.args().dump());
      return true;
    }
    const auto& b = std::get<Bytes>(call.payload);
    call.reply.resolve(json(base64_encode(b.data(), b.size())));
    return true;
  }
  if (call.name == "stand_emit") {  // one event from here (main), one from a pool thread
    json payload = call.args();
    (void)app.emit("stand:ev", json{{"from", "main"}, {"payload", payload}});
    app.runtime().spawn([app, payload] {
      (void)app.emit("stand:ev", json{{"from", "pool"}, {"payload", payload}});
    });
    // The answer does not wait for the pool thread's event, so a test has to poll for it.
    call.reply.resolve(json(nullptr));
    return true;
  }
  return dispatcher().dispatch(app, std::move(call));
}

// preview://localhost/frame?status=..&w=..&h=..&seq=..&delay=..[&drop=1], answered from a
// thread of its own after the delay.
void preview_stand_in(App, SchemeRequest req, SchemeResponder respond) {
  std::map<std::string, std::string> q;
  // s and piece are views into req, which lives as long as this call; q holds copies, so the
  // thread below can use it afterwards.
  std::string_view s = req.query;
  while (!s.empty()) {
    auto amp = s.find('&');
    auto piece = s.substr(0, amp);
    // "w=8&h=2" gives q["w"] = "8" and q["h"] = "2"; a piece without "=" becomes a key with an
    // empty value.
    auto eq = piece.find('=');
    q[std::string(piece.substr(0, eq))] =
        eq == std::string_view::npos ? "" : std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  std::thread([q, respond]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q["delay"])));
    // Checked before the status is parsed, because the drop query carries none. Returning releases
    // the thread's copy of respond, which leads to the failed request.
    if (q.count("drop")) return;  // the responder is released unanswered
    SchemeResponse r;
    r.status = std::stoi(q["status"]);
    // The page reads this across origins: the first header allows that, the second lets its script
    // see X-Frame-Seq and X-Out.
    r.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Expose-Headers", "X-Frame-Seq, X-Out"},
                 {"Cache-Control", "no-store"},
                 {"X-Frame-Seq", q["seq"]}};
    // Only a 200 reads w and h. The 204 and 404 queries leave them out, and std::stoi throws on an
    // empty string.
    if (r.status == 200) {
      const int w = std::stoi(q["w"]), h = std::stoi(q["h"]);
      r.headers.push_back({"Content-Type", "application/octet-stream"});
      r.headers.push_back({"X-Out", q["w"] + "," + q["h"]});
      // Four zero bytes per pixel: 1920 by 4 gives 30720 bytes.
      r.body.assign(std::size_t(w) * std::size_t(h) * 4, 0);
    }
    respond(std::move(r));
  }).detach();
}

TEST(DesktopBridge, CallsFromThePage) {
  // Characters that break a badly quoted script: both quotes, a backslash and U+2028, a line
  // separator, plus a non-ASCII letter. The name goes into the page's source and must come back
  // unchanged in the error.
  const std::string odd = "x\"y\\z\u2028é'";
  json got = page(R"(
    const z = window.__ZELVIO__;
    const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
    return {
      args: await settle(z.invoke('photo_set_rating', {photoId: 'p-1', rating: 4, extra: [1]})),
      missing: await settle(z.invoke('photo_set_rating', {photoId: 'p-1'})),
      odd: await settle(z.invoke()" +
                  json(odd).dump() + R"(, {})),
      bytes: await settle(z.invoke('stand_bytes', new Uint8Array([0, 1, 254, 255]))),
      noKeysWithBytes: await settle(z.invoke('get_ui_settings', new Uint8Array([7]).buffer)),
      keysWithBytes: await settle(z.invoke('photo_set_rating', new Uint8Array([7]))),
      async: await settle(z.invoke('catalog_copy_to', {ms: 20, value: {"é\u2028": null}})),
    };)");
  // The extra key in the call is ignored.
  EXPECT_EQ(got["args"], (json{{"ok", {{"photoId", "p-1"}, {"rating", 4}}}}));
  EXPECT_EQ(got["missing"]["err"],
            "invalid args `rating` for command `photo_set_rating`: command photo_set_rating "
            "missing required key rating");
  EXPECT_EQ(got["odd"]["err"], "Command " + odd + " not found");
  // The length is explicit because the first byte is zero and would end a C string at once.
  EXPECT_EQ(got["bytes"]["ok"], base64_encode(std::string("\x00\x01\xfe\xff", 4)));
  EXPECT_EQ(got["noKeysWithBytes"]["ok"], (json{{"bytes", true}}));
  EXPECT_EQ(got["keysWithBytes"]["err"],
            "invalid args `photoId` for command `photo_set_rating`: command photo_set_rating "
            "expected a value "
            "for key photoId but the IPC call used a bytes payload");
  // main is false because an Async command's body runs off the main thread, unlike the Sync ones.
  EXPECT_EQ(got["async"]["ok"], (json{{"value", {{"é\u2028", nullptr}}}, {"main", false}}));
}

// Odd calls wait (50 - i) * 2 ms, so call 1 waits 98 ms and call 49 only 2 ms, and they finish
// roughly in reverse. Even calls give i + i - i. Each slot must therefore hold its own index; a
// mixed-up id would show as a wrong number.
TEST(DesktopBridge, FiftyCallsInFlightEachGetTheirOwnAnswer) {
  json got = page(R"(
    const z = window.__ZELVIO__;
    const calls = [];
    for (let i = 0; i < 50; i++)
      calls.push(i % 2 ? z.invoke('catalog_copy_to', {ms: (50 - i) * 2, value: i})
                       : z.invoke('photo_set_rating', {photoId: String(i), rating: i}));
    return (await Promise.all(calls)).map((v, i) => i % 2 ? v.value : Number(v.photoId) + v.rating - i);)");
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[std::size_t(i)], i) << i;
}

TEST(DesktopBridge, EventsFromTheMainAndAPoolThreadReachThePageOnce) {
  // The listener must be in place before stand_emit is called, since an event without listeners is
  // dropped. The list sits on window so that later scripts can read it.
  page(
      "window.__got = []; window.__ZELVIO__.listen('stand:ev', e => __got.push(e.payload)); return "
      "null;");
  const json payload = {{"text", "é\u2028\"\\</script>"}, {"n", {1, 2.5, nullptr}}};
  page("return await window.__ZELVIO__.invoke('stand_emit', " + payload.dump() + ");");
  json got;
  // Polls for about two seconds at most, 20 ms apart, and stops once both events are there.
  for (int i = 0; i < 100; ++i) {
    got = page("return window.__got;");
    if (got.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Leaves time for a duplicate to arrive; without this pause the exact count below could pass too
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  got = page("return window.__got;");
  ASSERT_EQ(got.size(), 2u) << got.dump();
  // A set, because the order of the two events is not fixed.
  std::set<std::string> from;
  for (const auto& e : got) {
    from.insert(e["from"].get<std::string>());
    EXPECT_EQ(e["payload"], payload);
  }
  EXPECT_EQ(from, (std::set<std::string>{"main", "pool"}));
}

TEST(DesktopPreview, StatusHeadersAndBodyFromAnotherThread) {
  json got = page(R"(
    const get = async (q) => {
      const r = await fetch('preview://localhost/frame?' + q);
      const body = new Uint8Array(await r.arrayBuffer());
      return {status: r.status, seq: r.headers.get('X-Frame-Seq'), out: r.headers.get('X-Out'),
              length: body.length, zeros: body.every(b => b === 0)};
    };
    return {
      ok: await get('status=200&w=1920&h=4&seq=5&delay=30'),
      stale: await get('status=204&seq=6&delay=10'),
      missing: await get('status=404&seq=7&delay=0'),
    };)");
  EXPECT_EQ(got["ok"], (json{{"status", 200},
                             {"seq", "5"},
                             {"out", "1920,4"},
                             {"length", 1920 * 4 * 4},
                             {"zeros", true}}));
  EXPECT_EQ(got["stale"]["status"], 204);
  // Header values reach the page as strings, hence "6" and not 6.
  EXPECT_EQ(got["stale"]["seq"], "6");
  EXPECT_EQ(got["stale"]["length"], 0);
  EXPECT_EQ(got["missing"]["status"], 404);
}

// The first request waits 300 ms and the second 10 ms, so the answers come back in the opposite
// order. Both the sequence number and the body size, 256 against 8 bytes, tell which answer each
// one got.
TEST(DesktopPreview, AnswersInReverseOrderGoToTheirOwnRequests) {
  json got = page(R"(
    const get = async (q) => {
      const r = await fetch('preview://localhost/frame?' + q);
      return {seq: r.headers.get('X-Frame-Seq'), length: (await r.arrayBuffer()).byteLength,
              at: performance.now()};
    };
    const [slow, fast] = await Promise.all([get('status=200&w=8&h=8&seq=1&delay=300'),
                                            get('status=200&w=2&h=1&seq=2&delay=10')]);
    return {slow, fast, reversed: fast.at < slow.at};)");
  EXPECT_EQ(got["slow"]["seq"], "1");
  EXPECT_EQ(got["slow"]["length"], 8 * 8 * 4);
  EXPECT_EQ(got["fast"]["seq"], "2");
  EXPECT_EQ(got["fast"]["length"], 2 * 1 * 4);
  EXPECT_EQ(got["reversed"], true);
}

// If a dropped responder left the request pending, the fetch would never settle and page() would
// give up after 30 seconds with null.
TEST(DesktopPreview, ADroppedResponderFailsTheFetchInsteadOfHangingIt) {
  json got = page(R"(
    try { await fetch('preview://localhost/frame?drop=1&delay=10'); return 'answered'; }
    catch (e) { return 'failed'; })");
  EXPECT_EQ(got, "failed");
  // The page goes on being served.
  EXPECT_EQ(
      page("return (await fetch('preview://localhost/frame?status=204&seq=1&delay=0')).status;"),
      204);
}

// Gives the command's raw output, zero bytes included, which the PNG check needs; an empty string
// if the command cannot be started.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Error output is discarded, so a target the clipboard does not offer reads as an empty string.
std::string clip(const std::string& target) {
  return run("xclip -selection clipboard -t " + target + " -o 2>/dev/null");
}

TEST(DesktopClipboard, PictureWithItsFileThenFilesAlone) {
  const std::filesystem::path photo = "/tmp/un dossier/photo été.jpg";
  // 7 by 3 pixels at three bytes each: 63 bytes, holding 0 to 62.
  Bytes rgb(7 * 3 * 3, 0);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(i);
  ASSERT_TRUE(clipboard_set_image_and_file(rgb, 7, 3, photo));
  const std::string targets = clip("TARGETS");
  for (const char* t : {"image/png", "text/uri-list", "x-special/gnome-copied-files"})
    EXPECT_NE(targets.find(t), std::string::npos) << t << " in " << targets;
  // A space becomes %20 and "é", two bytes in UTF-8, becomes %C3%A9; the slashes stay.
  const std::string uri = "file:///tmp/un%20dossier/photo%20%C3%A9t%C3%A9.jpg";
  // The two formats end differently: every entry of the URI list closes with CRLF, while the other
  // starts with a "copy" line and has no final newline.
  EXPECT_EQ(clip("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(clip("x-special/gnome-copied-files"), "copy\n" + uri);
  const std::string png = clip("image/png");
  // The 8-byte signature, the chunk's length and type (4 each), then width and height make 24
  // bytes, which be32(20) reads to the end.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto be32 = [&](std::size_t at) {
    // The cast to uint8_t comes first: where char is signed, a byte of 0x80 or more would
    // otherwise widen with its high bits set.
    return (std::uint32_t(std::uint8_t(png[at])) << 24) |
           (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) |
           std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 7u);  // IHDR width, then height
  EXPECT_EQ(be32(20), 3u);

  // Files alone replace the earlier content altogether, so the picture's target must be gone.
  ASSERT_TRUE(clipboard_set_files({"/a/b.jpg", "/c/d e.tif"}));
  EXPECT_EQ(clip("TARGETS").find("image/png"), std::string::npos);
  EXPECT_EQ(clip("text/uri-list"), "file:///a/b.jpg\r\nfile:///c/d%20e.tif\r\n");
  // An empty list is refused.
  EXPECT_FALSE(clipboard_set_files({}));
}

}  // namespace
}  // namespace zv::host

int main(int argc, char** argv) {
  using namespace zv::host;
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a window nor the temporary folder, so it ends before both.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  // The desktop entry goes to a folder of the run's own, not the user's.
  char tmpl[] = "/tmp/zelvio-desktop-test-XXXXXX";
  // mkdtemp writes the final name into its argument, which is why tmpl is an array and not a
  // pointer to a literal.
  const std::string home = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  Builder b;
  b.invoke_handler([app = b.app()](Call&& call) { return handle(app, std::move(call)); });
  b.register_uri_scheme("preview", &preview_stand_in);
  // Stays 1 if the tests never get to run, so such a run counts as failed.
  int rc = 1;
  b.setup([&rc](App app) {
    g_app = app;
    // The tests block on answers that the main thread delivers, so running them in setup itself
    // would stall them.
    std::thread([&rc, app] {
      // Waits for the page and its bridge.
      for (int i = 0; i < 300; ++i) {
        // A promise can be set only once, so each round makes its own.
        auto ready = std::make_shared<std::promise<bool>>();
        auto f = ready->get_future();
        // An error from the page counts as not ready, and the loop tries again after 50 ms.
        deliver_eval(app, "main",
                     "return document.readyState === 'complete' && !!window.__ZELVIO__;",
                     [ready](zv::Result<zv::json> r) { ready->set_value(r && r.value() == true); });
        if (f.get()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // Set before exit() is asked for, so main finds the result once run() has returned.
      rc = RUN_ALL_TESTS();
      app.exit(rc);
    }).detach();
    return zv::Status{};
  });
  RunOptions o;
  o.frontend = FrontendChoice::Desktop;
  o.desktop = &open_desktop_frontend;
  WindowConfig main;
  main.label = "main";
  main.width = 400;
  main.height = 300;
  o.windows.push_back(main);
  auto r = b.run(std::move(o));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  // Lets go of the global handle here instead of during static destruction, after main.
  g_app = App();
  std::filesystem::remove_all(home);
  return rc;
}
