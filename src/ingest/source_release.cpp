#include "zelvio/ingest/source_release.h"

#include <system_error>

#include "zelvio/core/test_seams.h"
#include "zelvio/ingest/session_note.h"

namespace zv::ingest {

Status remove_source_once_kept(const std::filesystem::path& source,
                               const std::filesystem::path& kept) {
  // The import synced the copy and its folder before it reported the photo; syncing them again
  // here bought nothing. A copy gone since keeps the source.
  std::error_code ec;
  if (std::filesystem::symlink_status(kept, ec).type() != std::filesystem::file_type::regular)
    return fail("copie introuvable : " + kept.string());
  std::filesystem::remove(source, ec);
  if (ec) return fail(ec.message());
  drop_session_note(source);
  test_seams::note_release_step("remove", source);
  return {};
}

}  // namespace zv::ingest
