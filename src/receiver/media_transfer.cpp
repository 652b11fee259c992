/*
 * Moves picture files both ways between the catalogue and the paired server over HTTPS, each file
 * being addressed by the hash of its content. sync_media drives a run: it refreshes the avatar
 * hashes, uploads, downloads, clears erased avatars and fetches new ones, with one Phase carrying
 * the client, the headers and the report through these steps. Work lists are read under the
 * catalogue lock, which is let go before a request is sent. Failed hashes are kept in a log shared
 * by the whole process, which decides when each may be tried again. Erasures asked for here are
 * forwarded separately, by forward_media_erasures.
 */
#include "zelvio/receiver/media_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <vector>

#include "sync_internal.h"
#include "zelvio/catalog/patients/patient_writes.h"
#include "zelvio/catalog/photos/photo_paths.h"
#include "zelvio/catalog/store/catalog_paths.h"
#include "zelvio/catalog/store/held_media.h"
#include "zelvio/catalog/store/long_write_record.h"
#include "zelvio/catalog/store/photo_files.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/hashing/hashing.h"
#include "zelvio/core/http_status.h"
#include "zelvio/core/log.h"
#include "zelvio/core/test_seams.h"
#include "zelvio/host/paths.h"
#include "zelvio/receiver/api.h"
#include "zelvio/receiver/client.h"
#include "zelvio/receiver/media_sync.h"
#include "zelvio/settings/proxy_settings.h"
#include "zelvio/settings/system_info.h"

