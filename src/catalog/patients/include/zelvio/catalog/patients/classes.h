// Orthodontic classes: one practice-wide list of short labels (table classes) and each
// session's list of class ids (sessions.class_ids: NULL or a compact JSON array of distinct
// trimmed ids, never an empty array). Class ids in sessions are not checked against the table.
// A class still used by live sessions is archived rather than deleted. Operations hold the
// CatalogState lock as those of sessions.h do; label checks run before the lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/catalog/catalog_state.h"
#include "zelvio/core/json.h"
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

inline constexpr std::size_t kMaxClassLabelLength = 80;  // Unicode scalar values

// White space runs become one space, none at either end. "Le nom de la classe ne peut pas
// être vide" or "Nom de classe trop long (80 caractères au plus)".
Result<std::string> normalize_class_label(std::string_view label);

// The stored form of a class list: entries trimmed, empty ones and repeats dropped (first
// occurrence kept), as compact JSON; none (stored as NULL) when nothing remains.
std::optional<std::string> encode_class_ids(const std::vector<std::string>& ids);
// The class ids of a stored class_ids value: its string elements trimmed, empty ones and
// repeats dropped; empty for NULL, blank text, invalid JSON and anything but an array.
std::vector<std::string> parse_class_ids(const std::optional<std::string>& stored);

// Class id → number of live sessions whose class list holds it (a repeat counts again).
using ClassUsage = std::map<std::string, std::int64_t, std::less<>>;
Result<ClassUsage> class_usage_counts(sql::Db& db);

// ---- operations (the bodies of the commands of the same names) ----

Result<bool> classes_get_enabled(CatalogState& state);
// True when written, false when the setting already held that value.
Result<bool> classes_set_enabled(CatalogState& state, bool enabled);
// ClassRecord objects, active classes first, then by sort_order and label ignoring ASCII case.
Result<json> class_list(CatalogState& state);
// The ClassRecord of the new class, or of the archived class of the same name made active.
Result<json> class_create(CatalogState& state, const std::string& label);
Status class_rename(CatalogState& state, const std::string& id, const std::string& label);
// {archived, sessionsAffected}.
Result<json> class_delete(CatalogState& state, const std::string& id);
// The session's class ids; an unknown session gives an empty list.
Result<std::vector<std::string>> session_get_classes(CatalogState& state,
                                                     const std::string& session_id);
// Writes nothing when the stored list is already the same.
Status session_set_classes(CatalogState& state, const std::string& session_id,
                           const std::vector<std::string>& class_ids);

}  // namespace zv::catalog
