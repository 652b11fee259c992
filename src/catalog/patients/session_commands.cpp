// The command entries of sessions, specialities, classes, clinical cases and evolution data:
// each reads its arguments, takes CatalogState and answers the body's value or message.
#include "zelvio/catalog/patients/classes.h"
#include "zelvio/catalog/patients/clinical_cases.h"
#include "zelvio/catalog/patients/disciplines.h"
#include "zelvio/catalog/patients/evolution.h"
#include "zelvio/catalog/patients/patients_commands.h"
#include "zelvio/catalog/patients/sessions.h"

namespace zv::catalog {

namespace {

using cmd::answer;

// ---- sessions ----

Result<json> cmd_session_create(cmd::Ctx& c) {
  // CreateSessionParams holds the whole form; of its fields patientId is the one the body cannot
  // do without, since it names the parent folder of the new session.
  auto state = c.state<CatalogState>("state");
  auto params = c.req<CreateSessionParams>("params");
  // session_create gives a Result<std::string> with the new id, so answer is needed to bring it to
  // the Result<json> this entry returns.
  return answer(session_create(*state, params));
}

Result<json> cmd_session_list_by_patient(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  // The body already returns a Result<json>, so its list or its error goes back as it is, without
  // answer.
  return session_list_by_patient(*state, patient_id);
}

Result<json> cmd_session_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  // This is the one entry here that also hands over the app, because session_delete announces the
  // deletion through it once the row is in the trash.
  return answer(session_delete(c.app(), *state, session_id));
}

// The folder is opened by the host during the call; the page gets no path back on success, only a
// message when the session or its folder cannot be found or opened.
Result<json> cmd_session_reveal_folder(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  return answer(session_reveal_folder(*state, session_id));
}

Result<json> cmd_session_complete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  // session_complete gives a bare Status, so a good reply carries no session data and a caller
  // that shows the session must read it again.
  return answer(session_complete(*state, session_id));
}

Result<json> cmd_session_update_title(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  auto title = c.req<std::string>("title");
  // Unlike the other session changes, this one reads the row back after the update, so the reply
  // is the stored session with its new updated_at and needs no answer.
  return session_update_title(*state, session_id, title);
}

Result<json> cmd_session_toggle_favorite(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  // isFavorite is the wanted state and not a request to flip it: sending true twice leaves the
  // session a favourite both times.
  auto is_favorite = c.req<bool>("isFavorite");
  return answer(session_toggle_favorite(*state, session_id, is_favorite));
}

Result<json> cmd_session_set_specialty(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // A record without specialtyId is valid and clears the speciality of the session.
  auto params = c.req<SetSessionSpecialtyParams>("params");
  return answer(session_set_specialty(*state, params));
}

Result<json> cmd_session_get_classes(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  return answer(session_get_classes(*state, session_id));
}

Result<json> cmd_session_set_classes(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto session_id = c.req<std::string>("sessionId");
  // The list is a plain vector here, so an empty one is the way to pass no classes; session_create
  // instead takes classIds as an optional member of its params.
  auto class_ids = c.req<std::vector<std::string>>("classIds");
  return answer(session_set_classes(*state, session_id, class_ids));
}

// ---- specialities ----

Result<json> cmd_specialty_list(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return specialty_list(*state);
}

Result<json> cmd_specialty_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // label and color are demanded by this record, while sortOrder and onArchived may be left out.
  auto params = c.req<CreateSpecialityParams>("params");
  return specialty_create(*state, params);
}

Result<json> cmd_specialty_rename(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<RenameSpecialityParams>("params");
  // The record carries both the id to look up and the new label, so this entry reads one argument
  // where cmd_class_rename reads two.
  return answer(specialty_rename(*state, params));
}

Result<json> cmd_specialty_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  return specialty_delete(*state, id);
}

// This entry returns a cmd::TextAnswer where its neighbours return json, so its signature must
// change together with that of list_sessions_by_specialty.
Result<cmd::TextAnswer> cmd_list_sessions_by_specialty(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // Read with opt, so a call without specialtyId still reaches the body, which receives an
  // optional and decides what that means.
  auto specialty_id = c.opt<std::string>("specialtyId");
  return list_sessions_by_specialty(*state, specialty_id);
}

// ---- classes ----

Result<json> cmd_classes_get_enabled(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return answer(classes_get_enabled(*state));
}

Result<json> cmd_classes_set_enabled(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // Like isFavorite, this is the state to set and not a toggle, so repeating a call asks for the
  // same state.
  auto enabled = c.req<bool>("enabled");
  return answer(classes_set_enabled(*state, enabled));
}