namespace zv::receiver {

namespace {

constexpr const char* kLog = "zelvio_lib::receiver::media_sync";

const char* word(MediaDirection d) {
  return d == MediaDirection::Reception ? "réception" : "envoi";
}
// For messages only; URLs, file names and comparisons use the full hash.
std::string short_hash(const std::string& h) { return h.substr(0, 12); }

// The hash comes from a replicated row and becomes a file name in the staging folder, so nothing
// but 0-9 and a-f may pass: no separator, no dot, no capital. An empty hash is refused too.
bool is_lower_hex(const std::string& h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

void emit_progress(const host::App& app, const char* stage, std::uint64_t done, std::uint64_t total,
                   std::uint64_t bytes) {
  (void)app.emit("sync:progress", SyncProgress{stage, done, total, bytes}.to_json());
}

std::string base_url(const ReceiverPairing& t) { return "https://" + t.address; }

}  // namespace

// ---- catalogue side ----

Result<fs::path> media_staging_dir() {
  // The local data folder stands in when there is no cache folder. Partial downloads stay here
  // between runs, which is what lets receive_staged resume them.
  auto base = host::app_cache_dir();
  if (!base) base = host::app_local_data_dir();
  if (!base) return fail("dossier de cache introuvable");
  const fs::path dir = *base / "receiver-staging";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("dossier de transit : " + error_code_text(ec));
  return dir;
}

// Both halves of the query share one row shape: a photo leaves the patient column empty and an
// avatar leaves the path column empty, and the loop tells them apart by that. The same content at
// two paths gives two items; once the first is sent, the second finds the server complete.
Result<std::vector<MediaUploadItem>> list_media_to_upload(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  const fs::path root = (*g)->config.root_path;
  struct Row {
    std::string hash, path, patient, picture;
  };
  // What the server may lack, read off the record's index of it, not every photo.
  ZV_TRY(auto rows,
         conn.query_all(
             fmt::format("SELECT DISTINCT p.raw_content_hash, p.raw_path, '', '' FROM held_media q "
                         "CROSS JOIN photos p ON p.raw_content_hash = q.hash WHERE {0} AND "
                         "p.raw_path IS NOT NULL AND p.raw_path <> '' UNION SELECT "
                         "pa.profil_picture_hash, '', pa.id, pa.profil_picture FROM held_media q "
                         "CROSS JOIN patients pa ON pa.profil_picture_hash = q.hash WHERE {0} AND "
                         "pa.profil_picture IS NOT NULL AND pa.profil_picture <> ''",
                         catalog::kHeldMediaToOffer),
             {}, [](const sql::Row& r) -> Result<Row> {
               Row x;
               ZV_TRY(x.hash, r.get<std::string>(0));
               ZV_TRY(x.path, r.get<std::string>(1));
               ZV_TRY(x.patient, r.get<std::string>(2));
               ZV_TRY(x.picture, r.get<std::string>(3));
               return x;
             }));
  std::vector<MediaUploadItem> out;
  for (const auto& r : rows) {
    std::optional<fs::path> path;
    if (!r.patient.empty()) {
      // An avatar: ids and names from rows become path components only when plain.
      if (catalog::is_plain_component(r.patient) && catalog::is_plain_component(r.picture))
        path = catalog::profile_folder((*g)->config.media_path, r.patient) / r.picture;
    } else if (auto p = catalog::resolve_inside_root(root, r.path)) {
      path = *p;
    }
    std::error_code ec;
    // A row whose file is not on this disk is passed over without an error, as it has nothing to
    // send.
    if (path && fs::is_regular_file(*path, ec)) out.push_back({r.hash, *path});
  }
  return out;
}

namespace {

// Where an original of the picture lies now, inside the catalogue.
Result<std::optional<fs::path>> original_now(catalog::CatalogState& state,
                                             const std::string& hash) {
  // Takes the lock itself, so the caller must not hold it. A path outside the catalogue's root is
  // treated as not found, and upload_one then fails on the path it was first given.
  ZV_TRY(auto g, lock_catalog(state));
  ZV_TRY(auto found, catalog::find_raw_path_by_content_hash(**g, hash));
  if (found && !catalog::is_strictly_inside((*g)->config.root_path, *found)) found.reset();
  return found;
}

}  // namespace

// Called after an upload and also after a verified download, since either one proves that the
// server has the whole content.
Status mark_media_uploaded(catalog::CatalogState& state, const std::string& hash) {
  ZV_TRY(auto g, lock_catalog(state));
  return catalog::note_held_by_server((*g)->conn, hash);
}

// The latest sessions come first, so when a run stops for lack of disk space the most recent
// pictures are already here; the id settles ties and keeps the order stable. A missing orientation
// reads as 1, while the file name and size may stay unknown.
Result<std::vector<MediaDownloadItem>> list_media_to_download(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  return (*g)->conn.query_all(
      std::string("SELECT p.id, p.raw_content_hash, s.patient_id, p.session_id, "
                  "p.original_filename, COALESCE(p.orientation, 1), p.byte_size FROM photos p "
                  "CROSS JOIN sessions s ON s.id = p.session_id WHERE ") +
          kPhotoAwaitingMedia + " ORDER BY s.captured_at DESC, p.id ASC",
      {}, [](const sql::Row& r) -> Result<MediaDownloadItem> {
        MediaDownloadItem i;
        ZV_TRY(i.photo_id, r.get<std::string>(0));
        ZV_TRY(i.hash, r.get<std::string>(1));
        ZV_TRY(i.patient_id, r.get<std::string>(2));
        ZV_TRY(i.session_id, r.get<std::string>(3));
        ZV_TRY(i.original_filename, r.get<std::optional<std::string>>(4));
        ZV_TRY(i.orientation, r.get<std::int32_t>(5));
        ZV_TRY(i.byte_size, r.get<std::optional<std::int64_t>>(6));
        return i;
      });
}

// Tells a picture replaced on this workstation from one announced by the server. The file's hash
// is compared with the one last noted in avatar_local_state, not with the row's, which may already
// describe a newer picture. With A noted, A on disk and B in the row, nothing changes here and
// list_avatars_to_download asks for B. With A noted and C on disk, the change was made here, so
// both the row and the note become C.
Status refresh_local_avatar_hashes(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  sql::Db& conn = (*g)->conn;
  ZV_TRY_VOID(catalog::ensure_avatar_local_state(conn));
  struct Row {
    std::string id, picture;
    std::optional<std::string> hash, file_hash;
  };
  ZV_TRY(auto rows,
         conn.query_all("SELECT p.id, p.profil_picture, p.profil_picture_hash, a.file_hash FROM "
                        "patients p LEFT JOIN avatar_local_state a ON a.patient_id = p.id WHERE "
                        "p.profil_picture IS NOT NULL AND p.profil_picture <> ''",
                        {}, [](const sql::Row& r) -> Result<Row> {
                          Row x;
                          ZV_TRY(x.id, r.get<std::string>(0));
                          ZV_TRY(x.picture, r.get<std::string>(1));
                          ZV_TRY(x.hash, r.get<std::optional<std::string>>(2));
                          ZV_TRY(x.file_hash, r.get<std::optional<std::string>>(3));
                          return x;
                        }));
  for (const auto& r : rows) {
    if (!catalog::is_plain_component(r.id) || !catalog::is_plain_component(r.picture)) continue;
    auto h = hashing::hash_file_blake3(catalog::profile_folder((*g)->config.media_path, r.id) /
                                       r.picture);
    // A file that is missing or cannot be read leaves the row and the note as they were.
    if (!h) continue;
    if (!r.file_hash) {
      ZV_TRY_VOID(conn.execute(
          "INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)",
          {r.id, *h}));
      // On first sight of a file, a hash already in the row is kept: it may announce a picture not
      // yet received, and overwriting it would put the old one back in its place.
      if (!r.hash || r.hash->empty())
        ZV_TRY_VOID(catalog::set_profile_picture_hash(conn, r.id, *h));
    } else if (*r.file_hash != *h) {
      // The row goes before the note: if the second write fails, the note still differs from the
      // file and the next run does both again.
      ZV_TRY_VOID(catalog::set_profile_picture_hash(conn, r.id, *h));
      ZV_TRY_VOID(conn.execute("UPDATE avatar_local_state SET file_hash = ?1 WHERE patient_id = ?2",
                               {*h, r.id}));
    }
  }
  return {};
}

// Must run after refresh_local_avatar_hashes. Otherwise a picture just replaced here would differ
// from the row's old hash, and the server's copy would be fetched over it.
Result<std::vector<AvatarDownload>> list_avatars_to_download(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  struct Row {
    std::string id, hash;
    std::optional<std::string> picture;
  };
  ZV_TRY(auto rows,
         (*g)->conn.query_all("SELECT id, profil_picture_hash, profil_picture FROM patients WHERE "
                              "profil_picture_hash IS NOT NULL AND profil_picture_hash <> ''",
                              {}, [](const sql::Row& r) -> Result<Row> {
                                Row x;
                                ZV_TRY(x.id, r.get<std::string>(0));
                                ZV_TRY(x.hash, r.get<std::string>(1));
                                ZV_TRY(x.picture, r.get<std::optional<std::string>>(2));
                                return x;
                              }));
  std::vector<AvatarDownload> out;
  for (const auto& r : rows) {
    const std::string name = r.picture.value_or("profile.jpg");
    if (!catalog::is_plain_component(r.id) || !catalog::is_plain_component(name)) continue;
    const fs::path target = catalog::profile_folder((*g)->config.media_path, r.id) / name;
    auto h = hashing::hash_file_blake3(target);
    // A file that does not exist cannot be hashed, so it is listed just like one with other
    // content.
    if (!h || *h != r.hash) out.push_back({r.id, r.hash, target});
  }
  return out;
}

Result<std::uint64_t> clear_erased_avatars(catalog::CatalogState& state) {
  ZV_TRY(auto g, lock_catalog(state));
  ZV_TRY(std::int64_t n, catalog::clear_erased_profile_pictures((*g)->conn));
  return std::uint64_t(n);
}

Status place_media_file(const fs::path& source, const fs::path& destination) {
  // A row names the file once this answers: its bytes, then its name, go to disk first.
  if (auto synced = sync_file(source); !synced)
    return fail("placement du média : " + synced.error());
  std::error_code ec;
  // A rename replaces a file already at the destination without a word, so the caller must pass a
  // free name; download_one gets it from free_raw_destination.
  fs::rename(source, destination, ec);
  if (!ec) {
    if (auto named = sync_directory(destination.parent_path()); !named)
      return fail("placement du média : " + named.error());
    return {};
  }
  // The rename fails when the staging folder lies on another file system. The source is removed
  // only once the copy is on disk, and a failed removal is ignored because the destination is
  // already complete.
  if (auto copied = copy_file_durably(source, destination); !copied)
    return fail("placement du média : " + copied.error());
  fs::remove(source, ec);
  return {};
}

// ---- failure log and disk guard ----

bool MediaFailureLog::retry_due(MediaDirection d, const std::string& hash) {
  // A hash without an entry is due, and so is one whose last failure was a 404 on reception, as
  // that leaves no next_attempt. The others wait for their time to pass.
  std::lock_guard l(m_);
  auto it = entries_.find({d, hash});
  if (it == entries_.end() || !it->second.next_attempt) return true;
  return now_() >= *it->second.next_attempt;
}

// Counts a failure for this direction and hash, sets when to try again and decides whether it
// deserves a log line. Sending and receiving the same hash have separate entries.
void MediaFailureLog::note_failure(MediaDirection d, const std::string& hash,
                                   const std::string& error, const std::string& detail) {
  std::lock_guard l(m_);
  const auto now = now_();
  auto [it, fresh] = entries_.try_emplace({d, hash});
  Entry& e = it->second;
  // last_report starts with the first failure, so the hourly reminder below is counted from there.
  if (fresh) e.first_failure = e.last_report = now;
  ++e.attempts;
  const std::string part = detail.empty() ? "" : " (" + detail + ")";
  const bool not_sent_yet =
      d == MediaDirection::Reception && error.find("404") != std::string::npos;
  // A 404 on reception means that the sending workstation has not delivered the file yet. No wait
  // is set, so the hash is asked for at each run and arrives soon after it is sent.
  if (not_sent_yet) {
    e.next_attempt.reset();
    if (e.attempts == 1) {
      ZV_INFO(kLog, "[Media] réception {} : {} — pas encore envoyé par le poste de capture{}",
              short_hash(hash), error, part);
      return;
    }
  } else {
    // The wait doubles from 30 s: 30, 60, 120, 240, 480, 960, then 1800 from the seventh failure
    // on, where 30 << 6 = 1920 is cut down. Bounding the shift also keeps a long series of
    // failures from overflowing.
    const auto wait =
        std::min<std::int64_t>(30ll << std::min<std::uint32_t>(e.attempts - 1, 6), 1800);
    e.next_attempt = now + std::chrono::seconds(wait);
    if (e.attempts == 1) {
      ZV_WARN(kLog, "[Media] {} {} : {}{}", word(d), short_hash(hash), error, part);
      // This failure has just been logged as a warning, so what follows is limited to the hourly
      // reminders.
      e.escalated = true;
      return;
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(now - e.first_failure).count();
  // Past this test come only hashes whose first failure was a 404 and which still fail ten minutes
  // later, and they get one warning. With 404s at 0, 300 and 700 s, the first is logged as
  // information, the second is silent and the third warns with "11 min". After that, at most one
  // line an hour.
  if (elapsed < 600 || e.escalated) {
    if (now - e.last_report >= std::chrono::seconds(3600)) {
      ZV_WARN(kLog, "[Media] {} {} : toujours en échec depuis {} min ({} essais) : {}{}", word(d),
              short_hash(hash), elapsed / 60, e.attempts, error, part);
      e.last_report = now;
    }
    return;
  }
  ZV_WARN(kLog,
          "[Media] réception {} : toujours {} après {} min ({} essais) — le fichier n'est jamais "
          "arrivé sur le serveur{}",
          short_hash(hash), error, elapsed / 60, e.attempts, part);
  e.escalated = true;
  e.last_report = now;
}

void MediaFailureLog::note_success(MediaDirection d, const std::string& hash) {
  std::lock_guard l(m_);
  auto it = entries_.find({d, hash});
  // A transfer that never failed logs nothing here. Removing the entry makes a later failure start
  // again at one attempt and a 30 s wait.
  if (it == entries_.end()) return;
  ZV_INFO(
      kLog, "[Media] {} {} : réussi après {} échec(s) en {} s", word(d), short_hash(hash),
      it->second.attempts,
      std::chrono::duration_cast<std::chrono::seconds>(now_() - it->second.first_failure).count());
  entries_.erase(it);
}

// One log for the whole process: the waits carry over from one sync_media run to the next but are
// forgotten at restart.
MediaFailureLog& media_failure_log() {
  static MediaFailureLog log;
  return log;
}

// Logs changes of state only. exchange returns the previous value, so repeated runs on a full disk
// give one warning, and the first run without a shortage gives one line of resumption.
void report_reception_disk_state(const std::optional<DiskShortage>& shortage) {
  static std::atomic<bool> suspended{false};
  if (shortage) {
    if (!suspended.exchange(true))
      ZV_WARN(kLog,
              "[Media] réception suspendue : disque de ce poste presque plein ({} Mo libres, {} Mo "
              "nécessaires)",
              shortage->free / 1048576, shortage->needed / 1048576);
  } else if (suspended.exchange(false)) {
    ZV_INFO(kLog, "[Media] réception reprise : place disponible sur le disque");
  }
}

// ---- transfers ----

namespace {

// What the steps of one run share. It holds references to the arguments of sync_media and must not
// outlive that call.
struct Phase {
  const host::App& app;
  catalog::CatalogState& state;
  const ReceiverPairing& target;
  HttpClient client;
  std::vector<std::pair<std::string, std::string>> headers;
  MediaSyncReport report;
};

// Asks the server what it has before sending anything. complete_before tells the caller that the
// content was already there, which counts as a success but not as an upload.
Status upload_one(Phase& p, const MediaUploadItem& item, std::uint64_t& bytes_sent,
                  bool& complete_before) {
  HttpRequest q = http_get(base_url(p.target) + "/media/" + item.hash + "/state", p.headers);
  auto sent = p.client.send(q);
  if (auto* e = std::get_if<HttpError>(&sent)) return fail(describe_error_chain(*e));
  auto state = read_server_json<StateResp>(std::get<HttpResponse>(sent));
  if (auto* e = std::get_if<ServerAnswerError>(&state)) return fail(e->text());
  const StateResp& s = std::get<StateResp>(state);
  complete_before = s.complete;
  if (s.complete) return {};
  // A move made since the list was read has given the original another name: the picture is
  // sent from there, not put off as a failed transfer.
  fs::path path = item.path;
  if (std::error_code ec; !fs::is_regular_file(path, ec)) {
    ZV_TRY(auto moved, original_now(p.state, item.hash));
    if (moved) path = *moved;
  }
  ZV_TRY_VOID(check_regular_file(path));
  // Sized by the open file, which a move's removal of the old name leaves whole.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail(last_os_error_text());
  const auto end = in.tellg();
  if (end < 0) return fail(last_os_error_text());
  const std::uint64_t total = std::uint64_t(end);
  // An upload cut short goes on from what the server kept: with 4000 bytes held out of 10000,
  // reading starts at byte 4000.
  std::uint64_t offset = s.partialBytes;
  in.seekg(std::streamoff(offset));
  std::string chunk;
  while (offset < total) {
    chunk.resize(std::size_t(std::min(kUploadChunk, total - offset)));
    in.read(chunk.data(), std::streamsize(chunk.size()));
    chunk.resize(std::size_t(in.gcount()));
    // The file shrank after it was measured. Without this exit the offset would stop moving and
    // the loop would send empty pieces for ever.
    if (chunk.empty()) return fail("fichier plus court qu'annoncé");
    HttpRequest put;
    put.method = "PUT";
    // Each piece states its own offset and the full size, so a break between two pieces loses only
    // the piece under way.
    put.url =
        fmt::format("{}/media/{}?offset={}&total={}", base_url(p.target), item.hash, offset, total);
    put.headers = p.headers;
    put.headers.emplace_back("Content-Type", "application/octet-stream");
    put.body = chunk;
    auto r = p.client.send(put);
    if (auto* e = std::get_if<HttpError>(&r)) return fail(describe_error_chain(*e));
    const long status = std::get<HttpResponse>(r).status;
    if (status < 200 || status > 299) return fail("HTTP " + std::to_string(status));
    offset += chunk.size();
  }
  // Adds the whole size, including the part the server already had; a file that fails adds nothing
  // to the progress.
  bytes_sent += total;
  return {};
}

// A failed file is noted and the next one is tried, so one bad picture does not hold up the rest.
// Failing to record a success in the catalogue does end the phase.
Status upload_phase(Phase& p) {
  ZV_TRY(auto items, list_media_to_upload(p.state));
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    // Sent before the retry test, so that files put off for later still move the progress forward.
    emit_progress(p.app, "media-push", i, items.size(), bytes);
    if (!media_failure_log().retry_due(MediaDirection::Envoi, item.hash)) continue;
    bool already = false;
    auto r = upload_one(p, item, bytes, already);
    if (!r) {
      ++p.report.failed;
      media_failure_log().note_failure(MediaDirection::Envoi, item.hash, r.error(), "");
      continue;
    }
    ++(already ? p.report.already_on_server : p.report.uploaded);
    ZV_TRY_VOID(mark_media_uploaded(p.state, item.hash));
    media_failure_log().note_success(MediaDirection::Envoi, item.hash);
  }
  if (!items.empty()) emit_progress(p.app, "media-push", items.size(), items.size(), bytes);
  return {};
}

// Receives the hash into `staged`, resuming from its length.
Result<std::uint64_t> receive_staged(Phase& p, const std::string& hash, const fs::path& staged) {
  std::error_code ec;
  // What an earlier run left in the staging file is the starting point; an error on the way keeps
  // the file for the same purpose. The value returned counts only the bytes received this time.
  const std::uint64_t offset = fs::exists(staged, ec) ? fs::file_size(staged, ec) : 0;
  HttpRequest q = http_get(base_url(p.target) + "/media/" + hash, p.headers);
  if (offset > 0) q.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
  int fd = -1;
  long status = 0;
  std::uint64_t received = 0;
  std::optional<std::string> write_error;
  // Opens the file as soon as the status is known, and only for a 2xx answer, so an error page
  // does not overwrite a partial download.
  q.on_status = [&](long s) {
    status = s;
    if (s < 200 || s > 299) return;
    // Only a 206 continues the staged bytes. A server that ignores Range answers 200 with the file
    // from its first byte, so the old bytes are cut off; appending would give a file with its
    // beginning twice.
    const int flags =
        O_WRONLY | O_CREAT | O_CLOEXEC | (s == 206 && offset > 0 ? O_APPEND : O_TRUNC);
    fd = ::open(staged.c_str(), flags, 0600);
    if (fd < 0) write_error = "fichier de transit : " + file_error_text(errno);
  };
  q.on_data = [&](std::string_view piece) {
    if (status < 200 || status > 299) return true;  // an error body, not kept
    // Returning false stops the reception; the reason is already in write_error.
    if (fd < 0) return false;
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error = "écriture du transit : " + file_error_text(errno);
        return false;
      }
      // write may take only part of the piece, so the loop goes on with what remains.
      piece.remove_prefix(std::size_t(n));
      received += std::size_t(n);
    }
    return true;
  };
  auto r = p.client.send(q);
  // Closing can be the moment when a delayed write error shows up, so its result counts unless an
  // earlier error is already known.
  if (fd >= 0 && ::close(fd) != 0 && !write_error)
    write_error = "écriture du transit : " + file_error_text(errno);
  // Looked at before the client's result: a reception stopped by on_data may also look like a
  // transport error, and the disk error is the real cause. download_phase also relies on this text
  // to recognise a full disk.
  if (write_error) return fail(*write_error);
  if (auto* e = std::get_if<HttpError>(&r)) return fail(describe_error_chain(*e));
  status = std::get<HttpResponse>(r).status;
  // The range starts past the end, as it does when the staged file was already whole. Nothing was
  // written, so this returns 0 and the hash check in download_one decides whether the file is
  // good.
  if (status == 416) return received;
  if (status < 200 || status > 299) return fail("HTTP " + std::to_string(status));
  if (fd < 0) {
    // A 2xx answer without a body: an empty file.
    std::ofstream(staged, std::ios::binary | std::ios::trunc);
  }
  return received;
}

struct ProxyChoice {
  std::uint32_t max_size;
  std::uint8_t quality;
};

// An original an older version placed before a kill cut it off from its row: at the photo's
// own name, with its content, named by no row. Taken as it is, rather than received again and
// filed under another name.
bool is_left_original(Phase& p, const fs::path& file, const fs::path& root,
                      const std::string& hash) {
  std::error_code ec;
  if (fs::symlink_status(file, ec).type() != fs::file_type::regular) return false;
  {
    // The lock lasts only for this block: hashing a large original below must not keep the
    // catalogue from others. If the catalogue or the query fails, the answer is no and the file is
    // downloaded as usual.
    auto g = lock_catalog(p.state);
    if (!g) return false;
    auto named = catalog::photos_naming((**g)->conn, catalog::stored_text(root, file),
                                        catalog::NamedAs::Original);
    if (!named || *named > 0) return false;
  }
  auto h = hashing::hash_file_blake3(file, 1024 * 1024);
  return h && *h == hash;
}

// What the download phase reads once for all its photos.
struct Reception {
  // Empty when no staging folder could be made. Photos whose original is already on this disk can
  // still be completed; the others fail one by one.
  std::optional<fs::path> staging;
  ProxyChoice proxy;
  fs::path root, media;
  catalog::CatalogConfig config;
  std::set<std::string> sessions_ready;            // whose folders stand
  std::optional<catalog::LongWriteRecord> record;  // begun with the first photo given files
};

// The session's folders, made when a file is about to land in them, once a run.
Status session_folders_ready(Reception& rc, const MediaDownloadItem& item) {
  const std::string key = item.patient_id + "/" + item.session_id;
  if (rc.sessions_ready.count(key)) return {};
  ZV_TRY_VOID(catalog::create_session_folders(rc.media, item.patient_id, item.session_id));
  // Noted only once the folders exist, so after a failure the next photo of the session tries
  // again.
  rc.sessions_ready.insert(key);
  return {};
}

Result<std::uint64_t> download_one(Phase& p, const MediaDownloadItem& item, Reception& rc) {
  // Ids from replicated rows become folders only when they are plain names.
  if (!catalog::is_plain_component(item.patient_id) ||
      !catalog::is_plain_component(item.session_id))
    return fail("Identifiant de dossier invalide : " + item.patient_id + "/" + item.session_id);
  const fs::path session = catalog::session_folder(rc.media, item.patient_id, item.session_id);
  const fs::path raw_dir = catalog::session_subfolder(session, catalog::SessionFolder::Raw);
  std::uint64_t received = 0;
  fs::path original;
  std::optional<fs::path> staged, shared;
  // The original is looked for in three places, from the least work to the most: a file of the
  // same content in the catalogue, one left at this photo's own name, then the server.
  ZV_TRY(auto found, catalog::find_raw_path_by_content_hash(p.state, item.hash, item.photo_id));
  if (found && catalog::is_strictly_inside(rc.root, *found)) shared = found;
  const fs::path named = raw_dir / received_file_name(item.original_filename, item.hash);
  if (shared) {
    ZV_INFO(kLog, "[Media] RAW déjà présent localement pour {} (partagé) — pas de téléchargement",
            item.photo_id);
  } else if (is_lower_hex(item.hash) && is_left_original(p, named, rc.root, item.hash)) {
    ZV_INFO(kLog, "[Media] RAW déjà en place pour {} — repris sans téléchargement", item.photo_id);
    original = named;
    if (rc.staging) {
      std::error_code ec;
      // A partial download of this hash is of no more use once the original is known to be in
      // place.
      fs::remove(*rc.staging / (item.hash + ".download"), ec);
    }
  } else {
    // Checked before the hash is used as a file name in the staging folder and as part of a URL.
    if (!is_lower_hex(item.hash)) return fail("hash invalide");
    if (!rc.staging) return fail("dossier de cache introuvable");
    staged = *rc.staging / (item.hash + ".download");
    ZV_TRY(received, receive_staged(p, item.hash, *staged));
    ZV_TRY(std::string got, hashing::hash_file_blake3(*staged, 1024 * 1024));
    if (got != item.hash) {
      std::error_code ec;
      // The staged file must go: kept, it would be resumed from its wrong bytes, and each later
      // run would fail the same check.
      fs::remove(*staged, ec);
      return fail(
          fmt::format("intégrité invalide ({} ≠ {})", short_hash(got), short_hash(item.hash)));
    }
    // The server holds what it sent whole: not asked about again.
    ZV_TRY_VOID(mark_media_uploaded(p.state, item.hash));
  }
  // Done only now that the content is at hand, so a failed download leaves no empty session
  // folders behind.
  ZV_TRY_VOID(session_folders_ready(rc, item));
  // A left original stays under its own name; otherwise the name is chosen after the download,
  // just before the file takes it.
  if (original.empty()) original = free_raw_destination(raw_dir, item.original_filename, item.hash);
  MediaAttachment a{item.photo_id,
                    original,
                    catalog::session_subfolder(session, catalog::SessionFolder::Proxy),
                    catalog::session_subfolder(session, catalog::SessionFolder::Thumbs),
                    rc.root,
                    item.hash.substr(0, 16),
                    item.orientation,
                    rc.proxy.max_size,
                    rc.proxy.quality};
  // Written down before they are made, so that files a kill leaves before the row names them
  // go at the next opening: otherwise the original would hold its name, and the next run
  // would file it again under another.
  const auto [proxy_file, thumb_file] = attached_media_files(a);
  std::vector<std::string> files{catalog::stored_text(rc.root, proxy_file),
                                 catalog::stored_text(rc.root, thumb_file),
                                 catalog::stored_text(rc.root, original)};
  if (!rc.record) {
    // Begun with the first photo that gets this far, so a run that places no file opens no record.
    // Later photos share the same one.
    ZV_TRY(auto begun, catalog::LongWriteRecord::begin(rc.config, std::nullopt));
    rc.record.emplace(std::move(begun));
  }
  ZV_TRY_VOID(rc.record->will_write_photo(item.photo_id, files));
  if (staged) {
    ZV_TRY_VOID(place_media_file(*staged, original));
    test_seams::slow_file_step();
  } else if (shared) {
    // Its own name for the picture, so that removing either photo leaves the other's.
    if (auto linked = link_or_copy_file(*shared, original); !linked)
      return fail("copie du média : " + linked.error());
  }
  ZV_TRY_VOID(attach_media_to_photo(p.state, a));
  // Reached only when the row names its files. A photo that failed after will_write_photo stays
  // unsettled, and finish deals with its files at the end of the phase.
  rc.record->settled(item.photo_id);
  return received;
}

Status download_phase(Phase& p) {
  ZV_TRY(auto items, list_media_to_download(p.state));
  if (items.empty()) {
    // With nothing to receive there is no shortage either, which lifts a suspension announced by
    // an earlier run.
    report_reception_disk_state(p.report.disk_shortage);
    return {};
  }
  Reception rc;
  if (auto staging = media_staging_dir()) rc.staging = *staging;
  {
    ZV_TRY(auto g, lock_catalog(p.state));
    rc.config = (*g)->config;
  }
  rc.root = rc.config.root_path;
  rc.media = rc.config.media_path;
  std::vector<fs::path> folders;
  if (rc.staging) folders.push_back(*rc.staging);
  folders.push_back(rc.root);
  // Measured once, then lowered by the bytes each download brings in. When the space cannot be
  // read there is no check beforehand, and only a disk-full error stops the loop.
  std::optional<std::uint64_t> estimate = settings::free_disk_space_for(folders);
  rc.proxy = {settings::ProxyConfig{}.proxy_max_size, settings::ProxyConfig{}.proxy_quality};
  // The built-in defaults set above remain when the settings cannot be read.
  if (auto c = settings::get_proxy_config(p.app)) rc.proxy = {c->proxy_max_size, c->proxy_quality};

  auto size_of = [](const MediaDownloadItem& item) {
    // A size that is missing, zero or negative counts as 0, so such a photo is held only to the
    // free margin.
    return item.byte_size && *item.byte_size > 0 ? std::uint64_t(*item.byte_size) : 0;
  };
  auto plus = [](std::uint64_t a, std::uint64_t b) {
    // Stops at the largest value instead of wrapping round: a wrapped sum would be tiny and would
    // let the disk check pass.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
  };
  // What this reception still needs when it stops: the files left to receive, and the margin
  // it keeps free.
  std::uint64_t left = 0;
  for (const auto& item : items) left = plus(left, size_of(item));
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::uint64_t needed = size_of(item);
    // Taken before this file is subtracted, so it includes it: with files of 10, 20 and 30 MB, a
    // stop at the second reports 50 MB plus the margin. Files put off by the retry test are
    // subtracted as well, and no longer count for those after them.
    const std::uint64_t still = plus(left, kDiskMargin);
    left -= needed;
    emit_progress(p.app, "media-pull", i, items.size(), bytes);
    if (!media_failure_log().retry_due(MediaDirection::Reception, item.hash)) continue;
    // Compares this file alone with the free space, not the whole list, so as many as fit are
    // received. The first that does not fit ends the run, even if a smaller one follows.
    if (estimate && *estimate < plus(needed, kDiskMargin)) {
      p.report.disk_shortage = DiskShortage{*estimate, still};
      break;
    }
    auto r = download_one(p, item, rc);
    if (r) {
      ++p.report.downloaded;
      bytes += *r;
      if (estimate) *estimate = *estimate > *r ? *estimate - *r : 0;
      media_failure_log().note_success(MediaDirection::Reception, item.hash);
      continue;
    }
    // A disk that fills up despite the estimate is recognised by the error's text. It ends the run
    // and is not noted as a failure of this hash, which therefore gets no retry delay.
    if (r.error().find("disque plein") != std::string::npos) {
      // The room left where the file was going: the staging folder, or the session's own.
      std::vector<fs::path> destination{catalog::session_folder(
          rc.media, item.patient_id, item.session_id, catalog::SessionFolder::Raw)};
      if (rc.staging) destination.push_back(*rc.staging);
      p.report.disk_shortage =
          DiskShortage{settings::free_disk_space_for(destination).value_or(0), still};
      break;
    }
    ++p.report.failed;
    media_failure_log().note_failure(
        MediaDirection::Reception, item.hash, r.error(),
        fmt::format("photo {}, séance {}, fichier {}", item.photo_id, item.session_id,
                    item.original_filename.value_or("?")));
  }
  // A photo left without its row (a failed attachment) loses its files here, not its name.
  if (rc.record) rc.record->finish(p.state);
  // Sent after an early stop too, so the progress always closes with done equal to total.
  emit_progress(p.app, "media-pull", items.size(), items.size(), bytes);
  report_reception_disk_state(p.report.disk_shortage);
  return {};
}

// Fetches each avatar whole into memory and checks its hash before touching the file. A transport
// error ends the pass, while a refusal or a wrong hash only skips that avatar.
Result<std::uint64_t> avatar_pass(Phase& p) {
  ZV_TRY(auto wanted, list_avatars_to_download(p.state));
  std::uint64_t received = 0;
  for (const auto& a : wanted) {
    auto r = p.client.send(http_get(base_url(p.target) + "/media/" + a.hash, p.headers));
    if (auto* e = std::get_if<HttpError>(&r)) return fail(describe_error_chain(*e));
    const HttpResponse& resp = std::get<HttpResponse>(r);
    if (resp.status < 200 || resp.status > 299) continue;
    if (hashing::blake3_hex(resp.body) != a.hash) {
      ZV_WARN(kLog, "[Media] avatar {} : intégrité invalide, ignoré", a.patient_id);
      continue;
    }
    std::error_code ec;
    fs::create_directories(a.path.parent_path(), ec);
    if (ec) return fail(error_code_text(ec));
    ZV_TRY_VOID(write_file_atomically(a.path, resp.body));
    ZV_TRY(auto g, lock_catalog(p.state));
    const std::string name = a.path.filename().empty() ? "profile.jpg" : a.path.filename().string();
    ZV_TRY_VOID(catalog::set_profile_picture((*g)->conn, a.patient_id, name));
    // Notes the hash of the file just written. Without this, the next refresh_local_avatar_hashes
    // could take the received picture for one changed on this workstation.
    ZV_TRY_VOID((*g)->conn.execute(
        "INSERT OR REPLACE INTO avatar_local_state (patient_id, file_hash) VALUES (?1, ?2)",
        {a.patient_id, a.hash}));
    ++received;
  }
  return received;
}

}  // namespace

