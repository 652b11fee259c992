/*
 * Builds and recognises the names an upload can carry, and moves files between them without
 * overwriting one that is there. move_to_free_name leaves the choice of a free name to the rename
 * itself, and both keep_unimported and the start-up sweep rely on it. take_name_from_incomplete
 * works the other way, on a name already held: under one process-wide lock it stamps the holder,
 * checks both files, then lets replace_checked swap them and confirm what it displaced.
 */
#include "upload_names.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/ingest/session_note.h"
#include "zelvio/network/ftp_integrity/completeness.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrivatePrefix = ".zv-";
constexpr std::string_view kPrivateSuffix = ".reception";

// rename(2) that fails with EEXIST instead of replacing; link(2) and unlink(2) where the file
// system has no such rename.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only the errors that can mean "no such rename here" go on to link, which also fails with
  // EEXIST when the target exists; every other error is the answer.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Swaps the two names in one step, so both must exist. It has no substitute where the file system
// lacks the operation: the error goes back, and replace_checked then leaves both files alone.
int exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace

std::string new_private_upload_name() {
  // The static atomic counter gives threads calling at once different numbers, and the pid keeps
  // apart processes running side by side.
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{}{}-{}{}", kPrivatePrefix, ::getpid(), next++, kPrivateSuffix);
}

bool is_private_upload_name(std::string_view name) {
  return name.starts_with(kPrivatePrefix) && name.ends_with(kPrivateSuffix);
}

bool is_cut_upload_name(std::string_view name) { return name.ends_with(kCutSuffix); }

fs::path cut_name(const fs::path& wanted) {
  // The suffix follows the whole name, extension included: "IMG_1.jpg" becomes
  // "IMG_1.jpg.interrompu".
  return wanted.parent_path() / (wanted.filename().string() + std::string(kCutSuffix));
}

bool is_kept_apart_name(std::string_view name) {
  return is_private_upload_name(name) || is_cut_upload_name(name) ||
         ingest::is_session_note_name(name);
}

bool is_hidden_from_clients(std::string_view name) {
  return name == kKeptFolderName || is_kept_apart_name(name);
}

fs::path numbered_name(const fs::path& wanted, unsigned n) {
  if (n == 0) return wanted;
  // Only the last extension stays behind the number: "IMG_1.jpg" with 2 gives "IMG_1 (2).jpg". A
  // cut name so numbered, "IMG_1.jpg (1).interrompu", still ends in the suffix and is still
  // recognised.
  return wanted.parent_path() /
         fmt::format("{} ({}){}", wanted.stem().string(), n, wanted.extension().string());
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& wanted) {
  for (unsigned n = 0; n < 100000; ++n) {
    const fs::path to = numbered_name(wanted, n);
    // Trying the move, instead of looking first whether the name is free, leaves no gap in which
    // another upload could take it. Only EEXIST leads to the next number.
    const int err = rename_no_replace(from, to);
    if (err == 0) return to;
    if (err != EEXIST) return fail(os_error_text(err));
  }
  return fail(os_error_text(EEXIST));
}

bool is_same_file(const fs::path& path, const FileStamp& stamp) {
  const auto now = stamp_file(path, /*follow_links=*/false);
  return now && now->device == stamp.device && now->inode == stamp.inode &&
         now->size == stamp.size && now->mtime_ns == stamp.mtime_ns;
}

// The mutex is one for the whole process and not recursive: a thread that holds the returned lock
// must not call take_name_from_incomplete, which takes it again and would block.
std::unique_lock<std::mutex> hold_name_changes() {
  static std::mutex m;
  return std::unique_lock(m);
}

bool take_name_from_incomplete(const fs::path& upload, const fs::path& wanted) {
  // Two whole uploads of one name, from two sessions, never both take it.
  const auto held = hold_name_changes();
  // Stamped before the completeness checks, so that a holder changed or replaced while they run no
  // longer matches the stamp in replace_checked.
  const auto holder = stamp_file(wanted, /*follow_links=*/false);
  if (!holder || ftp_integrity::check_file_complete(wanted) ||
      !ftp_integrity::check_file_complete(upload))
    return false;
  return replace_checked(upload, wanted, *holder);
}

