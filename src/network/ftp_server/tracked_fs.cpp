#include "tracked_fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio/awaitable.hpp>

#include "upload_names.h"
#include "zelvio/core/errors.h"
#include "zelvio/core/files.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/network/ftp_integrity/completeness.h"
#include "zelvio/network/ftp_server/upload_dir.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

bool is_provisional_name(const fs::path& path) {
  const auto ext = lower_extension(path.filename().string(), LeadingDot::starts_the_extension);
  return ext == "tmp" || ext == "part" || ext == "partial" || ext == "crdownload";
}

namespace {

ordered_json file_event(const std::string& filename, std::uint64_t bytes) {
  ordered_json j;
  j["filename"] = filename;
  j["bytes"] = bytes;
  return j;
}

// Counts the bytes of one upload, keeps its activity time and sends progress at most every
// 250 ms.
class ProgressReader final : public ByteSource {
 public:
  ProgressReader(host::App app, std::string filename, ByteSource& inner,
                 std::shared_ptr<std::atomic<std::uint64_t>> activity, std::uint64_t total)
      : app_(std::move(app)),
        filename_(std::move(filename)),
        inner_(inner),
        activity_(std::move(activity)),
        total_(total),
        last_emit_ms_(now_ms()) {}
  asio::awaitable<Result<std::size_t>> read(asio::mutable_buffer into) override {
    auto n = co_await inner_.read(into);
    if (n && *n > 0) {
      const auto now = now_ms();
      activity_->store(now);
      total_ += *n;
      if ((now > last_emit_ms_ ? now - last_emit_ms_ : 0) >= 250) {
        last_emit_ms_ = now;
        (void)app_.emit("ftp:upload-progress", file_event(filename_, total_));
      }
    }
    co_return std::move(n);
  }

 private:
  host::App app_;
  std::string filename_;
  ByteSource& inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> activity_;
  std::uint64_t total_;
  std::uint64_t last_emit_ms_;
};

std::string virtual_parent(const std::string& p) {
  auto parent = fs::path(p).parent_path().generic_string();
  return parent.empty() ? "/" : parent;
}
std::string virtual_name(const std::string& p) { return fs::path(p).filename().string(); }
std::string virtual_join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// What the client must never reach: the kept folder, and the private names of uploads.
bool hidden_path(const std::string& p) {
  bool first = true;
  for (const auto& part : fs::path(p).relative_path()) {
    const std::string name = part.string();
    if ((first && name == kKeptFolderName) || is_kept_apart_name(name)) return true;
    first = false;
  }
  return false;
}

Err refused() { return fail("Chemin refusé"); }

class TrackedFs final : public Storage {
 public:
  TrackedFs(fs::path root, std::shared_ptr<FtpTransfers> transfers,
            std::shared_ptr<IngestSender> tx, host::App app, ingest::SessionNote sent_for)
      : inner_(make_fs_storage(root)),
        root_(std::move(root)),
        transfers_(std::move(transfers)),
        ingest_tx_(std::move(tx)),
        app_(std::move(app)),
        sent_for_(std::move(sent_for)) {}

  Result<FileInfo> metadata(const std::string& p) override {
    if (hidden_path(p)) return refused();
    auto m = inner_->metadata(own_name(p));
    // A camera back on a new connection asks how much of its cut upload arrived before it
    // resumes: the one cut upload of the name answers, as its continuation would go on with it.
    if (!m && !own_.contains(p)) {
      const auto cuts = transfers_->cut.standing(full_path(p));
      if (cuts.size() == 1) m = inner_->metadata(virtual_path(cuts.front()));
    }
    if (m && p != "/") m->name = virtual_name(p);
    return m;
  }
  Result<std::vector<FileInfo>> list(const std::string& p) override {
    if (hidden_path(p)) return refused();
    ZV_TRY(auto entries, inner_->list(p));
    // This session's files show under the names it sent them by; another file under such a
    // name is not the one it means.
    std::map<std::string, std::string> shown_as;
    std::set<std::string> shadowed;
    for (const auto& [asked, stored] : own_) {
      if (virtual_parent(asked) != p) continue;
      shadowed.insert(virtual_name(asked));
      shown_as[virtual_name(stored)] = virtual_name(asked);
    }
    std::vector<FileInfo> out;
    for (auto& e : entries) {
      // A cut upload shows to the session that sent it, under the name it sent.
      if (auto it = shown_as.find(e.name); it != shown_as.end())
        e.name = it->second;
      else if (shadowed.contains(e.name) || is_kept_apart_name(e.name) ||
               (p == "/" && e.name == kKeptFolderName))
        continue;
      out.push_back(std::move(e));
    }
    return out;
  }
  Result<ReadFile> get(const std::string& p, std::uint64_t o) override {
    if (hidden_path(p)) return refused();
    return inner_->get(own_name(p), o);
  }
  Status del(const std::string& p) override {
    if (hidden_path(p)) return refused();
    const std::string stored = own_name(p);
    ZV_TRY_VOID(inner_->del(stored));
    ingest::drop_session_note(full_path(stored));
    own_.erase(p);
    return {};
  }
  Status mkd(const std::string& p) override {
    if (hidden_path(p)) return refused();
    return inner_->mkd(p);
  }
  Status rmd(const std::string& p) override {
    if (hidden_path(p)) return refused();
    return inner_->rmd(p);
  }
  Status cwd(const std::string& p) override {
    if (hidden_path(p)) return refused();
    return inner_->cwd(p);
  }