Result<MediaSyncReport> sync_media(const host::App& app, catalog::CatalogState& state,
                                   const ReceiverPairing& target) {
  ZV_TRY(HttpClient client, receiver_http_client(target.certFingerprint, std::nullopt));
  Phase p{app, state, target, std::move(client), paired_headers(target.token), {}};
  // Comes first because both avatar directions depend on it: the upload list finds pictures by the
  // row's hash, and the download list compares files with it.
  ZV_TRY_VOID(refresh_local_avatar_hashes(state));
  ZV_TRY_VOID(upload_phase(p));
  ZV_TRY_VOID(download_phase(p));
  // From here on, errors are logged and the report is still returned, unlike the steps above,
  // whose failure fails the whole run.
  if (auto n = clear_erased_avatars(state); !n) {
    ZV_WARN(kLog, "[Media] retrait d'avatars : {}", n.error());
  } else if (*n > 0) {
    p.report.avatars += *n;
    ZV_INFO(kLog, "[Media] {} photo(s) de profil retirée(s)", *n);
  }
  if (auto n = avatar_pass(p); !n) {
    ZV_WARN(kLog, "[Media] avatars : {}", n.error());
  } else {
    // A received avatar counts both as a download and as an avatar, whereas one cleared above
    // counts only as an avatar.
    p.report.downloaded += *n;
    p.report.avatars += *n;
    if (*n > 0) ZV_INFO(kLog, "[Media] {} photo(s) de profil reçue(s)", *n);
  }
  return p.report;
}

