// Patients: their argument records, their JSON forms, and the operations behind the patient
// commands. Every operation takes CatalogState, holds its lock from its first statement to its
// answer and answers "poisoned lock: another task failed inside" or "Catalogue non ouvert"
// before anything else; otherwise a value or a French message. No operation opens an SQL
// transaction: a failure part-way leaves the earlier statements' effects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// Log target of the patient and session commands.
inline constexpr const char* kPatientsLog = "zelvio_lib::catalog::commands";

// ---- argument records ----
// Read from an object (keys exact, unknown keys skipped, null counts as absent for an optional
// field, the first bad member in key order reported before a missing key) or from an array
// giving every field by position. Messages: "missing field `nom`", "invalid type: null,
// expected a string", "invalid length 9, expected struct CreatePatientParams with 10
// elements", "invalid length 11, expected fewer elements in array".

struct CreatePatientParams {
  std::optional<std::string> id;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> notes;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<bool> is_demo;

  static Result<CreatePatientParams> from_json(const json& j);
};

struct EnsurePatientParams {
  std::string id;
  std::string nom;
  std::string prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;
  std::optional<bool> is_demo;

  static Result<EnsurePatientParams> from_json(const json& j);
};

struct UpdatePatientParams {
  std::string id;
  std::optional<std::string> nom;
  std::optional<std::string> prenom;
  std::optional<std::string> date_naissance;
  std::optional<std::string> email;
  std::optional<std::string> telephone;
  std::optional<std::string> notes;
  std::optional<std::string> external_id;
  std::optional<std::string> external_system;

  static Result<UpdatePatientParams> from_json(const json& j);
};

struct ProfileSourceHint {
  std::string patient_id;
  std::string original_path;

  static Result<ProfileSourceHint> from_json(const json& j);
};

// ---- identifiers and folders ----

// Patient ids that arrive from the page or from practice software must name one folder
// (is_plain_component of the catalogue store).
// "Identifiant de patient invalide : ..." unless the id is one plain path component.
Status check_patient_id(std::string_view id);
// A link's system as it is stored and looked up: trimmed of white space, lower-cased.
std::string normalize_external_system(std::string_view system);

// media/patients/<patientId>/profil (the id is not checked here).
fs::path patient_profile_dir(const fs::path& media_path, const std::string& patient_id);

// ---- JSON forms of a patient row ----

// PatientRecord from the sixteen columns id, nom, prenom, date_naissance, email, telephone,
// notes, external_id, external_system, sync_status, created_at, updated_at, profil_picture,
// COALESCE(open_count, 0), last_specialty_id, last_opened_at. `profilPicturePath` and
// `profilVersion` (the file's modification time in whole seconds) come from the media folder;
// a missing file gives a null version. A NULL in a required column is the row's error.
Result<json> read_patient_record(const sql::Row& r, const fs::path& media_path);
// PatientListEntry from the fourteen columns of the list (PatientRecord's without notes and
// last_opened_at).
Result<json> read_patient_list_row(const sql::Row& r, const fs::path& media_path);

// ---- operations (the bodies of the commands of the same names) ----

// The new patient's id: the given one, or a new UUID. Refuses an id that is not one plain path
// component; the system is stored normalised ("manual" when none is left).
Result<std::string> patient_create(CatalogState& state, const CreatePatientParams& p);
// Creates the patient under its id unless a row (trashed or not) has it; answers the id.
Result<std::string> patient_ensure_exists(CatalogState& state, const EnsurePatientParams& p);
Status patient_update(CatalogState& state, const UpdatePatientParams& p);
// The PatientRecord, trashed or not; "Patient non trouvé: ..." otherwise.
Result<json> patient_get(CatalogState& state, const std::string& id);
// PatientListEntry objects not in the trash, by nom then prenom, filtered by a LIKE of the
// search text on nom or prenom; limit 100 and offset 0 by default (SQLite's LIMIT/OFFSET).
Result<json> patient_list(CatalogState& state, const std::optional<std::string>& search,
                          std::optional<std::int32_t> limit, std::optional<std::int32_t> offset);
// Moves the patient, its sessions and their photos to the trash, then announces deletions.
Status patient_delete(const host::App& app, CatalogState& state, const std::string& patient_id);
Result<std::int64_t> patient_count_pending(CatalogState& state);
// The new open count; 0 when the patient cannot be read back.
Result<std::int32_t> patient_increment_open(CatalogState& state, const std::string& patient_id);

// The PatientExternalEntry of the most recently updated patient not in the trash holding the
// link, or null (also for a blank id or system).
Result<json> patient_find_by_external(CatalogState& state, const std::string& external_id,
                                      const std::string& external_system);
// Links the patient when both parts are non-empty once trimmed, else removes the link.
Status patient_set_external_link(CatalogState& state, const std::string& patient_id,
                                 const std::optional<std::string>& external_id,
                                 const std::optional<std::string>& external_system);
// Patient id → signature text, for every patient not in the trash.
Result<json> patient_home_signatures(CatalogState& state);

// The file name written ("profile.png"). Refuses an id that is not one plain path component,
// an extension other than jpg, jpeg, png or webp, bytes that are not such an image, and an
// unknown patient ("Patient introuvable"), each before anything is written.
Result<std::string> patient_save_profile_picture(CatalogState& state, const std::string& patient_id,
                                                 const std::vector<std::uint8_t>& image,
                                                 const std::string& extension,
                                                 const std::optional<std::string>& source_photo_id);
// Clears the picture columns (the file stays).
Status patient_remove_profile_picture(CatalogState& state, const std::string& patient_id);
// Sets the source photo of pictures saved without one; answers the number of patients set.
Result<std::int64_t> patient_profile_source_backfill(CatalogState& state,
                                                     const std::vector<ProfileSourceHint>& hints);

// The receiver sync's check of one patient's avatar: the picture file (root/media/patients/
// <id>/profil/<file name, "profile.jpg" when none>) when it cannot be read or its BLAKE3 digest
// differs from the recorded one, so that it is sent again; nothing when they agree. An id or
// file name that is not one plain path component names no file of the catalogue: nothing.
std::optional<fs::path> avatar_to_resend(const fs::path& root_path, const std::string& patient_id,
                                         const std::string& recorded_digest,
                                         const std::optional<std::string>& file_name);

// ---- deletion announcements ----
// Trashing patients and sessions tells the practice software through the announcer the
// integration installs at start-up; with none installed nothing is announced. The announcer
// must return at once (it starts its own background work) and is called under the catalogue
// lock, so it must not take it.
using DeletionAnnouncer = std::function<void(const host::App&)>;
void set_deletion_announcer(DeletionAnnouncer announcer);
void announce_deletions(const host::App& app);

}  // namespace zv::catalog
