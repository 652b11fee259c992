// The last step of a hand-over that deletes what it was given (an FTP upload, a hot folder's
// file): the source goes only once the copy that replaces it and that copy's folder entry are
// on disk, so that a power cut can leave the picture twice but never nowhere. The import places
// the copy durably (synced, then its folder) before it reports the photo, which is what lets a
// caller come here.
#pragma once

#include <filesystem>

#include "zelvio/core/result.h"

namespace zv::ingest {

// Removes `source` once `kept`, the copy the import placed and reported, is still a regular
// file; otherwise the source stays and the answer says why. A source already gone is no
// failure; its session note goes with it. The removal is told to test_seams::note_release_step,
// after the import's syncs.
Status remove_source_once_kept(const std::filesystem::path& source,
                               const std::filesystem::path& kept);

}  // namespace zv::ingest