  asio::awaitable<Result<std::uint64_t>> put(ByteSource& in, const std::string& path,
                                             std::uint64_t offset, bool append) override {
    const std::string filename = virtual_name(path);
    auto guard = begin_transfer(transfers_);
    (void)app_.emit("ftp:upload-start", file_event(filename, offset));
    ProgressReader reader(app_, filename, in, guard->activity(), offset);
    auto r = co_await receive(reader, path, offset, append);
    if (!r) {
      (void)app_.emit("ftp:upload-failed", file_event(filename, 0));
      ZV_WARN(kFtpTarget, "[FTP] envoi interrompu : {} ({})", full_path(own_name(path)).string(),
              r.error());
      co_return std::move(r).take_error();
    }
    const auto [bytes, stored] = *r;
    const fs::path full = full_path(stored);
    ZV_INFO(kFtpTarget, "[FTP] envoi terminé : {} ({} octets, reprise à {})", full.string(), bytes,
            offset);
    if (stored != path)
      ZV_INFO(kFtpTarget, "[FTP] {} déjà pris, reçu sous : {}", path, full.string());
    if (is_cut_upload_name(full.filename().string())) {
      // Told as the hand-off tells a picture cut short; nothing of it goes to the import.
      (void)app_.emit("ftp:incomplete", ordered_json{{"filename", filename}});
    } else if (is_provisional_name(full)) {
      ZV_INFO(kFtpTarget, "[FTP] nom provisoire, ingestion au renommage : {}", full.string());
    } else {
      queue_for_ingest(full);
    }
    // The upload leaves `receiving` only now that its file is queued.
    guard.reset();
    co_return bytes;
  }

  Status check_continuation(const std::string& path, std::uint64_t offset, bool append) override {
    if (hidden_path(path)) return {};  // `put` refuses it, as any upload of it
    auto from = continued_file(path, offset, append);
    if (from) return {};
    ZV_WARN(kFtpTarget, "[FTP] reprise refusée : {} ({})", full_path(path).string(), from.error());
    (void)app_.emit("ftp:upload-failed", file_event(virtual_name(path), 0));
    return std::move(from).take_error();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (hidden_path(from) || hidden_path(to)) return refused();
    const std::string source = own_name(from);
    ZV_TRY(auto m, inner_->metadata(source));
    if (m.is_dir || from == "/" || to == "/") {
      ZV_TRY_VOID(inner_->rename(source, to));
      own_.erase(from);
      return {};
    }
    if (from == to) return {};
    // The new name never replaces a file: a picture waiting for its import may hold it.
    if (auto d = inner_->metadata(virtual_parent(to)); !d || !d->is_dir)
      return fail(d ? os_error_text(ENOTDIR) : d.error());
    const bool whole =
        is_provisional_name(full_path(to)) || ftp_integrity::check_file_complete(full_path(source));
    ZV_TRY(auto placed, place(source, whole ? to : cut_virtual_name(to), {}, to));
    ingest::drop_session_note(full_path(source));
    if (whole) placed = take_over_incomplete(to, placed);
    if (whole && placed == to) drop_cut_uploads(to);
    own_.erase(from);
    const fs::path target = full_path(placed);
    // A file renamed to a final name is taken even when its old name was final too, so that
    // a picture renamed after its upload is not lost; the import's duplicate check keeps a
    // second row away when the old name was imported already.
    if (!is_provisional_name(target)) {
      ZV_INFO(kFtpTarget, "[FTP] renommé après envoi : {}", target.string());
      queue_for_ingest(target);
    }
    return {};
  }

