#pragma once
// Each session's live photo count and latest photo time (COALESCE(captured_at_exif,
// created_at), the greatest as MAX takes it), kept in table session_photo_stats by triggers on
// photos: one row per session id that has a live photo, none for the others.
#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Makes the table and its triggers, filled from the photos, when any of them is missing (one
// pass over the live photos); replaces a trigger another version wrote, keeping the rows;
// leaves them as they are otherwise. Changes no schema version. Answers the database's error
// text.
Status ensure_session_photo_stats(sql::Db& db);

// True when the table and every trigger that keeps it are in the file, so that its rows are
// the photos' own figures; false when a program removed any since the opening. Triggers found
// without their table (they fail every write of a photo) are first made whole again as
// ensure_session_photo_stats does, unless a transaction is open.
Result<bool> session_photo_stats_kept(sql::Db& db);

}  // namespace zv::catalog
