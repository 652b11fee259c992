// The command entries of the edit history and the proxy presets: each takes its states, reads
// its arguments in order and answers the body's value or message unchanged.
#include "zelvio/catalog/photos/edit_history.h"
#include "zelvio/catalog/photos/photos_commands.h"
#include "zelvio/catalog/photos/proxy_presets.h"

namespace zv::catalog {

namespace {

using cmd::Ctx;
using cmd::Mode;

using cmd::answer;

// Works for any row type with a to_json(). An empty list answers [], not null, and a failure
// passes on with its own message.
template <class T>
Result<json> answer_rows(Result<std::vector<T>> r) {
  if (!r) return std::move(r).take_error();
  json out = json::array();
  for (const auto& e : *r) out.push_back(e.to_json());
  return out;
}

// ---- edit history ----

Result<json> cmd_photo_clear_adjustments(Ctx& c) {
  // The body returns a Status without a value; answer() turns it into the command's result, as it
  // does for the bodies that return a sequence number.
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer(photo_clear_adjustments_body(*state, c.app(), photo_id));
}

// Takes no app handle, because this body requests no thumbnail. A caller that needs the picture
// refreshed has to go through photo_add_edit.
Result<json> cmd_photo_add_adjustment_to_history(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto path = c.req<std::string>("parameterPath");
  auto value = c.req<std::string>("parameterValue");
  return answer(photo_add_adjustment_to_history_body(*state, photo_id, path, value));
}

Result<json> cmd_photo_add_edit(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto edit_type = c.req<std::string>("editType");
  // The one optional argument here: an edit may concern no single parameter. The body receives the
  // absence as an empty optional and stores NULL for the path.
  auto path = c.opt<std::string>("parameterPath");
  auto value = c.req<std::string>("parameterValue");
  return answer(photo_add_edit_body(*state, c.app(), photo_id, edit_type, path, value));
}

Result<json> cmd_photo_get_adjustments_history(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer_rows(photo_get_adjustments_history_body(*state, photo_id));
}

// Lists only the edits in force, up to the cursor; cmd_photo_get_all_history also gives those that
// a redo can bring back.
Result<json> cmd_photo_get_edits(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer_rows(photo_get_edits_body(*state, photo_id));
}

Result<json> cmd_photo_get_all_history(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer_rows(photo_get_all_history_body(*state, photo_id));
}

// Answers the new cursor position, not the number of steps taken: -1 means every edit is now
// undone. A negative count is refused by the body, not here.
Result<json> cmd_photo_undo_adjustments(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto count = c.req<std::int64_t>("count");
  return answer(photo_undo_adjustments_body(*state, c.app(), photo_id, count));
}

// Mirrors the undo command. Asking for more steps than remain is no error; the answer is then the
// last sequence.
Result<json> cmd_photo_redo_adjustments(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto count = c.req<std::int64_t>("count");
  return answer(photo_redo_adjustments_body(*state, c.app(), photo_id, count));
}

// Answers no value, so a caller that needs the cursor afterwards has to ask for it: the deletion
// may have moved it back.
Result<json> cmd_photo_delete_edits_after(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto after = c.req<std::int64_t>("afterSequence");
  return answer(photo_delete_edits_after_body(*state, photo_id, after));
}

// The direction is handed on as plain text, with no check at this level. The result is returned as
// it is, without answer(), since it already has the command's result type.
Result<json> cmd_photo_navigate_history_with_regeneration(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto direction = c.req<std::string>("direction");
  auto count = c.req<std::int64_t>("count");
  return photo_navigate_history_with_regeneration(c.app(), *state, photo_id, direction, count);
}

// A separate entry from photo_clear_adjustments, calling a different function and registered as
// Async where the other is Sync.
Result<json> cmd_photo_clear_adjustments_history(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer(photo_clear_adjustments_history(c.app(), *state, photo_id));
}

// Returned directly, like the navigation command, because the function already answers JSON.
Result<json> cmd_photo_reset_adjustments(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return photo_reset_adjustments(c.app(), *state, photo_id);
}

// ---- proxy presets ----

Result<ordered_json> cmd_preset_list(Ctx& c) {
  // The two reading commands for presets answer ordered_json, which keeps keys in the order they
  // were inserted; going through plain json could lose that order.
  auto state = c.state<CatalogState>("state");
  return preset_list(*state);
}

Result<ordered_json> cmd_preset_get(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto preset_id = c.req<std::string>("presetId");
  return preset_get(*state, preset_id);
}

Result<json> cmd_preset_create(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // The argument is turned into PresetParams while it is read, so preset_create starts from typed
  // values instead of raw JSON.
  auto params = c.req<PresetParams>("params");
  return answer(preset_create(*state, params));
}

// Takes the same PresetParams type as creation, with the id as a separate argument, so a change to
// that type affects both commands.
Result<json> cmd_preset_update(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto preset_id = c.req<std::string>("presetId");
  auto params = c.req<PresetParams>("params");
  return answer(preset_update(*state, preset_id, params));
}

Result<json> cmd_preset_delete(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto preset_id = c.req<std::string>("presetId");
  return answer(preset_delete(*state, preset_id));
}

// Passes only the chosen preset's id; dealing with any earlier default is left to
// preset_set_default_for_raw.
Result<json> cmd_preset_set_default_for_raw(Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto preset_id = c.req<std::string>("presetId");
  return answer(preset_set_default_for_raw(*state, preset_id));
}

}  // namespace

// The handlers above are local to this file, so this table is the only way to reach them: a new
// command needs its line here as well. The strings are the names callers use, so renaming one
// breaks its callers even though the code still compiles.
void register_edit_history_commands(cmd::Registry& r) {
  r.add("photo_add_adjustment_to_history", Mode::Sync, &cmd_photo_add_adjustment_to_history);
  r.add("photo_add_edit", Mode::Sync, &cmd_photo_add_edit);
  r.add("photo_clear_adjustments", Mode::Sync, &cmd_photo_clear_adjustments);
  r.add("photo_delete_edits_after", Mode::Sync, &cmd_photo_delete_edits_after);
  r.add("photo_get_adjustments_history", Mode::Sync, &cmd_photo_get_adjustments_history);
  r.add("photo_get_all_history", Mode::Sync, &cmd_photo_get_all_history);
  r.add("photo_get_edits", Mode::Sync, &cmd_photo_get_edits);
  r.add("photo_redo_adjustments", Mode::Sync, &cmd_photo_redo_adjustments);
  r.add("photo_undo_adjustments", Mode::Sync, &cmd_photo_undo_adjustments);
  // The three Async entries call functions that take the app handle first; the undo, redo and
  // listing commands around them stay Sync.
  r.add("photo_clear_adjustments_history", Mode::Async, &cmd_photo_clear_adjustments_history);
  r.add("photo_navigate_history_with_regeneration", Mode::Async,
        &cmd_photo_navigate_history_with_regeneration);
  r.add("photo_reset_adjustments", Mode::Async, &cmd_photo_reset_adjustments);
  r.add("preset_create", Mode::Sync, &cmd_preset_create);
  r.add("preset_delete", Mode::Sync, &cmd_preset_delete);
  r.add("preset_get", Mode::Sync, &cmd_preset_get);
  r.add("preset_list", Mode::Sync, &cmd_preset_list);
  r.add("preset_set_default_for_raw", Mode::Sync, &cmd_preset_set_default_for_raw);
  r.add("preset_update", Mode::Sync, &cmd_preset_update);
}

}  // namespace zv::catalog
