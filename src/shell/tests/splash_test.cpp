/*
 * Checks that a watchdog shows the splash window after 1.5 seconds, and that closing the splash
 * hands over to the main window. Both tests depend on real time, so they poll or sleep past the
 * watchdog's delay. Results come from the recorded window states and from a count of warnings that
 * a log sink keeps under a mutex.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "shell.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/core/log.h"
#include "zelvio/host/builder.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;
constexpr const char* kWarn =
    "[Setup] Écran de démarrage sans fin de chargement après 1,5 s, affichage forcé";

// Without an event loop no page reports its loading: only the watchdog can show the splash.
class SplashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No settings file: the splash comes to the front.
    config_root_ = fs::temp_directory_path() / ("zv-splash-" + std::to_string(::getpid()));
    fs::create_directories(config_root_);
    ::setenv("ProgramData", config_root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (config_root_ / "roaming").c_str(), 1);  // nothing to migrate
    log::install(log::Config{
        log::Level::info, {}, {[this](log::Level, std::string_view, const std::string& line) {
          std::lock_guard l(m_);
          warns_ += line.find(kWarn) != std::string::npos;
        }}});
  }
  void TearDown() override {
    // The sink captures this fixture and has to be gone before it is destroyed.
    log::reset();
    fs::remove_all(config_root_);
  }
  int warns() {
    std::lock_guard l(m_);
    return warns_;
  }
  // An unknown label gives null. Closed windows stay in the list with their recorded operations,
  // which the close test relies on.
  static json state_of(const host::App& app, const std::string& label) {
    for (const auto& w : app.windows().list())
      if (w["label"] == label) return w;
    return nullptr;
  }
  static bool wait_visible(const host::App& app, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (state_of(app, "splashscreen")["visible"] == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path config_root_;
  std::mutex m_;
  int warns_ = 0;
};

TEST_F(SplashTest, WatchdogRevealsAHiddenSplashAfterOneAndAHalfSeconds) {
  host::Builder front, back;
  // Taken before either splash exists, so the measured time cannot fall short of the watchdog's
  // delay. 1500 ms is a lower bound, and the 5 s limits leave room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(create_splash(front.app(), true).ok());
  ASSERT_TRUE(create_splash(back.app(), false).ok());

  json w = state_of(back.app(), "splashscreen");
  EXPECT_EQ(w["url"], "splashscreen.html");
  EXPECT_EQ(w["width"], 600);
  EXPECT_EQ(w["height"], 400);
  EXPECT_EQ(w["background"], "#000000FF");
  EXPECT_EQ(w["visible"], false);
  EXPECT_EQ(back.app().windows().get("splashscreen")->config().browser_args, kBrowserArgs);

  ASSERT_TRUE(wait_visible(front.app(), std::chrono::seconds(5)));
  ASSERT_TRUE(wait_visible(back.app(), std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));

  json f = state_of(front.app(), "splashscreen");
  EXPECT_EQ(f["ops"], json::array({"show", "set_focus"}));
  EXPECT_EQ(f["focused"], true);
  json b = state_of(back.app(), "splashscreen");
  // Focus is refused while the window is being shown and allowed again afterwards, so the splash
  // appears without taking the keyboard yet can be focused later.
  EXPECT_EQ(b["ops"], json::array({"set_focusable(false)", "show", "set_focusable(true)"}));
  EXPECT_EQ(b["focused"], false);
  EXPECT_EQ(b["focusable"], true);
  EXPECT_EQ(warns(), 2);  // once per splash
}

TEST_F(SplashTest, CloseBeforeRevealHandsOverToMainAndSilencesTheWatchdog) {
  host::Builder b;
  host::App app = b.app();
  host::WindowConfig main;
  main.label = "main";
  main.visible = false;
  ASSERT_TRUE(app.windows().create(main).ok());
  ASSERT_TRUE(create_splash(app, true).ok());

  cmd::Registry r;
  register_splash_commands(r);
  ASSERT_TRUE(r.errors().empty());
  cmd::Dispatcher d(r);
  for (int i = 0; i < 2; ++i) {  // a second call finds no splash and reveals "main" again
    json answer = "unanswered";
    host::Call c;
    c.name = "close_splashscreen";
    c.reply = host::Reply(
        [&](bool ok, const ordered_json& v) { answer = ok ? sorted_json(v) : json("error"); });
    ASSERT_TRUE(d.dispatch(app, std::move(c)));
    EXPECT_EQ(answer, nullptr);
  }
  EXPECT_FALSE(app.windows().get("splashscreen"));
  json m = state_of(app, "main");
  EXPECT_EQ(m["maximized"], true);
  EXPECT_EQ(m["visible"], true);
  EXPECT_EQ(m["focused"], true);
  // Each of the two calls maximizes, shows and focuses, in that order.
  EXPECT_EQ(m["ops"],
            json::array({"maximize", "show", "set_focus", "maximize", "show", "set_focus"}));

  // Longer than the watchdog's 1.5 s, so a reveal would have happened by now. With "close" as its
  // only operation, the splash was never shown.
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  EXPECT_EQ(state_of(app, "splashscreen")["ops"], json::array({"close"}));
  EXPECT_EQ(warns(), 0);
}

}  // namespace
}  // namespace zv::shell