bool replace_checked(const fs::path& upload, const fs::path& wanted, const FileStamp& checked) {
  // Exchanged, so that the name never stands free for another upload to take meanwhile.
  if (const int err = exchange(upload, wanted); err != 0) {
    ZV_WARN(kFtpTarget, "[FTP] nom non repris à l'envoi incomplet : {} ({})", wanted.string(),
            os_error_text(err));
    return false;
  }
  // After the exchange `upload` names the former holder, so this compares the displaced file with
  // the one that was checked.
  if (!is_same_file(upload, checked)) {
    // Another file took the name between the check and the exchange: it gets it back.
    if (exchange(upload, wanted) == 0) return false;
    // The swap back failed too, so the new upload does stand at `wanted` and the answer is true;
    // the displaced file stays under the name `upload`, not deleted.
    ZV_ERROR(kFtpTarget, "[FTP] fichier déplacé, non importé : {}", upload.string());
    return true;
  }
  std::error_code ec;
  // remove answers false without an error when there was nothing to delete, hence the separate
  // text for that case.
  if (!fs::remove(upload, ec) || ec)
    ZV_WARN(kFtpTarget, "[FTP] envoi incomplet non supprimé : {} ({})", upload.string(),
            ec ? ec.message() : "fichier absent");
  ZV_INFO(kFtpTarget, "[FTP] envoi incomplet remplacé par le même nom reçu entier : {}",
          wanted.string());
  return true;
}

Result<fs::path> keep_unimported(const fs::path& upload, const fs::path& file) {
  const fs::path kept = upload / kKeptFolderName;
  std::error_code ec;
  fs::create_directories(kept, ec);
  if (ec) return fail(ec.message());
  return move_to_free_name(file, kept / file.filename());
}

Result<std::vector<fs::path>> keep_upload_leftovers(
    const fs::path& upload, const std::function<bool(const fs::path&)>& keep) {
  std::vector<fs::path> answered;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(upload, ec))) {
    fs::create_directories(upload, ec);
    if (ec) return fail("Impossible de créer le dossier upload: " + ec.message());
    ZV_INFO(kFtpTarget, "Dossier upload créé: {}", upload.string());
    return answered;
  }
  fs::directory_iterator it(upload, ec);
  if (ec) return fail("Impossible de lire le dossier upload: " + ec.message());
  std::size_t kept = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("Impossible de lire le dossier upload: " + ec.message());
    std::error_code kind;
    // is_regular_file follows links, so links need their own test to be passed over.
    if (!it->is_regular_file(kind) || kind || it->is_symlink(kind)) continue;
    const std::string name = it->path().filename().string();
    // Cut uploads, notes and private names are dealt with before `keep` is asked, so it sees only
    // files under ordinary names.
    if (is_cut_upload_name(name)) continue;
    if (ingest::is_session_note_name(name)) {
      // Its picture went, and the note had nothing more to say.
      if (!fs::exists(fs::symlink_status(ingest::noted_picture(it->path()), kind)))
        ingest::drop_session_note(ingest::noted_picture(it->path()));
      continue;
    }
    // For example ".zv-812-3.reception" becomes "envoi.zv-812-3.reception.interrompu". The word in
    // front stops it matching the private prefix, and if the iterator comes across the new name,
    // the cut test above skips it.
    if (is_private_upload_name(name)) {
      // Its transfer never ended: the camera was told nothing, and no import may take it.
      auto cut = move_to_free_name(it->path(), cut_name(upload / ("envoi" + name)));
      if (cut)
        ZV_WARN(kFtpTarget, "[FTP] envoi interrompu d'une séance précédente : {}", cut->string());
      continue;
    }
    // `keep` is empty by default and calling an empty std::function throws, so it is tested first;
    // without it every file that gets this far goes to the kept folder.
    if (keep && keep(it->path())) {
      answered.push_back(it->path());
      continue;
    }
    auto to = keep_unimported(upload, it->path());
    if (!to) {
      ZV_ERROR(kFtpTarget, "[FTP] fichier resté dans le dossier upload : {} ({})",
               it->path().string(), to.error());
      // One file that cannot be moved stays where it is and does not stop the sweep.
      continue;
    }
    ZV_WARN(kFtpTarget, "[FTP] fichier non importé d'une séance précédente, conservé : {}",
            to->string());
    ++kept;
  }
  if (kept)
    ZV_INFO(kFtpTarget, "[FTP] {} fichier(s) conservé(s) dans {}", kept,
            (upload / kKeptFolderName).string());
  return answered;
}

}  // namespace zv::ftp_server
