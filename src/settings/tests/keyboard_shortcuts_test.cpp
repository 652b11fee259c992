/*
 * Checks the commands that list, create, update and delete keyboard shortcuts, all of which work
 * on one JSON file in the config folder. The commands take up whatever the file holds at the time,
 * so tests can write it by hand between calls and compare its text afterwards. Two rules run
 * through the tests: no two bindings may be given the same key combination through the commands,
 * and a command that fails leaves the file byte for byte as it was.
 */
#include "zelvio/settings/keyboard_shortcuts.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <regex>
#include <thread>

#include "settings_test_env.h"
#include "zelvio/core/time.h"

namespace zv::settings {
namespace {

using test_env::read_text;
using test_env::write_text;

constexpr const char* kDuplicate = "Ce raccourci clavier existe déjà";
constexpr const char* kNotFound = "Raccourci non trouvé";

// Ctrl is on by default, so combo("Z") means Ctrl+Z. The flags follow in the order ctrl, shift,
// alt, meta, while the struct takes the key last.
KeyCombination combo(std::string key, bool ctrl = true, bool shift = false, bool alt = false,
                     bool meta = false) {
  return KeyCombination{ctrl, shift, alt, meta, std::move(key)};
}

// Builds one complete binding as raw JSON text. The id goes in unescaped, which lets a test place
// an invalid byte there, and extra lands just before the closing brace, so it has to start with a
// comma.
std::string binding_text(const std::string& id, const std::string& extra = "") {
  return "{\"id\":\"" + id +
         "\",\"action\":\"undo\",\"description\":\"\",\"keys\":{\"ctrl\":true,\"shift\":false,"
         "\"alt\":false,\"meta\":false,\"key\":\"Z\"},\"createdAt\":\"2024-01-02T03:04:05+00:00\","
         "\"updatedAt\":\"2024-01-02T03:04:05+00:00\"" +
         extra + "}";
}

class KeyboardShortcutsTest : public test_env::SettingsEnv {
 protected:
  fs::path file() const { return config / "keyboard_shortcuts.json"; }

  // A failure is recorded but does not stop the test; the caller then goes on with an empty
  // binding.
  KeyboardShortcut create(const std::string& action, KeyCombination keys) {
    auto r = create_keyboard_shortcut(action, "", std::move(keys));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : KeyboardShortcut{};
  }
  // Keeps the order of the list, so it also shows whether a binding has moved.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto list = get_keyboard_shortcuts();
    EXPECT_TRUE(list) << list.error();
    if (list)
      for (const auto& s : *list) out.push_back(s.id);
    return out;
  }
};

TEST_F(KeyboardShortcutsTest, NoFileIsAnEmptyListAndTheFirstCreateWritesOneBinding) {
  auto empty = get_keyboard_shortcuts();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(fs::exists(file()));

  auto s = create_keyboard_shortcut("rotate_left", "Tourner à gauche", combo("L", true, true));
  ASSERT_TRUE(s) << s.error();
  // The form of a random UUID: version digit 4, then a variant digit from 8 to b.
  EXPECT_TRUE(
      std::regex_match(s->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         "[0-9a-f]{12}")))
      << s->id;
  // The fraction is either absent or has 3, 6 or 9 digits, and the offset is written +00:00, not
  // Z.
  EXPECT_TRUE(std::regex_match(
      s->created_at,
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << s->created_at;
  // Both times must come from a single reading of the clock.
  EXPECT_EQ(s->created_at, s->updated_at);
  auto t = parse_rfc3339(s->created_at);
  ASSERT_TRUE(t);
  EXPECT_LT(std::chrono::abs(*t - std::chrono::system_clock::now()), std::chrono::seconds(5));

  std::string expected = R"([
  {
    "id": "@ID",
    "action": "rotate_left",
    "description": "Tourner à gauche",
    "keys": {
      "ctrl": true,
      "shift": true,
      "alt": false,
      "meta": false,
      "key": "L"
    },
    "createdAt": "@T",
    "updatedAt": "@T"
  }
])";
  expected.replace(expected.find("@ID"), 3, s->id);
  // The time stands in two places, hence the loop. It ends because the inserted time contains no
  // @T.
  for (auto at = expected.find("@T"); at != std::string::npos; at = expected.find("@T"))
    expected.replace(at, 2, s->created_at);
  // Pins the layout exactly: order of keys, camelCase names, two-space indent and no newline at
  // the end.
  EXPECT_EQ(read_text(file()), expected);
  auto back = get_keyboard_shortcuts();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].to_json(), s->to_json());
}

