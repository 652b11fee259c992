/*
 * Runs the shell's deep-link functions against an application without event loop and checks what
 * they leave behind: emitted events, log lines and the held startup link. Callbacks append the
 * events and lines under one mutex, while the link is read straight from the state shared with the
 * application. An announced URL reaches the listener, which holds it and emits it again in
 * standard form. That emission comes back to the listener, so the duplicate check is what ends the
 * loop.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "shell.h"
#include "zelvio/cmd/dispatcher.h"
#include "zelvio/core/log.h"
#include "zelvio/host/builder.h"
#include "zelvio/shell/shell_states.h"

namespace zv::shell {
namespace {

namespace fs = std::filesystem;

// An application without event loop, with what it emitted and what it logged.
class DeepLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = builder_.app();
    app_.manage(state_);
    app_.add_event_sink([this](const std::string& e, const ordered_json& p) {
      std::lock_guard l(m_);
      events_.emplace_back(e, sorted_json(p));
    });
    log::install(log::Config{log::Level::info,
                             {},
                             {[this](log::Level, std::string_view target, const std::string& line) {
                               std::lock_guard l(m_);
                               EXPECT_EQ(target, "zelvio_lib");
                               // Cuts the log prefix: its bracketed parts touch, so the first "] "
                               // ends it and a message that itself begins with "[DeepLink] " stays
                               // whole.
                               lines_.push_back(line.substr(line.find("] ") + 2));
                             }}});
  }
  // The sink captures this fixture, so it has to go before the fixture is destroyed.
  void TearDown() override { log::reset(); }

  void announce(const json& payload) { (void)app_.emit("deep-link://new-url", payload); }
  std::optional<std::string> held() { return *state_->url.lock_ignoring_poison(); }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> lines() {
    std::lock_guard l(m_);
    return lines_;
  }
  std::size_t count_lines(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& l : lines()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  host::Builder builder_;
  host::App app_;
  std::shared_ptr<StartupDeepLinkState> state_ = std::make_shared<StartupDeepLinkState>();
  std::mutex m_;
  std::vector<std::pair<std::string, json>> events_;
  std::vector<std::string> lines_;
};

// The rows pin the rules: id, system, prxnr and info survive with their values, while other
// parameters are dropped and counted. Names are matched by exact case, so ID=1 is masked. Empty
// parts do not count: a=1&&b=2 gives 2, and a bare "?" disappears without a note. In the fragment
// row, #nom=A is cut off and counted as one. Text with another scheme comes back unchanged.
TEST(RedactDeepLink, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"zelvio://patient?id=42&nom=A&prenom=B&system=X",
       "zelvio://patient?id=42&system=X (2 paramètre(s) masqué(s))"},
      {"zelvio://x?", "zelvio://x"},
      {"zelvio://x?a=1&&b=2", "zelvio://x (2 paramètre(s) masqué(s))"},
      {"zelvio://x?id", "zelvio://x?id"},
      {"/home/u/case.zelvio", "/home/u/case.zelvio"},
      // The patient launch takes the scheme in any letter case, with or without "//".
      {"ZELVIO://autre/chemin?id=A-b_1&system=julie&nom=Le+Gall&prenom=Anne%27Sophie"
       "&naissance=1980-05-12",
       "ZELVIO://autre/chemin?id=A-b_1&system=julie (3 paramètre(s) masqué(s))"},
      {"ZeLvIo:patient?nom=A", "ZeLvIo:patient (1 paramètre(s) masqué(s))"},
      {" \tzelvio://x?prenom=B", " \tzelvio://x (1 paramètre(s) masqué(s))"},
      {"zelvio://x?system=s#nom=A", "zelvio://x?system=s (1 paramètre(s) masqué(s))"},
      {"zelvio-x://p?nom=A", "zelvio-x://p?nom=A"},
      {"https://zelvio/?nom=A", "https://zelvio/?nom=A"},
      {"zelvio://x?nom=A", "zelvio://x (1 paramètre(s) masqué(s))"},
      {"zelvio://x?ID=1&prxnr=7&info=a=b?c&system",
       "zelvio://x?prxnr=7&info=a=b?c&system (1 paramètre(s) masqué(s))"},
      {"zelvio://", "zelvio://"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_deep_link_for_log(c.in), c.out) << c.in;
}

TEST_F(DeepLinkTest, ScanKeepsTheFirstExactSchemeAndLogsRedactedArgs) {
  // "zelvio://" alone is 9 bytes and a deep link; 8 bytes or capitals are not.
  scan_command_line_deep_link(app_, {"/opt/zelvio", "ZELVIO://photo?id=7&nom=X", "zelvio:/",
                                     "a\"b\\c", "zelvio://", "zelvio://patient?id=1&nom=Dupont"});
  EXPECT_EQ(held(), "zelvio://");
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0],
            "[DeepLink] Args CLI scannés: [\"/opt/zelvio\", "
            "\"ZELVIO://photo?id=7 (1 paramètre(s) masqué(s))\", \"zelvio:/\", "
            "\"a\\\"b\\\\c\", "
            "\"zelvio://\", \"zelvio://patient?id=1 (1 paramètre(s) masqué(s))\"]");
  EXPECT_EQ(l[1], "[DeepLink] URL trouvée dans les args CLI: zelvio://");

  // A second application brings an empty state, since the first already holds a link. The log is
  // shared by the process, so its lines still arrive in this fixture.
  auto st = std::make_shared<StartupDeepLinkState>();
  host::Builder other;
  other.app().manage(st);
  scan_command_line_deep_link(other.app(), {"/opt/zelvio", "ZELVIO://photo?id=7"});
  EXPECT_FALSE(*st->url.lock_ignoring_poison());
  EXPECT_EQ(lines().back(), "[DeepLink] Aucune URL zelvio:// dans les args CLI");
}

// Outer spaces and the newline go, the scheme becomes lowercase and the inner space becomes %20
// before the link is held and emitted.
TEST_F(DeepLinkTest, ListenerHoldsAndReannouncesTheStandardForm) {
  register_deep_link_listener(app_);
  announce(json::array({" ZELVIO://photo?id=7&n=a b\n", "zelvio://other"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);  // the facility's own, then the listener's with the first URL only
  EXPECT_EQ(ev[1].second, json::array({"zelvio://photo?id=7&n=a%20b"}));
  EXPECT_EQ(held(), "zelvio://photo?id=7&n=a%20b");
  // The listener's own emission came back to it and was dropped.
  EXPECT_EQ(count_lines("[DeepLink] on_open_url fired: "), 2u);
  EXPECT_EQ(count_lines(
                "[DeepLink] URL dupliquée ignorée: zelvio://photo?id=7 (1 paramètre(s) masqué(s))"),
            1u);
}

TEST_F(DeepLinkTest, UnreadablePayloadsAreIgnoredSilently) {
  register_deep_link_listener(app_);
  for (const json& p : {json("zelvio://x"), json::array({"zelvio://x", 5}),
                        json::array({"no scheme"}), json::array({"1x://y"}), json::object()})
    announce(p);
  EXPECT_EQ(events().size(), 5u);  // only the announcements themselves
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(held());

  // An empty array is well formed, so it is logged, but it holds no URL to keep or emit: the count
  // grows by the announcement alone.
  announce(json::array());
  EXPECT_EQ(events().size(), 6u);
  EXPECT_EQ(lines(), std::vector<std::string>{"[DeepLink] on_open_url fired: []"});
}

// An accepted announcement adds two events, its own and the listener's, while a dropped one adds
// only its own: 2, then 3, then 5, then 7.
TEST_F(DeepLinkTest, DuplicateWithin500msIsDroppedAndAcceptedAfter) {
  register_deep_link_listener(app_);
  announce(json::array({"zelvio://photo?id=7"}));
  ASSERT_EQ(events().size(), 2u);
  state_->url.lock_ignoring_poison()->reset();

  announce(json::array({"ZELVIO://photo?id=7"}));  // same URL once serialised
  EXPECT_EQ(events().size(), 3u);
  EXPECT_FALSE(held());

  // Slept after the dropped duplicate, so the 500 ms have passed whether they are counted from the
  // accepted URL or from the duplicate.
  std::this_thread::sleep_for(std::chrono::milliseconds(550));
  announce(json::array({"zelvio://photo?id=7"}));
  EXPECT_EQ(events().size(), 5u);
  EXPECT_EQ(held(), "zelvio://photo?id=7");
  // Another URL is never a duplicate.
  announce(json::array({"zelvio://photo?id=8"}));
  EXPECT_EQ(events().size(), 7u);
  EXPECT_EQ(held(), "zelvio://photo?id=8");
}

// The arguments put a link before the package, yet the package event must come first. The
// upper-case extension shows that letter case does not matter there.
TEST_F(DeepLinkTest, SecondInstanceAnnouncesPackageFirstThenEachLinkInOrder) {
  fs::path dir = fs::temp_directory_path() / ("zv-deeplink-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "x.ZELVIO") << "pkg";
  host::WindowConfig cfg;
  cfg.label = "main";
  auto main = app_.windows().create(cfg);
  ASSERT_TRUE(main.ok());
  register_deep_link_listener(app_);

  // The package path is relative to the second launch's folder.
  on_second_instance(app_, {"/opt/zelvio", "zelvio://a?id=1", "x.ZELVIO", "other", "zelvio://b"},
                     dir.string());

  auto ev = events();
  std::vector<std::pair<std::string, json>> want = {
      {"envoi:fichier-ouvert", json((dir / "x.ZELVIO").string())},
      {"deep-link://new-url", json::array({"zelvio://a?id=1"})},
      {"deep-link://new-url", json::array({"zelvio://b"})},
  };
  // Each link reaches the page once: the listener's emission, whose echo it drops.
  EXPECT_EQ(ev, want);
  EXPECT_EQ(count_lines("[DeepLink] URL dupliquée ignorée: "), 2u);
  EXPECT_EQ(held(), "zelvio://b");
  EXPECT_EQ((*main)->state()["ops"], json::array({"set_focus", "unminimize"}));
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0],
            "Single instance: received args [\"/opt/zelvio\", \"zelvio://a?id=1\", \"x.ZELVIO\", "
            "\"other\", \"zelvio://b\"]");
  EXPECT_EQ(l[1], "Single instance: envoi reçu ouvert");
  EXPECT_EQ(count_lines("Single instance: deeplink URL found: "), 2u);
  fs::remove_all(dir);
}

// No listener is registered, so the link gives a single event. A package path that names no file
// is passed over, and the absent main window does not stop the link.
TEST_F(DeepLinkTest, SecondInstanceWithoutPackageOrMainWindowOnlyAnnouncesLinks) {
  on_second_instance(app_, {"/opt/zelvio", "missing.zelvio", "zelvio://c"}, "/");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "deep-link://new-url");
}

TEST_F(DeepLinkTest, GetStartupDeeplinkTakesTheLinkOnce) {
  cmd::Registry r;
  register_deep_link_commands(r);
  ASSERT_TRUE(r.errors().empty());
  cmd::Dispatcher d(r);
  auto call = [&] {
    // A marker that differs from both expected replies, so a null answer can be told from none.
    // The reply writes here by reference and must therefore run before dispatch returns.
    json answer = "unanswered";
    host::Call c;
    c.name = "get_startup_deeplink";
    c.reply = host::Reply([&](bool ok, const ordered_json& v) {
      answer = ok ? sorted_json(v) : json("error: " + v.get<std::string>());
    });
    EXPECT_TRUE(d.dispatch(app_, std::move(c)));
    return answer;
  };
  *state_->url.lock_ignoring_poison() = "zelvio://photo?id=7";
  EXPECT_EQ(call(), "zelvio://photo?id=7");
  EXPECT_EQ(call(), nullptr);
}

}  // namespace
}  // namespace zv::shell
