// Specialities: the clinical fields a practice files its sessions under (table specialities).
// A speciality still named elsewhere is archived rather than deleted, and creating one with
// the folded name of an archived one brings that one back. Rows whose deleted_at is set (by
// the synchronisation) are invisible here. Operations hold the CatalogState lock as those of
// sessions.h do, and answer its messages first; label and colour checks run before the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/call.h"

namespace zv::catalog {

struct CreateSpecialityParams {
  std::string label;
  std::string color;
  std::optional<std::int32_t> sort_order;
  // "restore" or "empty" (exactly); any other text counts as none.
  std::optional<std::string> on_archived;

  // The array form needs three elements (the third may be null); the fourth may be left out.
  static Result<CreateSpecialityParams> from_json(const json& j);
};

struct RenameSpecialityParams {
  std::string id;
  std::string label;

  static Result<RenameSpecialityParams> from_json(const json& j);
};

// "spec_" and the 32 lower-case hexadecimal digits of a new version-4 UUID.
std::string new_speciality_id();

// Some speciality not marked deleted (archived ones included), other than `excluded`, has a
// label that folds to the same text. A failed query gives false. The caller holds the lock.
bool speciality_label_taken(sql::Db& db, const std::string& label,
                            const std::optional<std::string>& excluded);

// SpecialitySessionEntry objects of the sessions that have a speciality, neither they nor their
// patient in the trash, only those of `specialty_id` when given and only those listed in
// `session_ids_json` (the text of a JSON array of ids) when given; newest created_at first,
// then newest captured_at. "Erreur préparation list_sessions_by_specialty: ..." when the
// statement cannot be prepared; a row failure answers its text. The caller holds the lock.
Result<json> query_sessions_by_specialty(sql::Db& db,
                                         const std::optional<std::string>& specialty_id,
                                         const std::optional<std::string>& session_ids_json);

// The same list without an id filter, as the compact text its values would dump to (keys in
// byte order). Nothing when a text in it is not UTF-8, which no JSON text can hold.
// A long list is read in pieces of its order by several read connections of the same file,
// all in one state of it (else it is read in one statement); `split` sets when and how.
struct SpecialityListSplit {
  std::int64_t sessions_per_reader = 10000;  // estimated; fewer than two readers: one statement
  int most_readers = 6;                      // the caller's connection included
  int pieces_per_reader = 4;                 // taken by whichever reader is free
  // Called once the readers have begun, before their state is checked (a test writes there).
  std::function<void()> readers_begun;
};
Result<std::optional<std::string>> write_sessions_by_specialty(
    sql::Db& db, const std::optional<std::string>& specialty_id,
    const SpecialityListSplit& split = {});
// How many lists this process has written in pieces.
std::uint64_t speciality_lists_read_in_pieces();

// Appends `s` as a JSON string, byte for byte as json's dump() writes it; false (and `out` left
// part-written) when `s` is not UTF-8, where dump() throws.
bool append_json_string(std::string& out, std::string_view s);

// The list's answer: its text, or its values when write_sessions_by_specialty cannot write it.
using SpecialitySessionsAnswer = std::variant<json, host::JsonText>;

// ---- operations (the bodies of the commands of the same names) ----

// Active specialities by sort_order then label (byte order), each with its patient, session
// and favourite counts over every session row naming it, trashed ones included.
Result<json> specialty_list(CatalogState& state);
// The stored row with zero counts and `revived`, or {needsChoice, label, sessionCount} when an
// archived speciality of the same name still has sessions and `onArchived` says nothing.
Result<json> specialty_create(CatalogState& state, const CreateSpecialityParams& p);
// An unknown id is no error.
Status specialty_rename(CatalogState& state, const RenameSpecialityParams& p);
// {archived, sessionsAffected}: archived when sessions, clinical cases or capture scenarios
// still name it (sessionsAffected counts the sessions), deleted otherwise.
Result<json> specialty_delete(CatalogState& state, const std::string& id);
// query_sessions_by_specialty of the speciality (every speciality when none), no id filter,
// written by write_sessions_by_specialty.
Result<SpecialitySessionsAnswer> list_sessions_by_specialty(
    CatalogState& state, const std::optional<std::string>& specialty_id);

}  // namespace zv::catalog
