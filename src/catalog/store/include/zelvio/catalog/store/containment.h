// Which catalogue rows live inside which, and what goes with them. The trash, its restore and
// purge, the erasure, the bulk write and the sync all read it here.
//
// A patient holds its sessions, a session its photos. A row inside another goes to the trash
// with it (under the same root), comes back with it and is deleted with it (the schema's
// cascade); a pulled deletion of the outer row waits for it. A patient and a session each have
// a folder of media, the session's inside its patient's; a photo's files are named by its
// columns. Other rows belong to a photo or a patient without a trash of their own (a photo's
// tags, its history, its places in baskets and cases): the schema deletes them with their
// owner. A few columns name a photo without belonging to it: they are cleared when it goes. A
// photo's edit events name it without a foreign key and stay, since they may arrive before it.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Rows of `child` live inside rows of `parent`, whose id they hold in `column`.
struct Containment {
  std::string_view child, column, parent;
};

// Every containment, the outer ones first.
inline constexpr std::array<Containment, 2> kContainments = {{
    {"sessions", "patient_id", "patients"},
    {"photos", "session_id", "sessions"},
}};

// A table whose rows go to the trash (deleted_at, and deleted_root naming the row the user
// deleted), with the name of the folder that holds its rows' folders ("" for none).
struct ContainedTable {
  std::string_view table, folder;
};

// The tables of the trash, outermost first.
inline constexpr std::array<ContainedTable, 3> kContainedTables = {{
    {"patients", "patients"},
    {"sessions", "sessions"},
    {"photos", ""},
}};

// The link by which rows of `table` live inside others; none for the outermost table and for
// a table outside the trash.
constexpr const Containment* containment_of(std::string_view table) {
  for (const Containment& c : kContainments)
    if (c.child == table) return &c;
  return nullptr;
}

// Rows of `table` that belong to a row of `owner` by `column` without a trash of their own:
// deleted with their owner by the schema's cascade.
struct Attachment {
  std::string_view table, column, owner;
};

inline constexpr std::array<Attachment, 8> kAttachments = {{
    {"comparisons", "patient_id", "patients"},
    {"photo_tags", "photo_id", "photos"},
    {"photo_hashtags", "photo_id", "photos"},
    {"photo_adjustments_history", "photo_id", "photos"},
    {"export_queue", "photo_id", "photos"},
    {"export_basket", "photo_id", "photos"},
    {"clinical_case_photos", "photo_id", "photos"},
    {"comparison_photos", "photo_id", "photos"},
}};

// A column of `table` naming a row of `target` that outlives it: cleared when that row goes,
// by the schema (ON DELETE SET NULL) or, where it does not (`by_schema` false), by the
// deletion itself before its rows go.
struct ClearedLink {
  std::string_view table, column, target;
  bool by_schema = true;
};

inline constexpr std::array<ClearedLink, 2> kClearedLinks = {{
    {"photos", "duplicate_of", "photos", false},
    {"photos", "parent_id", "photos"},
}};

// A photo's files inside the catalogue's root, the original first; its cached thumbnail lies in
// the user's cache folder (kPhotoCachedThumbnail).
inline constexpr std::array<std::string_view, 3> kPhotoFiles = {"raw_path", "proxy_path",
                                                                "thumb_path"};
inline constexpr std::string_view kPhotoCachedThumbnail = "cached_thumbnail_path";

// kPhotoFiles then kPhotoCachedThumbnail, as the columns of a SELECT.
std::string photo_file_columns();

// The condition that a row of `table`, its columns prefixed by `alias` (such as "p."), is or
// lies inside a row of `outer` whose id is among `ids` (SQL values, such as "?1"): for photos in
// patients, "p.session_id IN (SELECT id FROM sessions WHERE patient_id IN (?1))". "0" (no row)
// when rows of `table` never lie inside rows of `outer`.
std::string inside_condition(std::string_view table, std::string_view outer, std::string_view ids,
                             std::string_view alias = "");

// The tables of the trash whose rows are or lie inside rows of `outer`, innermost first (for
// patients: photos, sessions, patients).
std::vector<std::string_view> tables_within(std::string_view outer);

// The statements that clear the links to the rows inside the row ?1 of `outer` that the schema
// does not clear itself; they run before those rows are deleted.
std::vector<std::string> links_cleared_by_hand(std::string_view outer);

// The content hashes of the originals of the photos inside the row ?1 of `outer`.
std::string hashes_inside_sql(std::string_view outer);

// Those that no photo outside the row ?1 of `outer` holds, each once: a deletion of that row
// takes them from this catalogue.
std::string hashes_removed_with_sql(std::string_view outer);

// The stored originals of the photos inside the row ?1 of `outer` that a photo outside it names
// too, each once: a deletion of that row leaves them in place.
std::string shared_originals_sql(std::string_view outer);

// The folder of a row of `table` below the media folder: media/patients/<P> for a patient,
// media/patients/<P>/sessions/<S> for a session, its patient read from `db`. None for a table
// without folders, a row not found, or an id that is not one plain name.
std::optional<std::filesystem::path> folder_of(sql::Db& db, const std::filesystem::path& media,
                                               std::string_view table, const std::string& id);

}  // namespace zv::catalog
