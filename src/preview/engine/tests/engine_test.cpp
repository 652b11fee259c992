/*
 * Drives the engine through its messages and checks what comes back: statuses, headers, bodies,
 * events, log lines and the state itself. The tests cover the order of frames, the move from proxy
 * to original, versions of edits, mask rasterising, GPU memory failure, prefetching and healing. A
 * typical test writes small JPEG files, sets a pane's source, pumps the decode and then renders.
 * Decodes take effect only when pumped, so a test can look at the engine before and after one
 * arrives.
 */
#include <gmock/gmock.h>

#include <cstdlib>

#include "engine_fixture.h"
#include "zelvio/core/log_capture.h"

// The software Vulkan driver keeps a few allocations until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvulkan_lvp.so\n"; }

namespace zv::preview::engine::testing {
namespace {

using ::testing::ElementsAre;

std::vector<int> statuses(const std::vector<Answer>& a) {
  std::vector<int> s;
  for (const auto& x : a) s.push_back(x.reply.status);
  return s;
}

// Starts each test with pane "A" showing a decoded 256x192 proxy, so frames can be rendered at
// once.
class EngineFrames : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp returns from that function only; without this check the code below
    // would use a null state_.
    if (IsSkipped()) return;
    write_jpeg(file("proxy.jpg"), 256, 192);
    ASSERT_TRUE(set_source("A", "photo-1", file("proxy.jpg")));
    pump_decodes();
  }
};

TEST_F(EngineFrames, SupersededAndOlderSeqsAreStale) {
  std::vector<Answer> out;
  std::vector<EngineMessage> batch;
  // Three frames of one pane in a single batch: the newest is rendered and the two before it are
  // superseded.
  for (std::uint64_t seq : {1, 2, 3}) batch.push_back(frame("A", seq, 0, 0, 256, 192, 64, 48, out));
  handle_engine_batch(*state_, std::move(batch));
  // Superseded frames are still answered, with 204 and their own seq, so that no request is left
  // hanging.
  EXPECT_THAT(statuses(out), ElementsAre(204, 204, 200));
  EXPECT_EQ(out[0].header("X-Frame-Seq"), "1");
  EXPECT_TRUE(out[0].reply.body.empty());
  EXPECT_EQ(stats().stale, 2u);
  EXPECT_EQ(stats().frames, 1u);

  out.clear();
  batch.clear();
  // Equal seqs do not supersede each other; a frame is stale only when its seq is strictly lower.
  for (std::uint64_t seq : {5, 5}) batch.push_back(frame("A", seq, 0, 0, 256, 192, 64, 48, out));
  handle_engine_batch(*state_, std::move(batch));
  EXPECT_THAT(statuses(out), ElementsAre(200, 200));

  // Staleness also holds across batches: the pane remembers seq 5, so 4 comes too late.
  EXPECT_EQ(render("A", 4, 0, 0, 256, 192, 64, 48).reply.status, 204);
  // Seq 0 gets no exemption and is older than 5 like any other lower number.
  Answer no_seq = render("A", 0, 0, 0, 256, 192, 64, 48);
  EXPECT_EQ(no_seq.reply.status, 204);
  EXPECT_EQ(no_seq.header("X-Frame-Seq"), "0");
  EXPECT_EQ(render("A", 5, 0, 0, 256, 192, 64, 48).reply.status, 200);
  // Another pane's seq is never compared with this pane's.
  write_jpeg(file("other.jpg"), 128, 96);
  ASSERT_TRUE(set_source("B", "photo-2", file("other.jpg")));
  pump_decodes();
  EXPECT_EQ(render("B", 1, 0, 0, 128, 96, 32, 24).reply.status, 200);
}

TEST_F(EngineFrames, RenderedAnswerCarriesItsHeadersInOrder) {
  // The fractional width tests the number format and the scale: 128.5 / 100 is 1.285, whereas the
  // vertical 96 / 75 would be 1.28.
  Answer a = render("A", 7, 0, 0, 128.5f, 96, 100, 75);
  ASSERT_EQ(a.reply.status, 200) << a.text();
  std::vector<std::string> names;
  for (const auto& [k, v] : a.reply.headers) names.push_back(k);
  // ElementsAre also fixes the order and refuses extra headers, so a header added to the reply has
  // to be added here.
  EXPECT_THAT(names,
              ElementsAre("Content-Type", "X-Frame-Seq", "X-Src-Rect", "X-Out", "X-Source-Kind",
                          "X-Source-Scale", "X-Proxy-Dims", "X-Upgrade-Pending", "X-Version",
                          "X-Render-Ms", "X-Mip", "X-Apron"));
  EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(a.header("X-Frame-Seq"), "7");
  EXPECT_EQ(a.header("X-Src-Rect"), "0,0,128.5,96");
  EXPECT_EQ(a.header("X-Out"), "100,75");
  EXPECT_EQ(a.header("X-Source-Kind"), "proxy");
  EXPECT_EQ(a.header("X-Source-Scale"), "1.28500");
  EXPECT_EQ(a.header("X-Proxy-Dims"), "256,192");
  EXPECT_EQ(a.header("X-Upgrade-Pending"), "0");
  EXPECT_EQ(a.header("X-Version"), "0");
  // Four bytes for each output pixel, 30000 in all; the source size plays no part.
  EXPECT_EQ(a.reply.body.size(), 100u * 75 * 4);
}

