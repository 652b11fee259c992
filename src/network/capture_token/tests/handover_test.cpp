// Two workstations in one process, on loopback ports, with shortened waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "token.h"
#include "zelvio/host/builder.h"

namespace zv::capture_token {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binding to port 0 lets the system choose a free port. The socket closes on return, which leaves
// the port for a Station to bind.
unsigned short free_udp_port() {
  boost::asio::io_context io;
  udp::socket s(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// The proportions matter more than the values. Seven heartbeats of 200 ms fit into the 1500 ms
// holder lifetime, and the 600 ms drain ends well within the 3000 ms a requester waits. Tests that
// need another outcome change one of these limits.
CaptureTokenTimings short_timings() {
  CaptureTokenTimings t;
  t.holder_ttl = 1500ms;
  t.heartbeat = 200ms;
  t.watch = 100ms;
  t.claim_wait = 150ms;
  t.claim_window = 200ms;
  t.drain_step = 50ms;
  t.drain_limit = 600ms;
  t.takeover_step = 50ms;
  t.takeover_resend = 200ms;
  t.takeover_limit = 3000ms;
  t.receive_pause = 100ms;
  return t;
}

// One workstation with its own event loop. The destructor body stops that loop before the members
// are destroyed, because hand_over emits the released event from it and the listener then uses m
// and released.
struct Station {
  host::Builder builder;
  TokenStatePtr state;
  std::mutex m;
  std::vector<std::string> released;  // byDeviceName of each "capture-token:released"

  Station(const std::string& id, unsigned short port, unsigned short peer, CaptureTokenTimings t) {
    CaptureTokenNetwork n;
    n.bind_address = "127.0.0.1";
    n.port = port;
    // Sending straight to the other station's port keeps the pair on loopback and away from other
    // stations on the network.
    n.destinations = "127.0.0.1:" + std::to_string(peer);
    builder.app().listen("capture-token:released", [this](const json& p) {
      std::lock_guard g(m);
      released.push_back(p.at("byDeviceName").get<std::string>());
    });
    state = load_capture_token_state(builder.app(), n, t);
    {
      // Both stations load the same settings folder, so their identities are set by hand here,
      // before the listener starts. The inner block gives the lock back before the listener runs.
      auto d = state->data.write();
      d->device_id = id;
      d->device_name = "Poste " + id;
    }
    run_capture_token_listener(state);
    // Both stations need the same scope to compete for one token; the rival message built further
    // down uses it too.
    capture_token_configure(*state, "catalogue");
  }
  ~Station() { stop_capture_token(*state); }
  CaptureTokenRole role() { return state->data.read()->role; }
  std::vector<std::string> released_events() {
    std::lock_guard g(m);
    return released;
  }
};

// Sets the folder up before any Station exists, since loading a state reads it. All stations in a
// test share it and therefore append to one event log.
struct HandOver : ::testing::Test {
  fs::path root = fs::temp_directory_path() / ("zv-token-handover-" + std::to_string(::getpid()));
  void SetUp() override {
    fs::create_directories(root / "zelvio");
    ::setenv("ProgramData", root.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root); }

  // Gives an empty string when the log does not exist, so a search in the result simply finds
  // nothing.
  std::string last_log_line() {
    std::ifstream in(root / "zelvio" / "capture_token_log.jsonl");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }
  // Polls every 10 ms because the changes happen on the stations' own threads. A condition that
  // already holds returns at once.
  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

TEST_F(HandOver, WaitsForThePhonePhotosWithinItsLimit) {
  // Never acknowledged: the token passes at the limit; acknowledged early: at once.
  for (bool acknowledged : {false, true}) {
    const auto pa = free_udp_port(), pb = free_udp_port();
    Station a("A", pa, pb, short_timings()), b("B", pb, pa, short_timings());
    std::vector<std::string> told_phone;  // written on A's loop, read after the hand-over
    auto phone = std::make_shared<PhoneCaptureMovedState>();
    phone->push_capture_moved = [&](const std::string& to) { told_phone.push_back(to); };
    // hand_over looks this object up through the app and calls its function, which is how the test
    // sees what the phone is told.
    a.builder.app().manage(phone);
    ASSERT_TRUE(capture_token_acquire(a.state).acquired);
    // B has to have heard A before it asks, so that the takeover starts from a known holder.
    ASSERT_TRUE(wait_for([&] { return holder_is_fresh(*b.state->data.read(), *b.state); }));
    // One pending photo is enough to keep drain_tick from handing over at its first step.
    capture_token_add_pending_phone_photo(*a.state, "IMG_1.jpg");

    // The takeover blocks until it is decided, so it runs on another thread while the test watches
    // A and acknowledges the photo.
    auto took =
        std::async(std::launch::async, [&] { return capture_token_takeover(b.state, false); });
    ASSERT_TRUE(wait_for([&] { return a.role() == CaptureTokenRole::draining; }));
    if (acknowledged) {
      // Lets a few drain steps of 50 ms pass with the photo still pending. The hand-over should
      // then follow at the next step, around 200 ms and far below the 600 ms limit.
      std::this_thread::sleep_for(150ms);
      capture_token_remove_pending_phone_photo(*a.state, "IMG_1.jpg");
    }
    const auto answer = took.get();
    EXPECT_TRUE(answer.acquired) << acknowledged;
    EXPECT_EQ(b.role(), CaptureTokenRole::holder);
    EXPECT_EQ(a.role(), CaptureTokenRole::blocked);
    // A turns blocked before it sends its release, but emits this event after sending. B may
    // therefore finish first, and the event has to be waited for.
    ASSERT_TRUE(wait_for([&] { return !a.released_events().empty(); }));
    EXPECT_EQ(a.released_events(), std::vector<std::string>{"Poste B"});
    // The phone is told before the event is emitted, so once the event has been seen this list is
    // complete and can be read without a lock.
    EXPECT_EQ(told_phone, std::vector<std::string>{"Poste B"});
    // takeover_in of B is the last line; the line before it is A's.
    std::ifstream in(root / "zelvio" / "capture_token_log.jsonl");
    std::string line, out;
    while (std::getline(in, line))
      if (line.find("takeover_out") != std::string::npos) out = line;
    const auto drain_ms = json::parse(out).at("drainMs").get<long>();
    if (acknowledged) {
      EXPECT_LT(drain_ms, 550) << out;
    } else {
      // The drain goes on while the elapsed time is at most 600 ms, so the logged figure cannot be
      // lower. One more 50 ms step may be added, and the rest up to 1000 is slack for a busy
      // machine.
      EXPECT_GE(drain_ms, 600) << out;
      EXPECT_LT(drain_ms, 1000) << out;
    }
    EXPECT_EQ(json::parse(last_log_line()).at("kind"), "takeover_in");
    // The photo that was never acknowledged stays pending after the hand-over.
    EXPECT_EQ(a.state->data.read()->pending_phone_photos.size(), acknowledged ? 0u : 1u);
    // The second round starts with an empty log, so the lines it reads are its own.
    fs::remove(root / "zelvio" / "capture_token_log.jsonl");
  }
}

// A would drain for 5000 ms but B gives up after 800 ms, so the request ends with A still named as
// the holder. B returns to idle with no conflict counted, and its giving up does not take A out of
// draining.
TEST_F(HandOver, ATakeoverThatIsNeverServedEndsAtItsLimit) {
  auto slow_drain = short_timings();
  slow_drain.drain_limit = 5000ms;
  auto impatient = short_timings();
  impatient.takeover_limit = 800ms;
  const auto pa = free_udp_port(), pb = free_udp_port();
  Station a("A", pa, pb, slow_drain), b("B", pb, pa, impatient);
  ASSERT_TRUE(capture_token_acquire(a.state).acquired);
  capture_token_add_pending_phone_photo(*a.state, "IMG_1.jpg");
  ASSERT_TRUE(wait_for([&] { return holder_is_fresh(*b.state->data.read(), *b.state); }));

  const auto start = std::chrono::steady_clock::now();
  const auto answer = capture_token_takeover(b.state, false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(answer.acquired);
  EXPECT_EQ(answer.holder_name, "Poste A");
  EXPECT_GE(took, 800ms);
  // Far below A's drain limit, which shows that B's own limit ended the wait.
  EXPECT_LT(took, 2000ms);
  EXPECT_EQ(b.role(), CaptureTokenRole::idle);
  EXPECT_EQ(b.state->data.read()->conflicts_since_report, 0u);
  EXPECT_EQ(a.role(), CaptureTokenRole::draining);
}

// A running drain has no cancel call: drain_tick and hand_over look at the role again and stop
// once it is no longer draining. The two rounds leave that role by a release and by losing to a
// rival holder.
TEST_F(HandOver, AReleaseOrALostConflictStopsARunningHandOver) {
  auto slow_drain = short_timings();
  slow_drain.drain_limit = 1000ms;
  for (bool by_release : {true, false}) {
    const auto pa = free_udp_port(), pb = free_udp_port();
    Station a("A", pa, pb, slow_drain), b("B", pb, pa, short_timings());
    ASSERT_TRUE(capture_token_acquire(a.state).acquired);
    capture_token_add_pending_phone_photo(*a.state, "IMG_1.jpg");
    ASSERT_TRUE(wait_for([&] { return holder_is_fresh(*b.state->data.read(), *b.state); }));
    auto took =
        std::async(std::launch::async, [&] { return capture_token_takeover(b.state, false); });
    ASSERT_TRUE(wait_for([&] { return a.role() == CaptureTokenRole::draining; }));
    if (by_release) {
      capture_token_release(a.state);
      EXPECT_EQ(a.role(), CaptureTokenRole::idle);
      EXPECT_TRUE(took.get().acquired) << "the release cleared B's known holder";
    } else {
      TokenMsg rival;
      rival.type = TokenMsgType::heartbeat;
      rival.scope = "catalogue";
      rival.device_id = "C";
      rival.device_name = "Poste C";
      rival.nonce = "";  // beats every holder
      // Called directly on the test's thread, without a socket, so the new role can be checked as
      // soon as the call returns.
      handle_token_msg(a.state, rival);
      EXPECT_EQ(a.role(), CaptureTokenRole::blocked);
      EXPECT_EQ(a.state->data.read()->known_holder->device_name, "Poste C");
      // B's answer is not what this round is about, but its takeover must be over before the log
      // is examined.
      took.wait();
    }
    // A drain that had carried on would hand over shortly after 1000 ms, and its takeover_out
    // would then be the last line of the log.
    std::this_thread::sleep_for(1200ms);  // past the drain limit
    EXPECT_TRUE(a.released_events().empty()) << by_release;
    EXPECT_EQ(last_log_line().find("takeover_out"), std::string::npos) << last_log_line();
    // Keeps this round's last line from being read as the next round's.
    fs::remove(root / "zelvio" / "capture_token_log.jsonl");
  }
}

// Follows B's watch through both changes it reports: no holder to a fresh one, and a fresh one to
// silence.
TEST_F(HandOver, WatchSeesAHolderAppearAndFallSilent) {
  const auto pa = free_udp_port(), pb = free_udp_port();
  const auto t = short_timings();
  Station a("A", pa, pb, t), b("B", pb, pa, t);
  std::mutex m;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> seen;  // B's holder names
  b.builder.app().listen("capture-token:state", [&](const json& p) {
    std::lock_guard g(m);
    seen.emplace_back(std::chrono::steady_clock::now(), p.at("holderName"));
  });
  std::vector<std::vector<std::string>> key_orders;  // as the page receives them
  // The sink gets the payload as ordered JSON, so the key order can be checked; the listener above
  // takes plain json, which sorts its keys.
  b.builder.app().add_event_sink([&](const std::string& event, const ordered_json& p) {
    if (event != "capture-token:state") return;
    std::vector<std::string> keys;
    for (const auto& [k, v] : p.items()) keys.push_back(k);
    std::lock_guard g(m);
    key_orders.push_back(std::move(keys));
  });
  // The name is compared as JSON, so passing nullptr counts the events whose holderName is null.
  auto count = [&](const json& name) {
    std::lock_guard g(m);
    return std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.second == name; });
  };
  // Quiet for several beats first: the watch, asleep without a holder, is woken by the news.
  std::this_thread::sleep_for(5 * t.watch);
  ASSERT_TRUE(capture_token_acquire(a.state).acquired);
  // Once from the receive loop, once from the watch's next pass.
  ASSERT_TRUE(wait_for([&] { return count("Poste A") >= 2; }, 1s));
  // The watch starts out assuming no fresh holder and reports changes alone, so the quiet beats
  // before must not have produced an event.
  EXPECT_EQ(count(nullptr), 0);

  // Ends A's loop and with it the heartbeats, as if the machine had gone silent. The Station
  // destructor calls this again, so a second stop has to be accepted.
  stop_capture_token(*a.state);
  const auto silent = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return count(nullptr) == 1; }, 3s));
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard g(m);
    at = seen.back().first;
  }
  // Stale one time-to-live after the last heartbeat (at most one heartbeat before the stop),
  // told on the beat after that.
  EXPECT_GE(at - silent, t.holder_ttl - t.heartbeat);
  // With these timings the event must come between 1300 ms and 1900 ms after the stop; the final
  // 300 ms is allowance for scheduling.
  EXPECT_LE(at - silent, t.holder_ttl + t.watch + 300ms);
  std::lock_guard g(m);
  // Also guarantees that the loop below has something to check, as at least three events were seen
  // by now.
  ASSERT_GE(key_orders.size(), seen.size());
  for (const auto& keys : key_orders)
    EXPECT_EQ(keys, (std::vector<std::string>{"degraded", "deviceName", "holderName", "state"}));
}

}  // namespace
}  // namespace zv::capture_token
