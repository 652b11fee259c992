/*
 * Ties a picture to its session and patient by a short note, two ids parted by a tab, kept in an
 * extended attribute or, if that cannot be set, in a hidden file beside the picture. Reading tries
 * the attribute first and then the hidden file, so a caller need not know which one holds the
 * note. The durable write adds a sync of the picture and, for a hidden file, of its folder. The
 * name helpers recognise a hidden note and lead back to its picture.
 */
#include "zelvio/ingest/session_note.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/test_seams.h"

namespace zv::ingest {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAttribute = "user.zelvio.seance";
constexpr std::string_view kBesideSuffix = ".zv-seance";
// Ids never hold a tab; the two ids fit in well under this.
constexpr std::size_t kMaxNote = 1024;

// For /in/a.jpg this gives /in/.a.jpg.zv-seance; noted_picture reverses the naming, so the two
// change together.
fs::path beside(const fs::path& file) {
  // Appended to one string, not "." + a temporary: g++ 12 warns of an overlap there in Release.
  std::string name(".");
  name += file.filename().string();
  name += kBesideSuffix;
  return file.parent_path() / name;
}

int set_attribute(const fs::path& file, const std::string& note) {
  if (test_seams::refuse_extended_attributes()) return EOPNOTSUPP;
  return ::lsetxattr(file.c_str(), kAttribute, note.data(), note.size(), 0) == 0 ? 0 : errno;
}

// Written whole and synced; the closing newline tells a whole note from one a cut left short.
Status write_beside(const fs::path& file, const std::string& note) {
  const fs::path path = beside(file);
  const std::string text = note + '\n';
  // O_TRUNC replaces an earlier note, and O_NOFOLLOW makes the open fail if the name is a symbolic
  // link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  std::size_t done = 0;
  int err = 0;
  while (done < text.size() && err == 0) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno != EINTR) err = errno;
    if (w > 0) done += std::size_t(w);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(os_error_text(err));
  }
  test_seams::note_sync(test_seams::SyncStep::Kind::File, path);
  return {};
}

// Needs text on both sides of the first tab: s1, tab, p1 splits into the two ids, while a missing
// tab or an empty id gives nothing.
std::optional<SessionNote> parse(const std::string& note) {
  const auto tab = note.find('\t');
  if (tab == std::string::npos || tab == 0 || tab + 1 == note.size()) return std::nullopt;
  return SessionNote{note.substr(0, tab), note.substr(tab + 1)};
}

}  // namespace

Result<NoteKeeping> note_session(const fs::path& file, const SessionNote& to) {
  const std::string note = to.session_id + '\t' + to.patient_id;
  const int err = set_attribute(file, note);
  if (err == 0) return NoteKeeping::OnTheFile;
  if (auto written = write_beside(file, note); !written)
    return fail(os_error_text(err) + " ; " + written.error());
  return NoteKeeping::Beside;
}

Status note_session_durably(const fs::path& file, const SessionNote& to) {
  ZV_TRY(const NoteKeeping kept, note_session(file, to));
  // A note still in the page cache is lost with the power, and the picture's session with it.
  ZV_TRY_VOID(sync_file(file));
  // write_beside has synced the hidden file's contents, but its name is an entry of the folder and
  // needs this second sync.
  if (kept == NoteKeeping::Beside) ZV_TRY_VOID(sync_directory(file.parent_path()));
  return {};
}

std::optional<SessionNote> read_session_note(const fs::path& file) {
  char buf[kMaxNote];
  // A value longer than the buffer makes the call fail, so n is negative and the hidden file is
  // tried instead.
  const ssize_t n = ::lgetxattr(file.c_str(), kAttribute, buf, sizeof buf);
  if (n > 0) return parse(std::string(buf, std::size_t(n)));
  auto text = read_regular_file(beside(file), kMaxNote);
  if (!text || text->empty() || text->back() != '\n') return std::nullopt;
  text->pop_back();
  return parse(*text);
}

void drop_session_note(const fs::path& file) {
  std::error_code ec;
  fs::remove(beside(file), ec);
}

bool is_session_note_name(std::string_view name) {
  // The + 1 is the leading dot and the strict comparison asks for one more character:
  // "..zv-seance" (11) is refused, ".a.zv-seance" (12) passes.
  return name.size() > kBesideSuffix.size() + 1 && name.front() == '.' &&
         name.ends_with(kBesideSuffix);
}

fs::path noted_picture(const fs::path& note) {
  // Expects a name that is_session_note_name accepts; the unsigned length below would wrap on a
  // shorter one.
  const std::string name = note.filename().string();
  return note.parent_path() / name.substr(1, name.size() - 1 - kBesideSuffix.size());
}

NoteKeeping probe_note_keeping(const fs::path& folder) {
  const fs::path probe = folder / (".zv-essai-note-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  // A folder that refuses the probe file is reported like one that keeps no attributes.
  if (fd < 0) return NoteKeeping::Beside;
  ::close(fd);
  const bool on_the_file = set_attribute(probe, "essai") == 0;
  ::unlink(probe.c_str());
  return on_the_file ? NoteKeeping::OnTheFile : NoteKeeping::Beside;
}

std::string_view note_keeping_text(NoteKeeping k) {
  return k == NoteKeeping::OnTheFile
             ? "sur chaque photo (attribut étendu)"
             : "dans un fichier caché à côté de chaque photo (ce disque ne garde pas d'attributs "
               "étendus)";
}

}  // namespace zv::ingest