TEST_F(EngineFrames, EmptyRegionsAndUnknownPanesAreRefused) {
  struct Case {
    const char* pane;
    float sw;
    std::uint32_t ow;
    int status;
    const char* body;
  };
  // The first case names an unknown pane and an output width of 0 and expects 400, which shows
  // that the sizes are checked before the pane is looked up.
  for (const Case& c : {Case{"nobody", 10, 0, 400, "région ou sortie vide"},
                        Case{"A", 0, 10, 400, "région ou sortie vide"},
                        Case{"A", -3, 10, 400, "région ou sortie vide"},
                        Case{"", 10, 10, 404, "panneau inconnu "}}) {
    Answer a = render(c.pane, 1, 0, 0, c.sw, 10, c.ow, 10);
    EXPECT_EQ(a.reply.status, c.status) << c.pane;
    EXPECT_EQ(a.text(), c.body);
    EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A region may start outside the image; a negative origin is not refused, unlike a negative
  // width.
  EXPECT_EQ(render("A", 1, -12.5f, 0, 10, 10, 10, 10).reply.status, 200);
}

TEST_F(EngineFrames, HistogramFollowsTheLastFrameWithHist) {
  // Sends one histogram request and returns its answer. The responder refers to the local out, so
  // the engine has to answer before the handler returns; at(0) throws if it did not.
  auto ask = [&] {
    std::vector<Answer> out;
    handle_engine_command(
        *state_,
        HistogramMsg{"A", FrameResponder([&](PreviewReply r) { out.push_back({r}); }, [] {})});
    return out.at(0);
  };
  // No frame has asked for a histogram yet, so there is nothing to return.
  EXPECT_EQ(ask().reply.status, 404);
  EXPECT_EQ(ask().text(), "pas d'histogramme");
  ASSERT_EQ(render("A", 1, 0, 0, 256, 192, 64, 48, false, true).reply.status, 200);
  Answer h = ask();
  ASSERT_EQ(h.reply.status, 200);
  EXPECT_EQ(h.header("Content-Type"), "application/json");
  const std::string text = h.text();
  // The keys come in alphabetical order: blue, green, luma, red. The text is compared because
  // parsing would hide the order.
  EXPECT_EQ(text.rfind("{\"blue\":[", 0), 0u) << text.substr(0, 40);
  auto j = json::parse(text);
  EXPECT_EQ(j["luma"].size(), 256u);
  // Counts the 3072 pixels of the output, not the 49152 of the source.
  EXPECT_EQ(j["totalPixels"], 64 * 48);
  EXPECT_LT(text.find("\"green\""), text.find("\"luma\""));
  EXPECT_LT(text.find("\"luma\""), text.find("\"red\""));
}

TEST_F(EngineTest, FramesWaitForTheProxyWith202) {
  write_jpeg(file("proxy.jpg"), 64, 48);
  ASSERT_TRUE(set_source("A", "p", file("proxy.jpg")));
  // The decode has not been pumped, so the pane has no pixels yet even if the decode thread is
  // already done.
  Answer a = render("A", 1, 0, 0, 64, 48, 32, 24);
  EXPECT_EQ(a.reply.status, 202);
  EXPECT_EQ(a.header("X-Frame-Seq"), "1");
  EXPECT_EQ(a.header("X-Upgrade-Pending"), "1");
  pump_decodes();
  EXPECT_EQ(events("preview-source-ready").at(0).dump(),
            R"({"kind":"proxy","ok":true,"pane":"A"})");
  EXPECT_EQ(render("A", 2, 0, 0, 64, 48, 32, 24).reply.status, 200);
}

TEST_F(EngineTest, ZoomingInUpgradesTheFocusedPaneToItsOriginal) {
  write_jpeg(file("proxy.jpg"), 256, 192);
  write_jpeg(file("original.jpg"), 1024, 768);
  auto info = set_source("A", "p", file("proxy.jpg"), file("original.jpg"));
  ASSERT_TRUE(info) << info.error();
  // 1024 is well above 1.05 times the proxy's 256, so the original counts as useful. The dump also
  // fixes the order of the fields.
  EXPECT_EQ(
      info.value().to_json().dump(),
      R"({"proxyWidth":256,"proxyHeight":192,"originalWidth":1024,"originalHeight":768,"originalUseful":true})");
  pump_decodes();

  // Step 0.95 and tier=proxy stay on the proxy and start nothing.
  Answer edge = render("A", 1, 0, 0, 95, 95, 100, 100);
  EXPECT_EQ(edge.header("X-Source-Kind"), "proxy");
  EXPECT_EQ(edge.header("X-Upgrade-Pending"), "0");
  // A step of 0.5 would call for the original, but the forced tier wins.
  Answer forced = render("A", 2, 0, 0, 50, 50, 100, 100, /*tier_proxy=*/true);
  EXPECT_EQ(forced.header("X-Upgrade-Pending"), "0");
  EXPECT_TRUE(state_->in_flight.empty());

  // Two panes, the other one active: no upgrade whatever the zoom.
  ASSERT_TRUE(set_source("B", "p", file("proxy.jpg")));
  handle_engine_command(*state_, SetActiveMsg{"B"});
  Answer unfocused = render("A", 3, 0, 0, 50, 50, 100, 100);
  EXPECT_EQ(unfocused.header("X-Upgrade-Pending"), "0");
  EXPECT_TRUE(state_->in_flight.empty());

  handle_engine_command(*state_, SetActiveMsg{"A"});
  // The frame that triggers the upgrade is not held back: it is rendered from the proxy and
  // flagged as pending while the original decodes.
  Answer zoomed = render("A", 4, 0, 0, 50, 50, 100, 100);
  EXPECT_EQ(zoomed.reply.status, 200);
  EXPECT_EQ(zoomed.header("X-Source-Kind"), "proxy");
  EXPECT_EQ(zoomed.header("X-Upgrade-Pending"), "1");
  EXPECT_EQ(state_->in_flight.size(), 1u);
  pump_decodes();
  EXPECT_EQ(events("preview-source-ready").back().dump(),
            R"({"kind":"original","ok":true,"pane":"A"})");
  Answer sharp = render("A", 5, 0, 0, 50, 50, 100, 100);
  EXPECT_EQ(sharp.header("X-Source-Kind"), "original");
  EXPECT_EQ(sharp.header("X-Upgrade-Pending"), "0");
  EXPECT_EQ(sharp.header("X-Source-Scale"), "0.50000");  // still in proxy pixels
  EXPECT_EQ(sharp.header("X-Src-Rect"), "0,0,50,50");
  // The forced tier still selects the proxy once the original is loaded.
  EXPECT_EQ(render("A", 6, 0, 0, 50, 50, 100, 100, true).header("X-Source-Kind"), "proxy");
}

TEST_F(EngineTest, SamePhotoKeepsItsEditsAndOlderVersionsAreDropped) {
  write_jpeg(file("proxy.jpg"), 64, 48);
  ASSERT_TRUE(set_source("A", "p", file("proxy.jpg")));
  auto params = [](float exposure) {
    auto p = std::make_unique<LegacyPreviewParams>();
    p->exposure = exposure;
    return p;
  };
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", params(1.0f), 5});
  // Version 3 arrives after 5 and is dropped, so the pane stays at 5 with the first exposure.
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", params(2.0f), 3});
  EXPECT_EQ(state_->panes.at("A").version, 5u);
  // The stored exposure is compared with itself over time rather than with 1.0, so the test does
  // not depend on how parameters are packed.
  const float packed = state_->panes.at("A").params.global.exposure;
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", params(1.5f), 5});
  EXPECT_NE(state_->panes.at("A").params.global.exposure, packed);  // equal version taken
  const float kept = state_->panes.at("A").params.global.exposure;

  // The same photo id keeps the version and the edits, even though the source is set again.
  ASSERT_TRUE(set_source("A", "p", file("proxy.jpg")));
  EXPECT_EQ(state_->panes.at("A").version, 5u);
  EXPECT_EQ(state_->panes.at("A").params.global.exposure, kept);
  // Another photo id resets the version to 0 although the proxy file is the same, so edits of the
  // new photo can start from low versions.
  ASSERT_TRUE(set_source("A", "other-photo", file("proxy.jpg")));
  EXPECT_EQ(state_->panes.at("A").version, 0u);
  // The three calls share one proxy file and hence one key, so a single decode is pumped.
  pump_decodes();
}

TEST_F(EngineTest, SetSourceRefusals) {
  write_jpeg(file("proxy.jpg"), 64, 48);
  ASSERT_TRUE(set_source("A", "p", file("proxy.jpg")));
  auto missing = set_source("A", "q", file("missing.jpg"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("dimensions du proxy " + file("missing.jpg") + ": ", 0), 0u)
      << missing.error();
  // A refused source leaves the pane with the photo it had.
  EXPECT_EQ(state_->panes.at("A").photo_id, "p");
  // An empty path counts as having no original, not as a file that cannot be read.
  auto empty_original = set_source("B", "p", file("proxy.jpg"), std::string());
  ASSERT_TRUE(empty_original);
  EXPECT_FALSE(empty_original.value().original_width);
  EXPECT_FALSE(empty_original.value().original_useful);
  write_jpeg(file("tall.jpg"), 48, 64);
  // Orientation 6 is a quarter turn, so the 48x64 file is reported as 64x48.
  auto turned = set_source("C", "p", file("proxy.jpg"), file("tall.jpg"), 6);
  ASSERT_TRUE(turned);
  EXPECT_EQ(*turned.value().original_width, 64u);
  EXPECT_EQ(*turned.value().original_height, 48u);
  pump_decodes();
}

// The points are stored flat, x and y in turn: x = 0.2 gives a stroke from (0.2, 0.5) to (0.3,
// 0.5). Masks built with different x differ in shape and thus in signature.
LocalMask brush_mask(float x) {
  LocalMask m;
  m.kind = MaskKind::brush;
  BrushStroke s;
  s.r = 0.1f;
  s.hardness = 0.5f;
  s.pts = {x, 0.5f, x + 0.1f, 0.5f};
  m.strokes.push_back(s);
  m.adjustments.exposure = 0.5f;
  return m;
}

TEST_F(EngineFrames, MasksAreKeptToElevenAndRasterisedOnlyWhenTheirShapeChanges) {
  auto with_masks = [](std::vector<LocalMask> masks) {
    auto p = std::make_unique<LegacyPreviewParams>();
    p->masks = std::move(masks);
    return p;
  };
  // Twelve masks go in and eleven stay; the count handed to the renderer must agree with the list.
  handle_engine_command(
      *state_, SetAdjustmentsMsg{"A", with_masks(std::vector<LocalMask>(12, brush_mask(0.2f))), 1});
  EXPECT_EQ(state_->panes.at("A").masks.size(), 11u);
  EXPECT_EQ(state_->panes.at("A").params.mask_count, 11u);

  std::vector<LocalMask> two{brush_mask(0.2f), brush_mask(0.6f)};
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", with_masks(two), 2});
  {
    // Each capture lives in its own block, so its counts belong to one render.
    log::LogCapture logs;
    ASSERT_EQ(render("A", 1, 0, 0, 256, 192, 64, 48).reply.status, 200);
    EXPECT_EQ(logs.count("[Engine] masque "), 2);
    // The mask is rasterised at the proxy's 256x192, not at the 64x48 output.
    EXPECT_EQ(logs.count("[Engine] masque 0 256x192 "), 1);
  }
  // Opacity and exposure are not part of mask_shape_signature, so the next render must reuse both
  // rasters.
  two[0].opacity = 40;
  two[1].adjustments.exposure = -1;
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", with_masks(two), 3});
  {
    log::LogCapture logs;
    ASSERT_EQ(render("A", 2, 0, 0, 256, 192, 64, 48).reply.status, 200);
    EXPECT_EQ(logs.count("[Engine] masque "), 0);
  }
  // Moving one point changes the signature of mask 1 alone; mask 0 must not be rasterised again.
  two[1].strokes[0].pts[0] = 0.65f;
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", with_masks(two), 4});
  {
    log::LogCapture logs;
    ASSERT_EQ(render("A", 3, 0, 0, 256, 192, 64, 48).reply.status, 200);
    EXPECT_EQ(logs.count("[Engine] masque "), 1);
    EXPECT_EQ(logs.count("[Engine] masque 1 "), 1);
  }
}

// Sets the variable for one scope. The destructor clears it on early returns too, so the limit
// cannot leak into later tests.
struct MemoryLimit {
  explicit MemoryLimit(const char* v) { ::setenv("ZELVIO_GPU_TEST_MEMORY_LIMIT", v, 1); }
  ~MemoryLimit() { ::unsetenv("ZELVIO_GPU_TEST_MEMORY_LIMIT"); }
};

TEST_F(EngineFrames, OutOfGpuMemoryAnswers507AndEmptiesThePool) {
  ASSERT_EQ(render("A", 1, 0, 0, 256, 192, 1024, 768).reply.status, 200);
  // A 1024x768 output at four bytes a pixel takes 3145728 bytes, so a pool that keeps it holds
  // more than 1 MiB.
  EXPECT_GT(state_->processor->texture_pool().total_bytes(), 1u << 20);
  EXPECT_GE(stats().pool_mb, 1u);
  Answer oom;
  {
    // The limit covers this one render; the checks below run without it.
    MemoryLimit limit("4096");
    oom = render("A", 2, 0, 0, 256, 192, 1000, 700);
  }
  EXPECT_EQ(oom.reply.status, 507);
  EXPECT_EQ(oom.text().rfind("OOM GPU: ", 0), 0u) << oom.text();
  EXPECT_EQ(state_->processor->texture_pool().total_bytes(), 0u);
  EXPECT_EQ(stats().pool_mb, 0u);
  // The failed frame had seq 2 but is not recorded, so the pane still remembers 1.
  EXPECT_EQ(state_->panes.at("A").last_seq, 1u);
}

}  // namespace
}  // namespace zv::preview::engine::testing