TEST_F(KeyboardShortcutsTest, OnlyAnIdenticalCombinationIsADuplicate) {
  create("undo", combo("Z"));
  // Case counts and every flag counts.
  for (auto keys :
       {combo("z"), combo("Z", false), combo("Z", true, true), combo("Z", true, false, true),
        combo("Z", true, false, false, true), combo(" Z")}) {
    // Each accepted combination stays in the file, so the later ones are compared with the earlier
    // ones too, not just with Ctrl+Z.
    SCOPED_TRACE(keys.key);
    EXPECT_TRUE(create_keyboard_shortcut("x", "", keys));
  }
  const std::string before = read_text(file());
  auto dup = create_keyboard_shortcut("redo", "other", combo("Z"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), kDuplicate);
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(KeyboardShortcutsTest, UpdateKeepsIdCreationTimeAndPlace) {
  auto a = create("undo", combo("Z"));
  auto b = create("redo", combo("Y"));
  auto c = create("reset_edits", combo("R"));
  // Times may be written with as little as milliseconds, so the pause makes sure the update gets a
  // later one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  auto u = update_keyboard_shortcut(b.id, "flip_vertical", "Miroir", combo("V", false, true));
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->id, b.id);
  EXPECT_EQ(u->created_at, b.created_at);
  EXPECT_NE(u->updated_at, b.updated_at);
  EXPECT_GT(*parse_rfc3339(u->updated_at), *parse_rfc3339(b.updated_at));
  EXPECT_EQ(u->action, "flip_vertical");
  EXPECT_EQ(u->description, "Miroir");
  EXPECT_EQ(u->keys, combo("V", false, true));
  // The updated binding stays second instead of moving to the end.
  EXPECT_EQ(ids(), (std::vector<std::string>{a.id, b.id, c.id}));
  auto list = get_keyboard_shortcuts();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[1].to_json(), u->to_json());

  // Its own combination again is no conflict.
  EXPECT_TRUE(update_keyboard_shortcut(b.id, "x", "", combo("V", false, true)));
}

TEST_F(KeyboardShortcutsTest, UpdateAndDeleteRefusalsLeaveTheFileAsItIs) {
  auto a = create("undo", combo("Z"));
  auto b = create("redo", combo("Y"));
  const std::string before = read_text(file());
  // Turns the outcome into text, so that an unexpected success shows up in the table as
  // "succeeded".
  auto update_error = [](const std::string& id, KeyCombination keys) {
    auto r = update_keyboard_shortcut(id, "x", "", std::move(keys));
    return r ? std::string("succeeded") : r.error();
  };
  auto delete_error = [](const std::string& id) {
    auto r = delete_keyboard_shortcut(id);
    return r.ok() ? std::string("succeeded") : r.error();
  };
  struct Case {
    const char* what;
    std::string got;
    const char* expected;
  };
  // The commands run while this table is being filled, from top to bottom, so the single file
  // comparison at the end covers them all. The third case fixes the order of checks: with an
  // unknown id and Ctrl+Y already used by b, the answer is the duplicate message, so combinations
  // are compared before the id is looked up.
  const Case cases[] = {
      {"another binding's combination", update_error(b.id, combo("Z")), kDuplicate},
      {"unknown id", update_error("nope", combo("Q")), kNotFound},
      {"unknown id, combination in use", update_error("nope", combo("Y")), kDuplicate},
      {"id compared exactly", update_error(a.id + " ", combo("Q")), kNotFound},
      {"delete unknown id", delete_error("nope"), kNotFound},
      {"delete, id compared exactly", delete_error(a.id.substr(1)), kNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(read_text(file()), before);
}

TEST_F(KeyboardShortcutsTest, DeleteRemovesEveryBindingWithTheIdAndUpdateOnlyTheFirst) {
  // Written by hand to get a repeated id. All three bindings also share Ctrl+Z, which shows that
  // loading does not refuse duplicates; only a newly given combination is checked.
  write_text(file(), "[" + binding_text("same") + "," + binding_text("other") + "," +
                         binding_text("same") + "]");
  auto u = update_keyboard_shortcut("same", "redo", "", combo("Q"));
  ASSERT_TRUE(u) << u.error();
  auto list = get_keyboard_shortcuts();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].action, "redo");
  EXPECT_EQ((*list)[2].action, "undo");

  ASSERT_TRUE(delete_keyboard_shortcut("same"));
  EXPECT_EQ(ids(), std::vector<std::string>{"other"});
  ASSERT_TRUE(delete_keyboard_shortcut("other"));
  // Deleting the last binding leaves a file with an empty list, not an absent one, and that file
  // must load again.
  EXPECT_EQ(read_text(file()), "[]");
  auto empty = get_keyboard_shortcuts();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(KeyboardShortcutsTest, ADamagedFileFailsEveryCommandAndIsNeverRewritten) {
  // The error is compared as a prefix, because some cases give only the start and leave the
  // parser's own wording open. An empty file is an error, whereas an absent one is an empty list.
  // The case with the byte 0xFF, which UTF-8 never uses, fails while reading, so its message says
  // "lecture" and not "parsing".
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Erreur parsing raccourcis: "},
      {"{}", "Erreur parsing raccourcis: invalid type: map, expected a sequence"},
      {"[" + binding_text("a") + "] x", "Erreur parsing raccourcis: "},
      {"[{\"id\":\"a\",\"action\":\"undo\",\"keys\":{\"ctrl\":true,\"shift\":false,\"alt\":false,"
       "\"meta\":false,\"key\":\"Z\"},\"createdAt\":\"t\",\"updatedAt\":\"t\"}]",
       "Erreur parsing raccourcis: missing field `description`"},
      {"[" + binding_text("a", ",\"id\":\"b\"") + "]",
       "Erreur parsing raccourcis: duplicate field `id`"},
      {"[{\"id\":\"a\",\"action\":\"undo\",\"description\":\"\",\"keys\":{\"ctrl\":1,\"shift\":"
       "false,"
       "\"alt\":false,\"meta\":false,\"key\":\"Z\"},\"createdAt\":\"t\",\"updatedAt\":\"t\"}]",
       "Erreur parsing raccourcis: invalid type: integer `1`, expected a boolean"},
      {"[" + binding_text("\xff") + "]",
       "Erreur lecture raccourcis: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(file(), c.text);
    auto g = get_keyboard_shortcuts();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().rfind(c.error, 0), 0u) << g.error();
    auto cr = create_keyboard_shortcut("undo", "", combo("Q"));
    auto up = update_keyboard_shortcut("a", "undo", "", combo("Q"));
    auto del = delete_keyboard_shortcut("a");
    // Each command loads the file before it looks at ids or combinations, so all give the same
    // message as the plain listing.
    for (const std::string* e : {&cr.error(), &up.error(), &del.error()}) {
      EXPECT_EQ(*e, g.error());
    }
    // Writing after a failed load would replace the user's bindings with a list that lacks them.
    EXPECT_EQ(read_text(file()), c.text);
  }
}

