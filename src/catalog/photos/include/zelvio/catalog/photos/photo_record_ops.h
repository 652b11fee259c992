// The operations behind the photo record commands: listing, reading by ids, metadata, duplicate,
// move to another patient, trash and the adjusted copy. Every one takes CatalogState and answers
// "poisoned lock: another task failed inside" or "Catalogue non ouvert" before anything else;
// otherwise a value or a French message. Statements run one by one without a transaction.
// All are called on the thread that delivered their command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog {

namespace fs = std::filesystem;

// ---- listing ----

// The session's photos not in the trash as list-form records, by capture time (EXIF, else
// import), import time, original file name, id. Records whose original lacks its dimensions or
// a usable EXIF record are repaired from the file (rows updated too). The files are read with
// the catalogue unlocked, and a file whose repair failed is not read again until it changes.
Result<json> photo_list_by_session(const host::App& app, CatalogState& state,
                                   const std::string& session_id);
// By-ids records of the photos with these ids, trashed ones included, in the list's order; an
// empty list answers [] without locking.
Result<json> photo_get_by_ids(const host::App& app, CatalogState& state,
                              const std::vector<std::string>& photo_ids);

// ---- metadata ----

// Clamps to 0..5. An unknown id changes nothing and succeeds. Failures: "Erreur mise à jour: …".
Status photo_set_rating(CatalogState& state, const std::string& photo_id, std::int32_t rating);
// The table admits 'pending', 'pick' and 'reject'; anything else is its CHECK failure.
Status photo_set_pick_status(CatalogState& state, const std::string& photo_id,
                             const std::string& status);
// One of "none", "red", "orange", "yellow", "green", "blue", "purple", checked before locking.
Status photo_set_color_label(CatalogState& state, const std::string& photo_id,
                             const std::string& color_label);
// Trimmed of Unicode white space; nothing left stores NULL. "Erreur mise à jour note: …".
Status photo_set_notes(CatalogState& state, const std::string& photo_id, const std::string& notes);
// {"hashtags": [{"id", "label", "usageCount"}, …] most used first then by label, "notes": text}.
Result<json> photo_get_metadata(CatalogState& state, const std::string& photo_id);

// ---- duplicate ----

// The copy's stored path: beside the source, named after the new id with the source's
// extension ("jpg" when it has none). The source must resolve inside the root; the copy
// overwrites any file there. "Erreur copie fichier (src -> dst): …" on failure.
Result<std::string> copy_duplicate_file(const fs::path& root, const std::string& new_id,
                                        const std::string& stored_source);
// The capture time of a copy: one second after the source's (COALESCE(captured_at_exif,
// created_at)), in the same textual form, fractions dropped; a text that is not a date-time is
// kept as it is.
std::string duplicate_capture_time(const std::string& source);
// A new photo of the same session sharing the original, with its own proxy and thumbnail
// copies, the source's metadata, history, hashtags and tags; answers its duplicate-form record
// and then asks for its thumbnail.
Result<json> photo_duplicate(const host::App& app, CatalogState& state,
                             const std::string& photo_id);

// ---- move to another patient ----

struct MoveToPatientResult {
  std::uint32_t moved_count = 0;
  std::string session_id;
  std::string target_patient_name;

  ordered_json to_json() const;  // movedCount, sessionId, targetPatientName
};

// Moves the photos (in the given order, unknown ids skipped) into the target session, created
// when none is given. The target folders are made first. Every stored path must resolve inside
// the root (checked for all photos before anything is created or moved) and name a regular
// file. An original another photo still uses is copied, not moved; a photo whose files or row
// cannot all be moved has its files put back, so rows and files agree; moved rows become
// 'pending'; a source session left without any photo row is deleted.
Result<MoveToPatientResult> photo_move_to_patient(
    CatalogState& state, const std::vector<std::string>& photo_ids,
    const std::string& target_patient_id, const std::optional<std::string>& target_session_id,
    const std::optional<std::string>& new_session_title,
    const std::optional<std::string>& specialty_id);

// For a photo whose row now names another session than the folders its files lie in (a move
// made on another workstation): each file gets its name in that session's raw, proxy or thumbs
// folder (made when missing) and the row names it; a file already there, or not there at all,
// keeps its stored text. Answers the old names, for the caller to remove once the row's change
// is committed (an original another photo still names is not among them); on failure the row
// and files stay as they were. Each new name, and the old one it stands for, is written down
// in `record` before the file is made, so that whichever of them no row names after a kill goes
// at the next opening. Takes no lock: the caller holds the catalogue.
Result<std::vector<fs::path>> place_photo_files_in_own_session(sql::Db& db, const fs::path& root,
                                                               const fs::path& media_path,
                                                               const std::string& photo_id,
                                                               LongWriteRecord& record);

// ---- trash ----

// Marks the photo deleted (its own trash entry) unless it is already in the trash, then
// announces deletions to the practice software. Files stay. "Erreur corbeille photo: …".
Status photo_delete(const host::App& app, CatalogState& state, const std::string& photo_id);

// ---- adjusted copy ----

struct AdjustmentsParams;

// Renders the photo (its original when the file is there, else its proxy) with the adjustments
// into "<newId>_edit.jpg" in its proxy folder and the thumbs folder beside it, and records them
// as a new photo of the session whose parent is the source; the source is not changed. Answers
// {success, id, parentId, width, height (the new proxy's), proxyPath, thumbPath (absolute),
// originalFilename, sessionId}. Holds the lock through the render. Failures: "Photo non
// trouvée: …", "Impossible de déterminer le dossier proxy", "Erreur création dossier thumbs: …",
// "Erreur ajustements: …", "Erreur insertion photo dérivée: …" (the new files stay).
Result<ordered_json> photo_apply_adjustments(CatalogState& state, const AdjustmentsParams& params);

}  // namespace zv::catalog
