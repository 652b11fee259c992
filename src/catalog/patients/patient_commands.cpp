// The command entries of the patient commands and of the home search: each reads its
// arguments, takes CatalogState and answers the body's value or message.
#include "zelvio/catalog/patients/home_search.h"
#include "zelvio/catalog/patients/name_matching.h"
#include "zelvio/catalog/patients/patients.h"
#include "zelvio/catalog/patients/patients_commands.h"

namespace zv::catalog {

namespace {

using cmd::answer;

// Arguments are read before the body runs, and the body takes the catalogue lock, so the lock is
// not held while they are decoded. The body gives a plain id, which answer() turns into the
// handler's JSON result; bodies that already give Result<json> are returned directly.
Result<json> cmd_patient_create(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<CreatePatientParams>("params");
  return answer(patient_create(*state, params));
}

// The id is a required member of this record, whereas patient_create can do without one.
Result<json> cmd_patient_ensure_exists(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<EnsurePatientParams>("params");
  return answer(patient_ensure_exists(*state, params));
}

// A null member reads as absent in this record, so the body cannot tell an explicit null from a
// key left out.
Result<json> cmd_patient_update(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto params = c.req<UpdatePatientParams>("params");
  return answer(patient_update(*state, params));
}

// The argument key is "id" here, where the other commands that name one patient directly use
// "patientId".
Result<json> cmd_patient_get(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto id = c.req<std::string>("id");
  return patient_get(*state, id);
}

// Absent values are passed on as none, since the defaults belong to patient_list. The numbers are
// signed and not range-checked here.
Result<json> cmd_patient_list(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto search = c.opt<std::string>("search");
  auto limit = c.opt<std::int32_t>("limit");
  auto offset = c.opt<std::int32_t>("offset");
  return patient_list(*state, search, limit, offset);
}

// The body needs the application handle as well as the state, because it passes it to the deletion
// announcer.
Result<json> cmd_patient_delete(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  return answer(patient_delete(c.app(), *state, patient_id));
}

Result<json> cmd_patient_count_pending(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return answer(patient_count_pending(*state));
}

Result<json> cmd_patient_increment_open(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  return answer(patient_increment_open(*state, patient_id));
}

// Returns ordered_json, unlike the other handlers: plain json would sort the object keys and lose
// the field order set by PatientCandidate::to_json. Leaving out "candidates" selects exact mode.
Result<ordered_json> cmd_patient_search_by_name(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto nom = c.req<std::string>("nom");
  auto prenom = c.req<std::string>("prenom");
  auto date_naissance = c.opt<std::string>("dateNaissance");
  auto candidates = c.opt<bool>("candidates");
  return patient_search_by_name(*state, nom, prenom, date_naissance, candidates.value_or(false));
}

// Both keys must be present, but either may be blank, in which case the answer is null.
Result<json> cmd_patient_find_by_external(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto external_id = c.req<std::string>("externalId");
  auto external_system = c.req<std::string>("externalSystem");
  return patient_find_by_external(*state, external_id, external_system);
}

// Both parts are optional because leaving one out is how a link is removed: an externalId of "42"
// sent without externalSystem unlinks the patient.
Result<json> cmd_patient_set_external_link(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  auto external_id = c.opt<std::string>("externalId");
  auto external_system = c.opt<std::string>("externalSystem");
  return answer(patient_set_external_link(*state, patient_id, external_id, external_system));
}

Result<json> cmd_patient_home_signatures(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  return patient_home_signatures(*state);
}

// The picture arrives as a whole in the arguments, so all its bytes are in memory before the body
// checks them. A picture saved without sourcePhotoId can get its source later through
// patient_profile_source_backfill.
Result<json> cmd_patient_save_profile_picture(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  auto image = c.req<std::vector<std::uint8_t>>("imageData");
  auto extension = c.req<std::string>("extension");
  auto source_photo_id = c.opt<std::string>("sourcePhotoId");
  return answer(
      patient_save_profile_picture(*state, patient_id, image, extension, source_photo_id));
}

Result<json> cmd_patient_remove_profile_picture(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto patient_id = c.req<std::string>("patientId");
  return answer(patient_remove_profile_picture(*state, patient_id));
}

Result<json> cmd_patient_profile_source_backfill(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  auto hints = c.req<std::vector<ProfileSourceHint>>("hints");
  return answer(patient_profile_source_backfill(*state, hints));
}

// Each search field is its own argument here, not a member of one "params" record. Absent ones
// stay none so that home_search applies its own defaults, and it is also home_search that refuses
// an unknown kind.
Result<json> cmd_home_search(cmd::Ctx& c) {
  auto state = c.state<CatalogState>("state");
  HomeSearchQuery q;
  q.query = c.req<std::string>("query");
  q.specialty_id = c.opt<std::string>("specialtyId");
  q.kind = c.opt<std::string>("kind");
  q.offset = c.opt<std::uint64_t>("offset");
  q.limit = c.opt<std::uint64_t>("limit");
  return home_search(*state, q);
}

}  // namespace

// The handlers above have internal linkage, so this table is the only way to reach them: a new one
// does nothing until it is added here. The strings are the names callers use, so changing one
// breaks its callers even though the code still compiles.
void register_patient_commands(cmd::Registry& r) {
  r.add("patient_create", cmd::Mode::Sync, &cmd_patient_create);
  r.add("patient_ensure_exists", cmd::Mode::Sync, &cmd_patient_ensure_exists);
  r.add("patient_update", cmd::Mode::Sync, &cmd_patient_update);
  r.add("patient_get", cmd::Mode::Sync, &cmd_patient_get);
  r.add("patient_list", cmd::Mode::Sync, &cmd_patient_list);
  r.add("patient_delete", cmd::Mode::Sync, &cmd_patient_delete);
  r.add("patient_count_pending", cmd::Mode::Sync, &cmd_patient_count_pending);
  r.add("patient_increment_open", cmd::Mode::Sync, &cmd_patient_increment_open);
  r.add("patient_search_by_name", cmd::Mode::Sync, &cmd_patient_search_by_name);
  r.add("patient_find_by_external", cmd::Mode::Sync, &cmd_patient_find_by_external);
  r.add("patient_set_external_link", cmd::Mode::Sync, &cmd_patient_set_external_link);
  r.add("patient_home_signatures", cmd::Mode::Sync, &cmd_patient_home_signatures);
  r.add("patient_save_profile_picture", cmd::Mode::Sync, &cmd_patient_save_profile_picture);
  r.add("patient_remove_profile_picture", cmd::Mode::Sync, &cmd_patient_remove_profile_picture);
  r.add("patient_profile_source_backfill", cmd::Mode::Sync, &cmd_patient_profile_source_backfill);
  r.add("home_search", cmd::Mode::Sync, &cmd_home_search);
}

}  // namespace zv::catalog
