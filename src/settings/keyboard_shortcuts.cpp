/*
 * Keeps the keyboard shortcuts as one JSON array in the configuration folder and offers commands
 * to list, create, change and delete them. The cmd_ functions unpack the arguments and shape the
 * answer, while the public functions hold the rules. Nothing is cached: a change loads the whole
 * list through get_keyboard_shortcuts, edits it in memory and replaces the file with write_list. A
 * failed check returns before the write, so the stored list stays as it was.
 */
#include "zelvio/settings/keyboard_shortcuts.h"

#include <algorithm>

#include "settings_file.h"
#include "zelvio/core/time.h"
#include "zelvio/core/uuid.h"
#include "zelvio/settings/commands.h"
#include "zelvio/settings/config_path.h"

namespace zv::settings {
namespace {

constexpr const char* kFileName = "keyboard_shortcuts.json";
constexpr const char* kDuplicate = "Ce raccourci clavier existe déjà";
constexpr const char* kNotFound = "Raccourci non trouvé";

using List = std::vector<KeyboardShortcut>;

// Replaces the whole file with `list`. An empty list is stored as [], which reads back the same as
// a missing file. A failure of config_dir passes through with its own text; only a failed write
// gets the prefix.
Status write_list(const List& list) {
  ZV_TRY(auto dir, config_dir());
  ordered_json arr = ordered_json::array();
  for (const auto& s : list) arr.push_back(s.to_json());
  auto st = write_settings_text(dir / kFileName, settings_text(arr));
  if (!st) return fail("Erreur écriture raccourcis: " + st.error());
  return {};
}

// True when a shortcut other than `except_id` already uses `keys`. Creation passes null, so every
// entry counts; an update passes its own id, so saving a shortcut with unchanged keys does not
// clash with itself.
bool taken_by_other(const List& list, const KeyCombination& keys, const std::string* except_id) {
  return std::any_of(list.begin(), list.end(), [&](const KeyboardShortcut& s) {
    return (!except_id || s.id != *except_id) && s.keys == keys;
  });
}

ordered_json answer_list(const List& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& s : list) arr.push_back(to_answer(s.to_json()));
  return arr;
}

Result<ordered_json> cmd_get_keyboard_shortcuts(cmd::Ctx&) {
  ZV_TRY(List list, get_keyboard_shortcuts());
  return answer_list(list);
}

Result<ordered_json> cmd_create_keyboard_shortcut(cmd::Ctx& c) {
  auto action = c.req<std::string>("action");
  auto description = c.req<std::string>("description");
  auto keys = c.req<KeyCombination>("keys");
  ZV_TRY(KeyboardShortcut s,
         create_keyboard_shortcut(std::move(action), std::move(description), std::move(keys)));
  return to_answer(s.to_json());
}

Result<ordered_json> cmd_update_keyboard_shortcut(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  auto action = c.req<std::string>("action");
  auto description = c.req<std::string>("description");
  auto keys = c.req<KeyCombination>("keys");
  ZV_TRY(KeyboardShortcut s,
         update_keyboard_shortcut(id, std::move(action), std::move(description), std::move(keys)));
  return to_answer(s.to_json());
}

Result<ordered_json> cmd_delete_keyboard_shortcut(cmd::Ctx& c) {
  auto id = c.req<std::string>("id");
  ZV_TRY_VOID(delete_keyboard_shortcut(id));
  // Status carries no value, so success is answered as null.
  return json(nullptr);
}

}  // namespace

Result<KeyCombination> KeyCombination::from_json(const json& j) {
  KeyCombination k;
  FieldReader r(j, "struct KeyCombination");
  r.req("ctrl", k.ctrl)
      .req("shift", k.shift)
      .req("alt", k.alt)
      .req("meta", k.meta)
      .req("key", k.key);
  return r.finish(std::move(k));
}

ordered_json KeyCombination::to_json() const {
  ordered_json j = ordered_json::object();
  j["ctrl"] = ctrl;
  j["shift"] = shift;
  j["alt"] = alt;
  j["meta"] = meta;
  j["key"] = key;
  return j;
}

