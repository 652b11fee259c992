#include "zelvio/ingest/session_note.h"

#include <sys/xattr.h>

#include <cerrno>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"

namespace zv::ingest {

namespace {

constexpr const char* kAttribute = "user.zelvio.seance";
// Ids never hold a tab; the two ids fit in well under this.
constexpr std::size_t kMaxNote = 1024;

}  // namespace

Status note_session(const std::filesystem::path& file, const SessionNote& to) {
  const std::string note = to.session_id + '\t' + to.patient_id;
  if (::lsetxattr(file.c_str(), kAttribute, note.data(), note.size(), 0) != 0)
    return fail(os_error_text(errno));
  // A note still in the page cache is lost with the power, and the picture's session with it.
  return sync_file(file);
}

std::optional<SessionNote> read_session_note(const std::filesystem::path& file) {
  char buf[kMaxNote];
  const ssize_t n = ::lgetxattr(file.c_str(), kAttribute, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string note(buf, std::size_t(n));
  const auto tab = note.find('\t');
  if (tab == std::string::npos || tab == 0 || tab + 1 == note.size()) return std::nullopt;
  return SessionNote{note.substr(0, tab), note.substr(tab + 1)};
}

}  // namespace zv::ingest
