#include "zelvio/catalog/store/long_write_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/cleanup.h"
#include "zelvio/catalog/store/pending_removals.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/catalog/store/unnamed_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/core/uuid.h"

namespace zv::catalog {

namespace {

constexpr const char* kLog = "zelvio_lib::catalog::commands";
constexpr std::string_view kPrefix = kLongWriteRecordPrefix;
constexpr std::string_view kSuffix = kLongWriteRecordSuffix;

// One whole line, with a single writer at a time. A path that is not UTF-8 is written with
// replacement characters rather than thrown over: it then names no file, and nothing goes.
Status write_line(int fd, const json& j) {
  const std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(os_error_text(n < 0 ? errno : EIO));
    done += std::size_t(n);
  }
  return {};
}

Status sync_data(int fd) {
  if (::fdatasync(fd) != 0) return fail(last_os_error_text());
  return {};
}

// Removes the regular file `stored` names below the root, each folder on the way opened without
// following a link: a link anywhere on the path leaves the file, and whatever the link leads
// to, alone. A file already gone is no failure.
void remove_without_links(const fs::path& root, const std::string& stored) {
  std::vector<std::string> parts;
  for (const auto& part : fs::path(stored)) parts.push_back(part.string());
  if (parts.empty()) return;
  auto left = [&](int err) {
    if (err == ENOENT) return;
    ZV_WARN(kLog, "[Import] fichier noté laissé en place {} : {}", stored,
            err == ELOOP    ? std::string("lien sur le chemin")
            : err == EINVAL ? std::string("pas un fichier ordinaire")
                            : os_error_text(err));
  };
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return left(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(dir);
    if (next < 0) return left(err);
    dir = next;
  }
  const char* name = parts.back().c_str();
  struct stat st {};
  int err = 0;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    err = errno;
  else if (!S_ISREG(st.st_mode))
    err = EINVAL;  // a link, a folder, a device: not what an import makes
  else if (::unlinkat(dir, name, 0) != 0)
    err = errno;
  ::close(dir);
  if (err != 0) left(err);
}

// A real folder, reached from the catalogue folder without a link: remove_all walks into none
// below it, but would follow one above.
bool is_real_folder(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

void remove_staging(const CatalogConfig& c, const fs::path& staging) {
  if (!is_real_folder(c.upload_path) || !is_real_folder(staging)) return;
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec)
    ZV_WARN(kLog, "[Envoi] dossier de préparation resté {} : {}", staging.string(),
            error_code_text(ec));
}

// Removes the staging folder, the recorded files no row names, the copies a kill cut short
// beside them, then the record.
void carry_out(CatalogManager& m, const fs::path& file, const std::string& text) {
  LongWriteRecordLines r = parse_long_write_record(m.config, text);
  if (r.staging) remove_staging(m.config, *r.staging);
  std::set<fs::path> folders;
  std::set<std::string> seen;
  std::erase_if(r.files, [&](const std::string& f) { return !seen.insert(f).second; });
  for (const auto& f : r.files) folders.insert((m.config.root_path / f).parent_path());
  if (auto unnamed = unnamed_by_photos(m.conn, m.config.root_path, std::move(r.files)))
    for (const auto& f : *unnamed) {
      remove_without_links(m.config.root_path, f);
      test_seams::slow_file_step();
    }
  for (const auto& folder : folders) {
    if (!is_real_folder(folder)) continue;
    remove_stale_staged_temporaries(folder);
    // The folders of a session no row is left for (a deleted one, its files gone) go with them.
    const fs::path session = folder.parent_path();
    auto n = m.conn.query_value<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE id = ?1",
                                              {session.filename().string()});
    if (n && *n == 0)
      tidy_session_folders(m.config.media_path,
                           session.parent_path().parent_path().filename().string(),
                           session.filename().string());
  }
  drop_removal_list(file);
}

Result<std::string> read_fd(int fd) {
  std::string text;
  char buf[8192];
  if (::lseek(fd, 0, SEEK_SET) < 0) return fail(last_os_error_text());
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    if (n == 0) return text;
    text.append(buf, std::size_t(n));
    if (text.size() > kMaxLongWriteRecordBytes) return fail("fichier trop volumineux");
  }
}

}  // namespace

