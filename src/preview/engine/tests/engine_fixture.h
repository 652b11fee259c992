// An engine state driven message by message on the test's thread, on the software GPU device,
// with proxy and original files written by the real JPEG encoder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine_internal.h"
#include "gpu_test_support.h"
#include "zelvio/host/builder.h"
#include "zelvio/imaging/jpeg_encode.h"

namespace zv::preview::engine::testing {

// A smooth RGB gradient: red across, green down, blue constant.
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(std::size_t(w) * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(std::size_t(y) * w + x) * 3];
      // Dividing by w - 1 makes the last column reach 255; a width of 1 divides by 1 instead of
      // zero.
      p[0] = std::uint8_t(x * 255 / (w > 1 ? w - 1 : 1));
      p[1] = std::uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
      p[2] = 96;
    }
  return px;
}

// A failed ASSERT returns from this helper only; the calling test carries on with the failure
// recorded.
inline void write_jpeg(const std::filesystem::path& path, std::uint32_t w, std::uint32_t h) {
  auto jpeg = imaging::encode_jpeg(gradient_rgb(w, h), w, h, 92);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_TRUE(imaging::write_file_bytes(path, jpeg.value()));
}

struct Answer {
  PreviewReply reply;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : reply.headers)
      if (k == name) return v;
    // A marker rather than an empty text, so that a missing header differs from one with an empty
    // value.
    return "<absent>";
  }
  std::string text() const { return std::string(reply.body.begin(), reply.body.end()); }
};

// The test thread plays the engine's loop: messages are passed straight to the handlers, and what
// the decode threads post waits in rx_ until pump_decodes takes it. State changes therefore happen
// at points the test chooses.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns at once with state_ null and dir_ empty, which is why TearDown checks both.
    if (!gpu_context()) GTEST_SKIP() << "no GPU context";
    // Process id and test name keep tests that run in parallel out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("zv-engine-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    app_ = builder_.app();
    app_.add_event_sink([this](const std::string& e, const ordered_json& p) {
      // The sink and events() take the same lock, so an event may be recorded from another thread
      // while a test reads the list.
      std::lock_guard l(m_);
      events_.push_back({e, sorted_json(p)});
    });
    auto [tx, rx] = make_channel<EngineMessage>();
    // The engine state gets the sending end and the test keeps the receiving end.
    rx_ = std::move(rx);
    state_ = std::make_unique<EngineState>(new_engine_state(app_, std::move(tx)));
    // Taken before the processor is set up, so messages caused by that setup count as failures
    // too.
    messages_before_ = validation_message_count();
    ASSERT_TRUE(ensure_processor(*state_));
  }
  void TearDown() override {
    if (state_) {
      // The state must go before the count is compared, so that messages raised while GPU objects
      // are destroyed are included.
      state_.reset();
      EXPECT_EQ(validation_message_count(), messages_before_) << "validation layer messages";
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  // Goes through the same message as a real caller, but the reply must already be there when the
  // handler returns, since try_recv does not wait for one.
  Result<SourceInfo> set_source(const std::string& pane, const std::string& photo,
                                const std::string& proxy,
                                std::optional<std::string> original = std::nullopt,
                                std::int32_t orientation = 1) {
    auto [tx, rx] = make_channel<Result<SourceInfo>>();
    handle_engine_command(*state_,
                          SetSourceMsg{std::move(tx), pane, photo, proxy, original, orientation});
    auto r = rx.try_recv();
    if (!r) return fail("no reply");
    return std::move(*r);
  }

  // Handles what the decode threads post until `count` decodes have come back.
  void pump_decodes(int count = 1) {
    for (int i = 0; i < count; ++i) {
      // Waits for the next message, so count must not exceed the decodes under way. A message of
      // another type fails the test and ends the pumping.
      auto m = rx_.recv();
      ASSERT_TRUE(m && std::holds_alternative<SourceDecodedMsg>(*m));
      handle_engine_command(*state_, std::move(*m));
    }
  }

  // The responder keeps a reference to into, which must outlive the message. Answers are appended
  // in the order they are given, not the order the frames were built.
  FrameMsg frame(const std::string& pane, std::uint64_t seq, float sx, float sy, float sw, float sh,
                 std::uint32_t ow, std::uint32_t oh, std::vector<Answer>& into,
                 bool tier_proxy = false, bool hist = false) {
    FrameMsg f;
    f.pane = pane;
    f.seq = seq;
    f.sx = sx;
    f.sy = sy;
    f.sw = sw;
    f.sh = sh;
    f.ow = ow;
    f.oh = oh;
    f.hist = hist;
    f.tier_proxy = tier_proxy;
    // A responder released without an answer is recorded as status 0, so a lost frame shows up
    // instead of vanishing.
    f.responder = FrameResponder([&into](PreviewReply r) { into.push_back({std::move(r)}); },
                                 [&into] { into.push_back({plain_text_reply(0, "abandoned")}); });
    return f;
  }

  // One frame in a batch of its own.
  Answer render(const std::string& pane, std::uint64_t seq, float sx, float sy, float sw, float sh,
                std::uint32_t ow, std::uint32_t oh, bool tier_proxy = false, bool hist = false) {
    std::vector<Answer> out;
    std::vector<EngineMessage> batch;
    batch.push_back(frame(pane, seq, sx, sy, sw, sh, ow, oh, out, tier_proxy, hist));
    // The whole batch is handled before this returns, so exactly one answer is expected right
    // after it.
    handle_engine_batch(*state_, std::move(batch));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Answer{} : out[0];
  }

  EngineStats stats() {
    auto [tx, rx] = make_channel<EngineStats>();
    handle_engine_command(*state_, StatsMsg{std::move(tx)});
    auto r = rx.try_recv();
    return r ? *r : EngineStats{};
  }

  // Returns copies in arrival order, so callers can inspect them without holding the lock.
  std::vector<json> events(const std::string& name) {
    std::lock_guard l(m_);
    std::vector<json> out;
    for (const auto& [e, p] : events_)
      if (e == name) out.push_back(p);
    return out;
  }

  std::uint64_t messages_before_ = 0;
  std::filesystem::path dir_;
  host::Builder builder_;
  host::App app_;
  // Receives finished decodes; read it on the test thread through pump_decodes.
  Receiver<EngineMessage> rx_;
  std::unique_ptr<EngineState> state_;
  // Guards events_.
  std::mutex m_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace zv::preview::engine::testing