Result<KeyboardShortcut> KeyboardShortcut::from_json(const json& j) {
  KeyboardShortcut s;
  FieldReader r(j, "struct KeyboardShortcut");
  r.req("id", s.id)
      .req("action", s.action)
      .req("description", s.description)
      .req("keys", s.keys)
      .req("createdAt", s.created_at)
      .req("updatedAt", s.updated_at);
  return r.finish(std::move(s));
}

ordered_json KeyboardShortcut::to_json() const {
  ordered_json j = ordered_json::object();
  j["id"] = id;
  j["action"] = action;
  j["description"] = description;
  j["keys"] = keys.to_json();
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  return j;
}

Result<List> get_keyboard_shortcuts() {
  ZV_TRY(auto dir, config_dir());
  const auto path = dir / kFileName;
  if (!settings_file_exists(path)) return List{};
  // The parser returns a Result of its own, so load_settings answers a Result inside a Result: the
  // outer one fails when the file cannot be read, the inner one when its text is no valid list.
  // They are unpacked in turn so that each gets its own message.
  auto loaded = load_settings<List>(path, [](std::string_view text) -> Result<List> {
    ZV_TRY(json parsed, parse_json_strict(text));
    return read_value<List>(parsed);
  });
  if (!loaded) return fail("Erreur lecture raccourcis: " + loaded.error());
  Result<List> list = std::move(loaded).value();
  if (!list) return fail("Erreur parsing raccourcis: " + list.error());
  return list;
}

Result<KeyboardShortcut> create_keyboard_shortcut(std::string action, std::string description,
                                                  KeyCombination keys) {
  ZV_TRY(List list, get_keyboard_shortcuts());
  if (taken_by_other(list, keys, nullptr)) return fail(kDuplicate);
  // One clock reading serves both stamps, so a new shortcut has createdAt equal to updatedAt.
  const std::string now = now_rfc3339();
  KeyboardShortcut s{uuid_v4(), std::move(action), std::move(description), std::move(keys), now,
                     now};
  // Stored as a copy, since `s` is still needed for the answer.
  list.push_back(s);
  ZV_TRY_VOID(write_list(list));
  return s;
}

Result<KeyboardShortcut> update_keyboard_shortcut(const std::string& id, std::string action,
                                                  std::string description, KeyCombination keys) {
  ZV_TRY(List list, get_keyboard_shortcuts());
  // Checked before the id is looked up: an unknown id with a combination already in use is
  // answered with kDuplicate, not kNotFound.
  if (taken_by_other(list, keys, &id)) return fail(kDuplicate);
  auto it =
      std::find_if(list.begin(), list.end(), [&](const KeyboardShortcut& s) { return s.id == id; });
  if (it == list.end()) return fail(kNotFound);
  // Only these fields change; id, created_at and the position in the list are kept.
  it->action = std::move(action);
  it->description = std::move(description);
  it->keys = std::move(keys);
  it->updated_at = now_rfc3339();
  KeyboardShortcut updated = *it;
  ZV_TRY_VOID(write_list(list));
  return updated;
}

Status delete_keyboard_shortcut(const std::string& id) {
  ZV_TRY(List list, get_keyboard_shortcuts());
  const auto before = list.size();
  std::erase_if(list, [&](const KeyboardShortcut& s) { return s.id == id; });
  // The size tells whether the id was there: 5 entries before and 5 after means nothing matched,
  // and the file is not rewritten.
  if (list.size() == before) return fail(kNotFound);
  return write_list(list);
}

void register_keyboard_shortcuts_commands(cmd::Registry& r) {
  r.add("get_keyboard_shortcuts", cmd::Mode::Sync, &cmd_get_keyboard_shortcuts);
  r.add("create_keyboard_shortcut", cmd::Mode::Sync, &cmd_create_keyboard_shortcut);
  r.add("update_keyboard_shortcut", cmd::Mode::Sync, &cmd_update_keyboard_shortcut);
  r.add("delete_keyboard_shortcut", cmd::Mode::Sync, &cmd_delete_keyboard_shortcut);
}

}  // namespace zv::settings
