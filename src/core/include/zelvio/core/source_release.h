// The last step of a hand-over that deletes what it was given (an FTP upload, a hot folder's
// file): the source goes only once the copy that replaces it and that copy's folder entry are
// on disk, so that a power cut can leave the picture twice but never nowhere.
#pragma once

#include <filesystem>

#include "zelvio/core/result.h"

namespace zv {

// Syncs `kept` and its folder, then removes `source`. When a sync fails the source stays and the
// answer says why; a source already gone is no failure. With ZELVIO_TEST_RELEASE_STEPS naming a
// file, each step done is appended to it as "sync|sync-dir|remove<TAB>path", for the tests.
Status remove_source_once_kept(const std::filesystem::path& source,
                               const std::filesystem::path& kept);

}  // namespace zv