TEST_F(KeyboardShortcutsTest, HandEditedFilesAreTakenAsTheyAre) {
  // "[]" is the empty list; an unknown key is kept out of the next write.
  write_text(file(), " [ ] \n");
  auto empty = get_keyboard_shortcuts();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  write_text(file(), "[" + binding_text("a", ",\"legacy\":1") + "]");
  // Ctrl+Y is free beside the file's Ctrl+Z, so the command goes through and writes the whole list
  // anew. The old binding has to survive that without its unknown key.
  auto s = create_keyboard_shortcut("redo", "", combo("Y"));
  ASSERT_TRUE(s) << s.error();
  const std::string text = read_text(file());
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  EXPECT_NE(text.find("\"id\": \"a\""), std::string::npos);
}

TEST_F(KeyboardShortcutsTest, AFailedWriteAnswersTheWritersMessage) {
  auto a = create("undo", combo("Z"));
  const std::string before = read_text(file());
  // Starting values only, so that the results can be filled in under the limit and checked after
  // it is lifted. A failed ASSERT inside the block would leave the test with the limit still in
  // place.
  Result<KeyboardShortcut> cr = fail(""), up = fail("");
  Status del;
  {
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Ignoring the signal turns an oversized write into an error; its default action would end the
    // test process.
    auto handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &none);  // every file write fails, even for root
    cr = create_keyboard_shortcut("redo", "", combo("Y"));
    // Valid id and free combination, so only the write can fail. Ctrl+Y is still free because the
    // failed create kept nothing, not even in memory; otherwise the duplicate message would come
    // back here.
    up = update_keyboard_shortcut(a.id, "redo", "", combo("Y"));
    del = delete_keyboard_shortcut(a.id);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, handler);
  }
  const std::string expected = "Erreur écriture raccourcis: File too large (os error 27)";
  ASSERT_FALSE(cr);
  EXPECT_EQ(cr.error(), expected);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), expected);
  ASSERT_FALSE(del.ok());
  EXPECT_EQ(del.error(), expected);
  // The old content has to outlive the attempt: a writer that first emptied the file would leave
  // nothing, as no byte could be written under the limit.
  EXPECT_EQ(read_text(file()), before);
  EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
}  // namespace zv::settings
