// A tablet state over temporary data folders, with a clock the test moves, a fixed network
// identity, and every event and log line kept.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <mutex>

#include "zelvio/core/log_capture.h"
#include "zelvio/host/builder.h"
#include "zelvio/network/remote_viewer/remote_viewer.h"

namespace zv::remote_viewer {

using remote_outbox::registry_time_text;

using namespace std::chrono_literals;

// The closures handed to the app and to the state capture this, so neither may call back once the
// fixture is gone. A test changes now_ and network_ok_ directly, and calls make() when it is ready
// to build the state.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder carries the test's name, so two tests of this fixture never share data, and
    // leftovers from an interrupted run are removed before use.
    base_ =
        fs::path(::testing::TempDir()) /
        ("viewer-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "config");
    fs::create_directories(base_ / "data");
    ::setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    app_ = builder_.app();
    app_.add_event_sink([this](const std::string& e, const ordered_json& p) {
      std::lock_guard l(m_);
      // Going through text turns the ordered JSON into the sorted kind, so tests compare payloads
      // without caring about member order.
      events_.emplace_back(e, json::parse(p.dump()));
    });
  }
  void TearDown() override { fs::remove_all(base_); }

  RemoteEnvironment env() {
    RemoteEnvironment e;
    // now_ and network_ok_ are read at each call, not copied, so a change made after make() takes
    // effect at once.
    e.now = [this] { return now_; };
    e.hostname = [] { return Result<std::string>(std::string("poste-1")); };
    e.network_info = [this](std::uint16_t port) -> Result<PairingNetwork> {
      if (!network_ok_) return fail("Aucune adresse MAC trouvée");
      return PairingNetwork{"10.9.0.2", port, "02:00:4C:4F:4F:50", "poste-1"};
    };
    // Work runs inline on the calling thread, so its effects are there as soon as the call
    // returns.
    e.run_blocking = [](std::function<void()> w) { w(); };
    return e;
  }
  std::shared_ptr<RemoteViewerState> make() {
    auto s = init_remote_viewer(app_, env());
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return *s;
  }
  fs::path devices_file() const {
    return base_ / "config" / "fr.zelvio.desktop" / "remote_devices.json";
  }
  fs::path outbox_root() const { return base_ / "data" / "fr.zelvio.desktop" / "remote-outbox"; }

  std::vector<std::pair<std::string, json>> events(const std::string& name) {
    std::lock_guard l(m_);
    std::vector<std::pair<std::string, json>> out;
    for (const auto& e : events_)
      if (e.first == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard l(m_);
    events_.clear();
  }

  // A live connection in `role` for the entry with `token`; its queue is returned.
  std::shared_ptr<RemoteQueue> connect(RemoteViewerState& s, const std::string& conn_id,
                                       const std::string& token, const std::string& role) {
    auto q = std::make_shared<RemoteQueue>();
    // The entry goes straight into the connection table: no token check takes place, and a
    // repeated conn_id replaces the earlier connection.
    s.write()->connections[conn_id] = RemoteConnection{token, "Tablette", role, q};
    return q;
  }
  static std::vector<RemoteMessage> drain(RemoteQueue& q) {
    // Messages are taken out, so a second drain shows only what arrived in between.
    std::vector<RemoteMessage> out;
    while (auto m = q.try_pop()) out.push_back(std::move(*m));
    return out;
  }
  // An active paired entry, with "inbox" among its features when asked.
  RemoteDevice& add_device(RemoteViewerState& s, const std::string& id, bool inbox,
                           std::optional<std::string> device_id = std::nullopt) {
    RemoteDevice d;
    d.id = id;
    d.token = "tok-" + id;
    d.status = "active";
    d.created_at = registry_time_text(now_);
    d.device_id = std::move(device_id);
    d.device_name = "Tab " + id;
    if (inbox) d.features = {"inbox"};
    auto g = s.write();
    // The entry is added in memory only, without an event or a save. The returned reference points
    // into the list, so use it before entries are added or removed.
    g->devices.push_back(std::move(d));
    return g->devices.back();
  }
  fs::path write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are written out before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::path base_;
  host::Builder builder_;
  host::App app_;
  // A fixed start makes every stored time the same from run to run; it moves only when a test adds
  // to it.
  SysTime now_ = SysTime(std::chrono::seconds(1'800'000'000));
  bool network_ok_ = true;
  std::mutex m_;
  std::vector<std::pair<std::string, json>> events_;
};

}  // namespace zv::remote_viewer
