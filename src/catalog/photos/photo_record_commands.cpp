// The command entries of the photo records: each takes CatalogState, reads its arguments in
// order and answers the operation's value, or its message.
#include "zelvio/catalog/photos/adjustments_params.h"
#include "zelvio/catalog/photos/photo_record_ops.h"
#include "zelvio/catalog/photos/photos_commands.h"

namespace zv::catalog {

namespace {

using cmd::answer;

// Without a targetSessionId the move creates a session, and only then does newSessionTitle matter.
// With one, that session must belong to the target patient. specialtyId goes to a new session as
// it is, but to an existing one only if it has none yet; in both cases it is also noted as the
// patient's last specialty.
Result<ordered_json> cmd_photo_move_to_patient(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_ids = c.req<std::vector<std::string>>("photoIds");
  auto target_patient_id = c.req<std::string>("targetPatientId");
  auto target_session_id = c.opt<std::string>("targetSessionId");
  auto new_session_title = c.opt<std::string>("newSessionTitle");
  auto specialty_id = c.opt<std::string>("specialtyId");
  auto r = photo_move_to_patient(*state, photo_ids, target_patient_id, target_session_id,
                                 new_session_title, specialty_id);
  // The operation answers a MoveToPatientResult, not JSON, so its error is moved across by hand
  // before the value is converted. The ordered type keeps the keys in the order to_json writes
  // them.
  if (!r) return std::move(r).take_error();
  return r->to_json();
}

Result<json> cmd_photo_list_by_session(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  return photo_list_by_session(c.app(), *state, session_id);
}

Result<json> cmd_photo_get_by_ids(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_ids = c.req<std::vector<std::string>>("photoIds");
  return photo_get_by_ids(c.app(), *state, photo_ids);
}

// The setters go through answer, which turns the outcome of the operation into the JSON result
// that the registry entry returns. The status text is handed on as received.
Result<json> cmd_photo_set_pick_status(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto status = c.req<std::string>("status");
  return answer(photo_set_pick_status(*state, photo_id, status));
}

// The rating is read as a 32-bit integer, and no range is applied at this level.
Result<json> cmd_photo_set_rating(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto rating = c.req<std::int32_t>("rating");
  return answer(photo_set_rating(*state, photo_id, rating));
}

Result<json> cmd_photo_set_color_label(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto color_label = c.req<std::string>("colorLabel");
  return answer(photo_set_color_label(*state, photo_id, color_label));
}

Result<json> cmd_photo_set_notes(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  auto notes = c.req<std::string>("notes");
  return answer(photo_set_notes(*state, photo_id, notes));
}

// The operation already answers in the entry's own result type, so it is returned without answer,
// as in the list, by-ids and duplicate entries.
Result<json> cmd_photo_get_metadata(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return photo_get_metadata(*state, photo_id);
}

Result<json> cmd_photo_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return answer(photo_delete(c.app(), *state, photo_id));
}

Result<json> cmd_photo_duplicate(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto photo_id = c.req<std::string>("photoId");
  return photo_duplicate(c.app(), *state, photo_id);
}

// The adjustments arrive as one object under "params", which is read into AdjustmentsParams as a
// whole instead of key by key.
Result<ordered_json> cmd_photo_apply_adjustments(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<AdjustmentsParams>("params");
  return photo_apply_adjustments(*state, params);
}

}  // namespace

// The handlers are local to this file, so a command can be reached only through its line here. The
// string is the name it is called by and must stay in step with the callers; the handler's own
// name is free to change. Entries may answer json or ordered_json, and all run in Mode::Sync.
void register_photo_record_commands(cmd::Registry& r) {
  using cmd::Mode;
  r.add("photo_move_to_patient", Mode::Sync, &cmd_photo_move_to_patient);
  r.add("photo_list_by_session", Mode::Sync, &cmd_photo_list_by_session);
  r.add("photo_get_by_ids", Mode::Sync, &cmd_photo_get_by_ids);
  r.add("photo_set_pick_status", Mode::Sync, &cmd_photo_set_pick_status);
  r.add("photo_set_rating", Mode::Sync, &cmd_photo_set_rating);
  r.add("photo_set_color_label", Mode::Sync, &cmd_photo_set_color_label);
  r.add("photo_set_notes", Mode::Sync, &cmd_photo_set_notes);
  r.add("photo_get_metadata", Mode::Sync, &cmd_photo_get_metadata);
  r.add("photo_delete", Mode::Sync, &cmd_photo_delete);
  r.add("photo_duplicate", Mode::Sync, &cmd_photo_duplicate);
  r.add("photo_apply_adjustments", Mode::Sync, &cmd_photo_apply_adjustments);
}

}  // namespace zv::catalog