// ---- erasures ----

Result<std::uint64_t> forward_media_erasures(catalog::CatalogState& state,
                                             const ReceiverPairing& target) {
  // Filled under the lock in the block below, then worked through without it, so the catalogue
  // stays free while the server is being asked.
  std::vector<std::string> hashes;
  {
    ZV_TRY(auto g, lock_catalog(state));
    ZV_TRY(hashes,
           (*g)->conn.query_all("SELECT hash FROM pending_media_erasures ORDER BY requested_at", {},
                                [](const sql::Row& r) { return r.get<std::string>(0); }));
  }
  if (hashes.empty()) return std::uint64_t(0);
  ZV_TRY(HttpClient client, receiver_http_client(target.certFingerprint, std::nullopt));
  const auto headers = paired_headers(target.token);
  std::uint64_t erased = 0;
  for (const auto& hash : hashes) {
    HttpRequest q = http_get(base_url(target) + "/media/" + hash, headers);
    q.method = "DELETE";
    auto r = client.send(q);
    if (auto* e = std::get_if<HttpError>(&r)) {
      ZV_WARN(kLog, "[Art.17] effacement {} injoignable ({}) — nouvel essai au prochain cycle",
              hash, describe_error_chain(*e));
      // The request stays in pending_media_erasures and the next hash is tried.
      continue;
    }
    const long status = std::get<HttpResponse>(r).status;
    // A 404 is as good as a deletion: the server does not have the file. It also settles a repeat,
    // when the server had erased the file but the catalogue could not be opened to remove the
    // request.
    if (status == 204 || status == 404) {
      ++erased;
      if (auto g = catalog::lock_open_catalog(state)) {
        (void)(**g)->conn.execute("DELETE FROM pending_media_erasures WHERE hash = ?1", {hash});
        // The server holds it no more: the same picture imported again is sent again.
        (void)catalog::forget_held_by_server((**g)->conn, hash);
      }
    } else if (status == 409) {
      ZV_INFO(kLog,
              "[Art.17] {} encore référencé par une autre fiche — effacement serveur non requis",
              hash);
    } else {
      ZV_WARN(kLog, "[Art.17] effacement {} refusé ({} {}) — nouvel essai au prochain cycle", hash,
              status, http_reason_phrase(status, "<unknown status code>"));
    }
  }
  return erased;
}

}  // namespace zv::receiver
