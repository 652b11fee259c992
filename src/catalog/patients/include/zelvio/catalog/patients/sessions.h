// Sessions: one sitting of photographs of one patient, a row of table sessions with its folder
// media/patients/<patientId>/sessions/<sessionId>/{raw,proxy,thumbs}. Every operation takes
// CatalogState, holds its lock from its first statement to its answer (folder work and the
// start of the file manager included) and answers "poisoned lock: another task failed inside"
// or "Catalogue non ouvert" before anything else; otherwise a value or a French message. No
// operation opens an SQL transaction: a failure part-way leaves the earlier statements' effects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

// ---- argument records ----
// Read from an object (keys exact, unknown keys skipped, null counts as absent for an optional
// field) or from an array giving the fields by position.

struct CreateSessionParams {
  std::string patient_id;
  std::optional<std::string> title;
  std::optional<std::string> notes;
  std::optional<std::string> treatment_type;
  std::optional<std::string> treatment_phase;
  std::optional<std::string> specialty_id;
  std::optional<std::string> scenario_id;
  std::optional<std::vector<std::string>> class_ids;

  // The array form needs the first six elements; the last two may be left out.
  static Result<CreateSessionParams> from_json(const json& j);
};

struct SetSessionSpecialtyParams {
  std::string session_id;
  std::optional<std::string> specialty_id;  // none clears the session's speciality

  static Result<SetSessionSpecialtyParams> from_json(const json& j);
};

// ---- helpers ----

// "planche" for the titles "Planches patient" and "Planches exportées" (byte for byte),
// "session" for any other title and for none.
const char* session_kind_of_title(const std::optional<std::string>& title);
// "Session " and the local date as dd/mm/yyyy.
std::string default_session_title();

// ---- operations (the bodies of the commands of the same names) ----

// The new session's id (a UUID). Refuses a patient id that is not one plain path component
// before writing anything; the class list is stored through encode_class_ids; a speciality
// also becomes the patient's last one. The row stays when its folders cannot be made
// ("Erreur création dossiers: ...").
Result<std::string> session_create(CatalogState& state, const CreateSessionParams& p);
// PatientSessionEntry objects of the patient's sessions not in the trash, newest captured_at
// first; the first failure answers its text alone.
Result<json> session_list_by_patient(CatalogState& state, const std::string& patient_id);
// Moves the session and its photos not yet in the trash to the trash, then announces deletions.
Status session_delete(const host::App& app, CatalogState& state, const std::string& session_id);
// Shows the session's folder in the file manager without waiting for it.
Status session_reveal_folder(CatalogState& state, const std::string& session_id);
Status session_complete(CatalogState& state, const std::string& session_id);
// Stores the title as given and answers the SessionRecord read back.
Result<json> session_update_title(CatalogState& state, const std::string& session_id,
                                  const std::string& title);
// Leaves sync_status as it is.
Status session_toggle_favorite(CatalogState& state, const std::string& session_id,
                               bool is_favorite);
// Neither id is checked; failures to record the patient's last speciality are ignored.
Status session_set_specialty(CatalogState& state, const SetSessionSpecialtyParams& p);

}  // namespace zv::catalog