 private:
  fs::path full_path(const std::string& virtual_path) const {
    return root_ / fs::path(virtual_path).relative_path();
  }
  std::string virtual_path(const fs::path& full) const {
    return "/" + full.lexically_relative(root_).generic_string();
  }
  // The file that a continuation of `path` goes on with: this session's own file of that name,
  // else the one cut upload of that name that still stands, wherever it is, else the file under
  // the name; nothing for an APPE of a name that holds none, which starts a file. Refused when
  // that file arrived whole under a final name (it is then another camera's picture, most
  // likely one that took the name from the cut file), when it is missing, when a REST points
  // past its end, or when two cut uploads of the name stand.
  Result<std::optional<std::string>> continued_file(const std::string& path, std::uint64_t offset,
                                                    bool append) {
    std::string from = own_name(path);
    if (!own_.contains(path)) {
      const auto cuts = transfers_->cut.standing(full_path(path));
      if (cuts.size() > 1)
        return fail("Reprise refusée : plusieurs envois interrompus sous ce nom");
      if (cuts.size() == 1) from = virtual_path(cuts.front());
    }
    const auto m = inner_->metadata(from);
    if (!m || m->is_dir) {
      if (append) return std::optional<std::string>();
      return fail("Reprise refusée : aucun envoi interrompu sous ce nom");
    }
    if (!append && offset > m->size)
      return fail(fmt::format("Reprise refusée : position au-delà de la fin du fichier ({} octets)",
                              m->size));
    if (!is_unfinished(path, from))
      return fail("Reprise refusée : le fichier de ce nom est arrivé entier");
    return std::optional<std::string>(from);
  }
  // Whether the file at `stored` may still grow: a provisional name, an upload of `path` that
  // broke off, or a picture cut short.
  bool is_unfinished(const std::string& path, const std::string& stored) {
    const fs::path full = full_path(stored);
    if (is_provisional_name(full)) return true;
    const auto cuts = transfers_->cut.standing(full_path(path));
    return std::find(cuts.begin(), cuts.end(), full) != cuts.end() ||
           !ftp_integrity::check_file_complete(full);
  }
  // The bytes go to a private name beside the target, so that no other upload of that name
  // and no import reads them half-written; a continuation (REST, APPE) takes the file it
  // continues there first. Complete or cut, they then take a free name, where a cut upload
  // waits for its continuation. Answers the bytes written and the file's virtual path.
  asio::awaitable<Result<std::pair<std::uint64_t, std::string>>> receive(ByteSource& in,
                                                                         const std::string& path,
                                                                         std::uint64_t offset,
                                                                         bool append) {
    if (hidden_path(path)) co_return refused();
    const std::string folder = virtual_parent(path);
    if (auto d = inner_->metadata(folder); !d || !d->is_dir)
      co_return fail(d ? os_error_text(ENOTDIR) : d.error());
    const std::string receiving = virtual_join(folder, new_private_upload_name());
    const std::string own = own_name(path);
    std::optional<std::string> continued;
    if (append || offset > 0) {
      // Looked at and taken in one step: no take-over gives its name to another file between.
      const auto held = hold_name_changes();
      auto from = continued_file(path, offset, append);
      if (!from) co_return std::move(from).take_error();
      if (*from) {
        if (auto moved = inner_->rename(**from, receiving); !moved)
          co_return std::move(moved).take_error();
        continued = **from;
      }
    }
    auto r = co_await inner_->put(in, receiving, offset, append);
    // A fresh upload of a provisional name this session already holds replaces its own file:
    // the client starts that file again. A picture's name is never replaced.
    const bool replace =
        !continued && !append && offset == 0 && is_provisional_name(path) && own_.contains(path);
    std::error_code ec;
    if (!r && !continued && !fs::exists(full_path(receiving), ec))
      co_return std::move(r).take_error();
    // A transfer that broke off, or ended before the picture did (the client closed its data
    // connection early), is kept apart: under the camera's name it would pass for a picture.
    const Status complete =
        !r || is_provisional_name(full_path(path))
            ? Status{}
            : ftp_integrity::check_file_complete(full_path(receiving), full_path(path));
    const bool whole = r && complete;
    auto placed = place(receiving, whole ? path : cut_virtual_name(path),
                        replace ? own : std::string(), path);
    if (!placed) {
      ZV_ERROR(kFtpTarget, "[FTP] fichier reçu resté sous son nom provisoire : {} ({})",
               full_path(receiving).string(), placed.error());
      co_return std::move(placed).take_error();
    }
    if (!whole) {
      // Another session of the same camera may continue it, wherever the name went.
      if (const auto stamp = stamp_file(full_path(*placed), /*follow_links=*/false))
        transfers_->cut.remember(full_path(path), full_path(*placed), *stamp);
      if (!r) co_return std::move(r).take_error();
      ZV_WARN(kFtpTarget, "[FTP] photo incomplète, non importée : {} ({})",
              full_path(*placed).string(), complete.error());
      co_return std::pair{*r, *placed};
    }
    const std::string at = take_over_incomplete(path, *placed);
    if (at == path) drop_cut_uploads(path);
    co_return std::pair{*r, at};
  }
  // A camera sends a cut picture again under its name: the whole one takes that name from the
  // incomplete one, which was never imported. Answers where the file at `placed` now is.
  std::string take_over_incomplete(const std::string& wanted, const std::string& placed) {
    if (placed == wanted || !take_name_from_incomplete(full_path(placed), full_path(wanted)))
      return placed;
    own_[wanted] = wanted;
    return wanted;
  }
  // A whole picture under a name ends the cut uploads of that name, which were never imported:
  // a camera that sends a cut picture again whole leaves one file of it.
  void drop_cut_uploads(const std::string& wanted) {
    const auto held = hold_name_changes();
    auto cuts = transfers_->cut.standing(full_path(wanted));
    cuts.push_back(cut_name(full_path(wanted)));
    for (const auto& c : cuts) {
      std::error_code ec;
      if (!is_cut_upload_name(c.filename().string()) ||
          !fs::is_regular_file(fs::symlink_status(c, ec)))
        continue;
      if (fs::remove(c, ec))
        ZV_INFO(kFtpTarget, "[FTP] envoi incomplet remplacé par le même nom reçu entier : {}",
                c.string());
    }
  }
  // The file this session means by a name: the one it stored under it, wherever that went.
  std::string own_name(const std::string& p) const {
    auto it = own_.find(p);
    return it == own_.end() ? p : it->second;
  }
  std::string cut_virtual_name(const std::string& wanted) const {
    return virtual_path(cut_name(full_path(wanted)));
  }
  // Moves `from` to `wanted` or a free numbered form of it (over `replacing` when given), and
  // remembers that this session's `as` is that file; answers its virtual path.
  Result<std::string> place(const std::string& from, const std::string& wanted,
                            const std::string& replacing, const std::string& as) {
    std::string stored;
    if (!replacing.empty() &&
        ::rename(full_path(from).c_str(), full_path(replacing).c_str()) == 0) {
      stored = replacing;
    } else {
      ZV_TRY(auto to, move_to_free_name(full_path(from), full_path(wanted)));
      stored = virtual_path(to);
    }
    own_[as] = stored;
    return stored;
  }
  void queue_for_ingest(const fs::path& path) {
    // Before the camera is told the picture arrived: a kill or a power cut from here on leaves
    // it, under its name, for the session it was sent for.
    if (!is_cut_upload_name(path.filename().string())) {
      if (auto noted = ingest::note_session(path, sent_for_); !noted)
        ZV_WARN(kFtpTarget, "[FTP] séance de {} non notée : {}", path.string(), noted.error());
      // The bytes (and a note on the file) whatever became of the note.
      if (auto synced = sync_file(path); !synced)
        ZV_WARN(kFtpTarget, "[FTP] {} non écrit sur le disque : {}", path.string(), synced.error());
      if (auto named = sync_directory(path.parent_path()); !named)
        ZV_WARN(kFtpTarget, "[FTP] nom de {} non écrit sur le disque : {}", path.string(),
                named.error());
    }
    transfers_->ingesting.fetch_add(1);
    if (!ingest_tx_->send(path)) {
      transfers_->ingesting.fetch_sub(1);
      ZV_ERROR(kFtpTarget, "[FTP] file d'ingestion fermée, photo non importée");
    }
  }

  std::unique_ptr<Storage> inner_;
  fs::path root_;
  std::shared_ptr<FtpTransfers> transfers_;
  std::shared_ptr<IngestSender> ingest_tx_;
  host::App app_;
  ingest::SessionNote sent_for_;
  // The names this session sent files by, and the virtual paths those files took.
  std::map<std::string, std::string> own_;
};

}  // namespace

std::unique_ptr<Storage> make_tracked_fs(fs::path root, std::shared_ptr<FtpTransfers> transfers,
                                         std::shared_ptr<IngestSender> ingest_tx, host::App app,
                                         ingest::SessionNote sent_for) {
  return std::make_unique<TrackedFs>(std::move(root), std::move(transfers), std::move(ingest_tx),
                                     std::move(app), std::move(sent_for));
}

}  // namespace zv::ftp_server
