#pragma once
// The pictures (content hashes) the catalogue's photos and patients name, kept in table
// held_media by triggers on photos and patients: for each, how many rows name it, how many of
// those hold its file here, and whether the practice server is known to hold it. A picture's row
// goes with the last row naming it (a purge, an erasure, a pulled deletion, another picture
// given), and what was known of the server's copy with it: an erasure elsewhere may have taken
// that copy, so the same picture imported again is offered again.
//
// Beside it, photos_without_files holds the count of photos with no file at all (no original,
// proxy or thumbnail), which every sync reports.
#include <cstdint>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// On a row q of held_media: held here and not known to be on the server, the pictures the media
// step offers it. The terms of the partial index idx_held_media_to_offer, which serves a query
// only when it carries them all.
inline constexpr const char* kHeldMediaToOffer = "q.held > 0 AND q.on_server = 0";

// Makes both tables and their triggers when any is missing, filled from the photos and patients
// (one pass over each), keeping what was known of the server's copies; replaces a trigger another
// version wrote, keeping the rows. Takes in the records of earlier versions (media_upload_state,
// unheld_media, media_to_offer) and removes them. Changes no schema version. Answers the
// database's error text.
Status ensure_held_media(sql::Db& db);

// The server holds the picture whole; a picture no row here names is not noted.
Status note_held_by_server(sql::Db& db, const std::string& hash);
// The server may have let the picture go: whatever holds it here offers it again.
Status forget_held_by_server(sql::Db& db, const std::string& hash);

// The photos with no original, proxy or thumbnail, read off the kept count.
Result<std::uint64_t> count_photos_without_files(sql::Db& db);

}  // namespace zv::catalog
