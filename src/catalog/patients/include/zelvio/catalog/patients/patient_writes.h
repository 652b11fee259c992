// The patient columns the sync's media phase fills in: the profile picture's file and hash, on
// the caller's connection (the caller holds the catalogue lock); updated_at is left as it was
// where a picture arrives. A failure is the database's text.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

Status set_profile_picture_hash(sql::Db& db, const std::string& patient_id,
                                const std::string& hash);

// The patient's profile picture file name.
Status set_profile_picture(sql::Db& db, const std::string& patient_id, const std::string& name);

// The hash of each patient's picture file as this workstation last read it, which the sync
// compares with the server's: made when missing.
Status ensure_avatar_local_state(sql::Db& db);

// Forgets the pictures whose hash was emptied (erased elsewhere); how many.
Result<std::int64_t> clear_erased_profile_pictures(sql::Db& db);

}  // namespace zv::catalog