Result<LongWriteRecord> LongWriteRecord::begin(const CatalogConfig& config,
                                               const std::optional<fs::path>& staging) {
  const std::string name = std::string(kPrefix) + uuid_v4();
  const fs::path file = config.root_path / (name + std::string(kSuffix));
  // Locked and written under a name the opening does not read, then renamed: the opening
  // never meets this record unlocked.
  const fs::path fresh = config.root_path / (name + ".new");
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(last_os_error_text());
  LongWriteRecord record(config, fresh, fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(last_os_error_text());
  if (staging)
    ZV_TRY_VOID(record.append(json{{"staging", stored_text(config.root_path, *staging)}}, true));
  if (::rename(fresh.c_str(), file.c_str()) != 0) return fail(last_os_error_text());
  record.file_ = file;
  (void)sync_directory(config.root_path);
  return record;
}

LongWriteRecord::LongWriteRecord(CatalogConfig config, fs::path file, int fd)
    : config_(std::move(config)), file_(std::move(file)), fd_(fd) {}

LongWriteRecord::LongWriteRecord(LongWriteRecord&& other) noexcept
    : config_(std::move(other.config_)),
      file_(std::move(other.file_)),
      fd_(other.fd_),
      mu_(std::move(other.mu_)) {
  other.fd_ = -1;
}

LongWriteRecord::~LongWriteRecord() {
  if (fd_ < 0) return;
  ::close(fd_);
  // Not yet renamed: nothing was made under it.
  if (file_.extension() == ".new") (void)::unlink(file_.c_str());
}

Status LongWriteRecord::append(const json& line, bool sync) {
  if (fd_ < 0) return fail(os_error_text(EBADF));
  {
    std::lock_guard lock(*mu_);
    ZV_TRY_VOID(write_line(fd_, line));
  }
  // Outside the lock, so that the writers' syncs overlap; each covers its own line.
  return sync ? sync_data(fd_) : Status{};
}

Status LongWriteRecord::will_write(const fs::path& file) {
  return append(json{{"file", stored_text(config_.root_path, file)}}, true);
}

Status LongWriteRecord::will_check(const std::vector<fs::path>& files) {
  json stored = json::array();
  for (const auto& f : files) stored.push_back(stored_text(config_.root_path, f));
  return append(json{{"check", std::move(stored)}}, false);
}

Status LongWriteRecord::will_write_photo(const std::string& photo_id,
                                         const std::vector<std::string>& stored) {
  return append(json{{"photo", photo_id}, {"files", stored}}, false);
}

void LongWriteRecord::settled(const std::string& photo_id) {
  if (auto s = append(json{{"settled", photo_id}}, false); !s)
    ZV_WARN(kLog, "[Import] fichiers de la photo {} laissés à la prochaine ouverture : {}",
            photo_id, s.error());
}

void LongWriteRecord::finish(CatalogState& state) {
  if (fd_ < 0) return;
  auto text = read_fd(fd_);
  auto g = lock_open_catalog(state);
  // Another catalogue opened meanwhile: its own opening carries the record out.
  if (text && g && (**g)->config.root_path == config_.root_path) carry_out(***g, file_, *text);
  ::close(fd_);
  fd_ = -1;
}

void LongWriteRecord::finish(CatalogManager& m) {
  if (fd_ < 0) return;
  auto text = read_fd(fd_);
  if (text && m.config.root_path == config_.root_path) carry_out(m, file_, *text);
  ::close(fd_);
  fd_ = -1;
}

void finish_unfinished_long_writes(CatalogManager& m) {
  std::error_code ec;
  for (fs::directory_iterator it(m.config.root_path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A living import holds its record.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (name.ends_with(kSuffix)) {
        if (auto text = read_fd(fd)) {
          carry_out(m, it->path(), *text);
          ZV_INFO(kLog, "[Envoi] import interrompu nettoyé ({})", name);
        }
      } else if (name.ends_with(".new")) {
        (void)::unlink(it->path().c_str());
      }
    }
    ::close(fd);
  }
}

}  // namespace zv::catalog
