// The handle's side without an engine thread: posts to an ended engine, replies never sent, and
// scheme requests that never reach an engine still finishing.
#include <gtest/gtest.h>

#include "engine_internal.h"
#include "zelvio/core/log_capture.h"

namespace zv::preview::engine {
namespace {

// Builds a handle around the sending half alone. The test keeps the receiving half and plays the
// engine with it: destroying it, or receiving and discarding, stands for an engine that has ended
// or that never replies.
PreviewEngine handle_of(Sender<EngineMessage> tx) {
  auto core = std::make_shared<EngineHandleCore>();
  *core->sender.lock_ignoring_poison() = std::move(tx);
  return PreviewEngine{core};
}

TEST(PreviewEngineHandle, AnEndedEngineRefusesPostsAtOnce) {
  auto [tx, rx] = make_channel<EngineMessage>();
  PreviewEngine engine = handle_of(std::move(tx));
  { auto gone = std::move(rx); }
  // The inner block above took over the receiver and destroyed it at its closing brace, so the
  // channel has no reader left when this message is posted. The refusal must come back as the
  // call's own error.
  auto posted = send_engine_message(engine, SetActiveMsg{"a"});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "moteur d'aperçu arrêté");
  auto stats = engine_stats(engine);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "moteur d'aperçu arrêté");
}

TEST(PreviewEngineHandle, ARequestWhoseReplyIsDroppedFails) {
  auto [tx, rx] = make_channel<EngineMessage>();
  PreviewEngine engine = handle_of(std::move(tx));
  // An engine that drops what it receives, reply endpoints included.
  std::thread eater([rx = std::move(rx)]() mutable {
    // One receive for each of the two requests below. The discarded message takes its reply
    // endpoint with it, which is what wakes the waiting caller. The count must match the number of
    // requests, or the join below could wait for a message that never comes.
    for (int i = 0; i < 2; ++i) (void)rx.recv();
  });
  auto stats = engine_stats(engine);
  auto info = engine_set_source(engine, "p", "x", "/none.jpg", std::nullopt, 1);
  eater.join();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "moteur d'aperçu sans réponse");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "moteur d'aperçu sans réponse");
}

TEST(PreviewScheme, AFrameThatNoEngineTakesEndsWithAnError) {
  auto [tx, rx] = make_channel<EngineMessage>();
  PreviewEngine engine = handle_of(std::move(tx));
  { auto gone = std::move(rx); }
  std::vector<host::SchemeResponse> answers;
  // The capture has to be in place before the first request, since the log line is written while
  // the request is served.
  log::LogCapture logs;
  host::SchemeRequest req;
  req.path = "/frame";
  req.query = "pane=a&sx=0&sy=0&sw=1&sh=1&ow=1&oh=1";
  serve_preview_request(
      engine, req, make_frame_responder([&](host::SchemeResponse r) { answers.push_back(r); }));
  // Exactly one answer, already there when the call returns: a dropped frame neither leaves the
  // page waiting nor answers twice.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].error.empty());
  EXPECT_EQ(logs.count("[Engine] moteur arrêté, frame perdue"), 1);

  // Only the answers are reset. The capture still holds the line from the frame request, so a
  // count that stays at 1 below shows the histogram added none.
  answers.clear();
  req.path = "/histogram";
  req.query = "pane=a";
  serve_preview_request(
      engine, req, make_frame_responder([&](host::SchemeResponse r) { answers.push_back(r); }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].error.empty());
  EXPECT_EQ(logs.count("frame perdue"), 1) << "histograms are dropped silently";
}

TEST(PreviewScheme, EveryAnswerCarriesTheFixedHeadersFirst) {
  // Three fixed headers go in front of the one the reply already carried, its Content-Type, which
  // makes four. Status and empty error must pass through unchanged.
  host::SchemeResponse r = add_preview_cors_headers(plain_text_reply(404, "x"));
  ASSERT_EQ(r.headers.size(), 4u);
  EXPECT_EQ(r.headers[0].first, "Access-Control-Allow-Origin");
  EXPECT_NE(r.headers[0].second, "*");
  EXPECT_EQ(r.headers[1].first, "Access-Control-Expose-Headers");
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
  EXPECT_EQ(r.headers[3].first, "Content-Type");
  EXPECT_EQ(r.status, 404);
  EXPECT_TRUE(r.error.empty());
}

}  // namespace
}  // namespace zv::preview::engine