Result<json> cmd_class_list(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return class_list(*state);
}

Result<json> cmd_class_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // The label is a direct argument of the call, not a member of a params object as it is for a
  // speciality.
  auto label = c.req<std::string>("label");
  return class_create(*state, label);
}

Result<json> cmd_class_rename(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  // Both values are strings, so the compiler would not notice a swap: the id must stay ahead of
  // the label in the call below.
  auto label = c.req<std::string>("label");
  return answer(class_rename(*state, id, label));
}

Result<json> cmd_class_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  return class_delete(*state, id);
}

// ---- clinical cases ----

Result<json> cmd_clinical_case_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // title, specialtyId and photoIds are all required to create a case.
  auto params = c.req<CreateClinicalCaseParams>("params");
  return answer(clinical_case_create(*state, params));
}

Result<json> cmd_clinical_case_list(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // The speciality is optional for listing, though each new case must name one.
  auto specialty_id = c.opt<std::string>("specialtyId");
  return clinical_case_list(*state, specialty_id);
}

Result<json> cmd_clinical_case_get(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto case_id = c.req<std::string>("caseId");
  return clinical_case_get(*state, case_id);
}

Result<json> cmd_clinical_case_update(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  // Only caseId is required in this record; the other fields may be left out, so the body must
  // tell a field that was not sent from one that was.
  auto params = c.req<UpdateClinicalCaseParams>("params");
  return clinical_case_update(*state, params);
}

Result<json> cmd_clinical_case_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto case_id = c.req<std::string>("caseId");
  // Deleting a case goes through answer, whereas deleting a speciality or a class returns the json
  // of its body directly.
  return answer(clinical_case_delete(*state, case_id));
}

// ---- evolution ----

Result<json> cmd_evolution_get_patient_data(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  return evolution_get_patient_data(*state, patient_id);
}

}  // namespace

// Binds the public command names to the entries above. A name is the contract with the caller, so
// renaming a function is free but changing its string breaks the calls that use it. Each string is
// the function's name without its cmd_ prefix, and a new entry stays unreachable by name until it
// is added here.
void register_session_commands(cmd::Registry& r) {
  using cmd::Mode;
  r.add("session_create", Mode::Sync, &cmd_session_create);
  r.add("session_list_by_patient", Mode::Sync, &cmd_session_list_by_patient);
  r.add("session_delete", Mode::Sync, &cmd_session_delete);
  r.add("session_reveal_folder", Mode::Sync, &cmd_session_reveal_folder);
  r.add("session_complete", Mode::Sync, &cmd_session_complete);
  r.add("session_update_title", Mode::Sync, &cmd_session_update_title);
  r.add("session_toggle_favorite", Mode::Sync, &cmd_session_toggle_favorite);
  r.add("session_set_specialty", Mode::Sync, &cmd_session_set_specialty);
  r.add("session_get_classes", Mode::Sync, &cmd_session_get_classes);
  r.add("session_set_classes", Mode::Sync, &cmd_session_set_classes);
  r.add("specialty_list", Mode::Sync, &cmd_specialty_list);
  r.add("specialty_create", Mode::Sync, &cmd_specialty_create);
  r.add("specialty_rename", Mode::Sync, &cmd_specialty_rename);
  r.add("specialty_delete", Mode::Sync, &cmd_specialty_delete);
  // The handler has the TextAnswer signature, so add has to accept it beside the json ones.
  r.add("list_sessions_by_specialty", Mode::Sync, &cmd_list_sessions_by_specialty);
  r.add("classes_get_enabled", Mode::Sync, &cmd_classes_get_enabled);
  r.add("classes_set_enabled", Mode::Sync, &cmd_classes_set_enabled);
  r.add("class_list", Mode::Sync, &cmd_class_list);
  r.add("class_create", Mode::Sync, &cmd_class_create);
  r.add("class_rename", Mode::Sync, &cmd_class_rename);
  r.add("class_delete", Mode::Sync, &cmd_class_delete);
  r.add("clinical_case_create", Mode::Sync, &cmd_clinical_case_create);
  r.add("clinical_case_list", Mode::Sync, &cmd_clinical_case_list);
  r.add("clinical_case_get", Mode::Sync, &cmd_clinical_case_get);
  r.add("clinical_case_update", Mode::Sync, &cmd_clinical_case_update);
  r.add("clinical_case_delete", Mode::Sync, &cmd_clinical_case_delete);
  r.add("evolution_get_patient_data", Mode::Sync, &cmd_evolution_get_patient_data);
}

}  // namespace zv::catalog