namespace zv::preview::engine::testing {
namespace {

TEST_F(EngineTest, PrefetchRunsAtMostTwoProxyDecodes) {
  for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
    write_jpeg(file(name), 32, 24);
    // Nothing is pumped inside the loop, so the first two decodes are still in flight when the
    // third is requested.
    handle_engine_command(*state_, PrefetchMsg{file(name)});
  }
  EXPECT_EQ(state_->in_flight.size(), 2u);
  EXPECT_FALSE(state_->in_flight.count(proxy_source_key(file("c.jpg"))));
  pump_decodes(2);
  // The third request was dropped rather than queued: two decodes come back and nothing is in
  // flight afterwards.
  EXPECT_EQ(state_->sources.size(), 2u);
  EXPECT_TRUE(events("preview-source-ready").empty()) << "no pane shows a prefetched proxy";
  // A pane of that proxy finds it resident and decodes nothing.
  ASSERT_TRUE(set_source("A", "p", file("a.jpg")));
  // Also shows that the key built for the pane equals the one built for the prefetch.
  EXPECT_TRUE(state_->in_flight.empty());
  EXPECT_EQ(render("A", 1, 0, 0, 32, 24, 16, 12).reply.status, 200);
}

TEST_F(EngineTest, HealingChangesTheKeysAndClosingUnpins) {
  write_jpeg(file("proxy.jpg"), 64, 48);
  ASSERT_TRUE(set_source("A", "p", file("proxy.jpg")));
  pump_decodes();
  const std::string base = state_->panes.at("A").proxy_key;
  auto healed = std::make_unique<LegacyPreviewParams>();
  healed->healing = {HealSpot{0.5f, 0.5f, 0.05f, 0.3f, 0.3f}};
  // The spots add a suffix to the proxy key, so the healed picture is a separate source that needs
  // its own decode.
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", std::move(healed), 1});
  const std::string key = state_->panes.at("A").proxy_key;
  EXPECT_EQ(key.rfind(base + "#heal:", 0), 0u) << key;
  EXPECT_TRUE(state_->in_flight.count(key));
  EXPECT_FALSE(state_->sources.count(base)) << "the unhealed source is no longer referenced";
  pump_decodes();
  // The same spots again touch nothing.
  auto same = std::make_unique<LegacyPreviewParams>();
  same->healing = {HealSpot{0.5f, 0.5f, 0.05f, 0.3f, 0.3f}};
  // The version is new but the spots hash to the same key, so no decode starts.
  handle_engine_command(*state_, SetAdjustmentsMsg{"A", std::move(same), 2});
  EXPECT_TRUE(state_->in_flight.empty());

  // Makes the pane active first, so that closing it has an active pane to clear.
  handle_engine_command(*state_, SetActiveMsg{"A"});
  handle_engine_command(*state_, ClosePaneMsg{"A"});
  EXPECT_FALSE(state_->active_pane);
  EXPECT_TRUE(state_->sources.count(key)) << "closing only unpins; the soft cap keeps it";
  EXPECT_EQ(stats().panes, 0u);
}

}  // namespace
}  // namespace zv::preview::engine::testing
