/*
 * Imports accepted files that land in a watched folder and then removes them from it. The relay
 * turns file-system notices into queue entries, and an initial scan adds what was there already;
 * loop() takes the entries one at a time and handle() drops repeats before it spawns a coroutine
 * per file. That coroutine waits until the file is complete, imports it on the blocking pool and
 * deletes the source. The registry is touched on the io thread, the relay's own map on the
 * watcher's thread. cancel() closes the queue first, then drops the watcher and the registry.
 */
#include "watcher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "inotify_watcher.h"
#include "zelvio/core/log.h"
#include "zelvio/core/text.h"
#include "zelvio/ingest/import_routine.h"
#include "zelvio/ingest/session_note.h"
#include "zelvio/ingest/source_release.h"
#include "zelvio/network/ftp_integrity/completeness.h"

namespace zv::hotfolder {

namespace fs = std::filesystem;
using boost::system::error_code;

namespace {

// The lower-cased extension of the file name; a name whose only dot is its first has none.
std::optional<std::string> extension_of(const fs::path& p) {
  return lower_extension(p.filename().string());
}

std::string display_name(const fs::path& p) { return p.filename().string(); }

ordered_json obj(std::initializer_list<std::pair<const char*, ordered_json>> kv) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : kv) j[k] = v;
  return j;
}

void emit(const std::shared_ptr<HotFolderState>& state, const char* event,
          const ordered_json& payload) {
  host::App app;
  {
    auto g = state->inner.read();
    app = g->app;
  }
  if (app) (void)app.emit(event, payload);
}

// Whether another process holds the file open for writing. Linux has no share modes: a read
// lease is refused with EAGAIN exactly then. Released at once; a file system that refuses
// leases counts as not held.
bool writer_holds(const fs::path& p) {
  // Without blocking: a FIFO put in the file's place would wait for a writer.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // A failed open counts as held, so the callers go on waiting instead of importing. That covers a
  // link put in the file's place, which O_NOFOLLOW refuses, and a file gone since the last stat.
  if (fd < 0) return true;
  bool held = false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0)
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  else
    held = errno == EAGAIN;
  ::close(fd);
  return held;
}

struct Snapshot {
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool operator==(const Snapshot&) const = default;
};

std::optional<struct stat> stat_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

SysTime mtime(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Snapshot snap(const struct stat& st) {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(mtime(st).time_since_epoch()).count();
  return {std::uint64_t(st.st_size), ms < 0 ? 0 : ms};
}

bool inside(const fs::path& canonical, const fs::path& root) {
  auto rel = canonical.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

std::optional<std::string> lowercase_file_name(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  return ascii_lower_text(path.filename().string());
}

struct HotFolderWatcher::Run : std::enable_shared_from_this<Run> {
  fs::path folder;
  fs::path canonical_folder;
  std::shared_ptr<HotFolderState> state;
  asio::io_context& io;
  std::shared_ptr<HotQueue> queue;
  std::unique_ptr<RecursiveWatcher> fs_watcher;
  std::shared_ptr<Registry> registry;

  Run(fs::path f, std::shared_ptr<HotFolderState> s)
      : folder(std::move(f)),
        state(std::move(s)),
        io(state->runtime->io()),
        queue(std::make_shared<HotQueue>(io)) {}

  // The pointer is a parameter of the coroutine and lives in its frame, which keeps the Run alive
  // while the member coroutines below it are suspended.
  static asio::awaitable<void> main(std::shared_ptr<Run> self) { co_await self->watch(); }
  asio::awaitable<void> watch();
  void scan();
  void end();
  asio::awaitable<void> loop();
  void handle(QueueEntry e);
};

namespace {

// The relay: filters the watcher's notices into the queue, on the watcher's thread.
RecursiveWatcher::Sink make_relay(std::shared_ptr<HotQueue> queue) {
  auto seen = std::make_shared<std::map<fs::path, Clock::time_point>>();
  return [queue, seen](const WatchNotice& n) {
    if (n.closed) {
      ZV_INFO(kHotTarget, "Hot Folder: canal watcher fermé, arrêt du relais");
      return;
    }
    if (!n.error.empty()) {
      ZV_ERROR(kHotTarget, "Hot Folder: erreur watcher: {}", n.error);
      return;
    }
    if (n.event.kind == FsEventKind::Remove || n.event.kind == FsEventKind::Other) return;
    const auto& t = timings();
    for (const auto& p : n.event.paths) {
      struct stat st {};
      // Links are never queued: what they point at may lie outside the folder.
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !ingest::is_accepted_file(p))
        continue;
      const auto now = Clock::now();
      auto it = seen->find(p);
      // Measured from the last time the path was queued, not last seen. At the default 2000 ms,
      // events at 0, 1.2 and 2.5 s queue the file at 0 and 2.5 s, so a long copy comes back
      // regularly and handle() drops it while its task runs.
      if (it != seen->end() && now - it->second < t.relay_window) continue;
      ZV_INFO(kHotTarget, "Hot Folder: event {} pour {}", kind_word(n.event.kind), p.string());
      (*seen)[p] = now;
      queue->send({p, 0});
    }
    // Cleans up past 50 paths, by age and not down to a size. The purge age is thirty times the
    // relay window, so forgetting a path never lets a repeat through early.
    if (seen->size() > 50)
      std::erase_if(*seen,
                    [&](const auto& kv) { return Clock::now() - kv.second >= t.relay_purge_age; });
  };
}

asio::awaitable<bool> fast_validate(fs::path path);
asio::awaitable<bool> wait_for_stable_file(fs::path path);
asio::awaitable<void> process_hotfolder_file(fs::path path, std::optional<std::string> name,
                                             std::shared_ptr<HotFolderState> state,
                                             std::shared_ptr<HotQueue> queue,
                                             std::shared_ptr<Registry> reg, fs::path root,
                                             std::uint8_t retries);

void log_failure(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    ZV_ERROR(kHotTarget, "Hot Folder: tâche interrompue: {}", x.what());
  }
}

}  // namespace

asio::awaitable<void> HotFolderWatcher::Run::watch() {
  auto created = RecursiveWatcher::create(make_relay(queue));
  if (!created) {
    ZV_ERROR(kHotTarget, "Hot Folder: impossible de créer le watcher: {}", created.error());
    emit(state, "hotfolder:error",
         obj({{"error", "Impossible de créer le file watcher: " + created.error()}}));
    co_return;
  }
  fs_watcher = std::move(created).value();
  if (auto w = fs_watcher->watch(folder); !w) {
    ZV_ERROR(kHotTarget, "Hot Folder: impossible de surveiller le dossier {}: {}", folder.string(),
             w.error());
    emit(state, "hotfolder:error",
         obj({{"error", "Impossible de surveiller le dossier: " + w.error()}}));
    fs_watcher.reset();
    co_return;
  }
  std::error_code ec;
  // handle() compares canonical file paths with this, so a folder reached through a link must be
  // resolved here or its files would look outside it.
  canonical_folder = fs::canonical(folder, ec);
  if (ec) canonical_folder = folder;
  ZV_INFO(kHotTarget,
          "Hot Folder: surveillance RÉCURSIVE active sur {} (maxConcurrent=3, profils: "
          "fast=3000ms/raw=8000ms)",
          folder.string());
  // Scanned once the watch is active: a file that lands in between is seen by at least one of
  // them, and handle() sorts out a double entry. The other order would leave a gap. The entries
  // wait until loop() receives them, when the registry exists.
  scan();
  registry = std::make_shared<Registry>(io);
  co_await loop();
  end();
}

// Walks the tree with a stack of its own instead of recursion. A folder that can't be opened is
// logged and skipped, and the rest goes on. With a session start set, older files are passed over
// unless they carry a note; without one, age doesn't matter.
void HotFolderWatcher::Run::scan() {
  std::optional<SysTime> start;
  {
    auto g = state->inner.read();
    start = g->session_start_time;
  }
  std::vector<fs::path> stack{folder};
  std::size_t count = 0;
  while (!stack.empty()) {
    fs::path d = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(d, ec);
    if (ec) {
      ZV_WARN(kHotTarget, "Hot Folder: impossible de scanner {}: {}", d.string(), ec.message());
      continue;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      struct stat st {};
      // Links are neither descended nor queued, so no cycle can loop the scan.
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(p);
      } else if (S_ISREG(st.st_mode) && ingest::is_accepted_file(p)) {
        // What an earlier run took up and left (a kill, a failed import) is tried again.
        if (start && mtime(st) < *start && !ingest::read_session_note(p)) continue;
        ZV_INFO(kHotTarget, "Hot Folder: scan initial, fichier candidat: {}", p.string());
        queue->send({p, 0});
        ++count;
      }
    }
  }
  if (count > 0)
    ZV_INFO(kHotTarget, "Hot Folder: scan initial terminé, {} fichier(s) en queue", count);
}

asio::awaitable<void> HotFolderWatcher::Run::loop() {
  const auto& t = timings();
  for (;;) {
    auto entry = co_await queue->receive(t.idle_tick);
    // Tested before the registry is used: cancel() closes the queue and drops the registry in one
    // handler, so a closed queue means there may be no registry left.
    if (queue->closed()) co_return;
    if (!entry) {
      const auto now = Clock::now();
      // Housekeeping for quiet moments. Under a steady flow of entries it doesn't run, which costs
      // memory only: handle() checks each age itself and ignores what has expired.
      std::erase_if(registry->recently_ingested_paths,
                    [&](const auto& kv) { return now - kv.second >= t.recent_expiry; });
      std::erase_if(registry->recently_ingested_names,
                    [&](const auto& kv) { return now - kv.second >= t.recent_expiry; });
      // The flag is read only on an idle tick, so clearing it ends the loop at the first 10 s
      // pause without an entry. cancel() is quicker, as it wakes receive().
      if (!state->inner.read()->running) {
        ZV_INFO(kHotTarget, "Hot Folder: surveillance arrêtée");
        co_return;
      }
      continue;
    }
    handle(std::move(*entry));
  }
}

void HotFolderWatcher::Run::handle(QueueEntry e) {
  if (!registry) return;
  const auto& t = timings();
  std::error_code ec;
  fs::path key = fs::canonical(e.path, ec);
  if (ec) key = e.path;
  if (!inside(key, canonical_folder)) {
    ZV_WARN(kHotTarget, "Hot Folder: ignoré (hors du dossier surveillé): {}", key.string());
    return;
  }
  const auto name = lowercase_file_name(key);
  const auto now = Clock::now();
  // A file ingested at 0 s is ignored at 12 s and accepted again from 30 s on. This absorbs late
  // notices for a source that has just been dealt with.
  if (auto it = registry->recently_ingested_paths.find(key.string());
      it != registry->recently_ingested_paths.end() && now - it->second < t.recent_expiry) {
    ZV_INFO(kHotTarget, "Hot Folder: ignoré (déjà ingéré récemment par chemin): {}", key.string());
    return;
  }
  if (name) {
    if (auto it = registry->recently_ingested_names.find(*name);
        it != registry->recently_ingested_names.end() && now - it->second < t.recent_expiry) {
      ZV_INFO(kHotTarget, "Hot Folder: ignoré (déjà ingéré récemment par nom): {}", key.string());
      // Another picture may carry a name used a moment ago: it comes back once that name's
      // time is over, and the import's duplicate check decides.
      auto timer =
          std::make_shared<asio::steady_timer>(io, it->second + t.recent_expiry - now + Ms(1));
      // For a name marked at 0 s and an entry at 10 s the timer runs 20 s and 1 ms, just past the
      // limit. The lambda holds the timer, which would otherwise be destroyed and cancelled on
      // return. It holds the queue and not the Run: after cancel() the closed queue drops the
      // entry. The retry count is kept, and an entry whose file has gone is let go.
      timer->async_wait([timer, q = queue, e](error_code wait) {
        std::error_code x;
        if (!wait && fs::exists(fs::symlink_status(e.path, x))) q->send(e);
      });
      return;
    }
  }
  // insert() tests and claims in one step. process_hotfolder_file gets this same key as its path
  // and erases it by that text, so the two must stay identical.
  if (!registry->files_in_progress.insert(key.string()).second) {
    ZV_INFO(kHotTarget, "Hot Folder: ignoré (déjà en cours de traitement): {}", key.string());
    return;
  }
  emit(state, "hotfolder:file_waiting",
       obj({{"filename", display_name(key)}, {"stage", "stability_check"}}));
  // The task holds its own references to the queue and the registry, so after end() it can still
  // finish its import and give back its permit. A retry it sends after cancel() is dropped by the
  // closed queue.
  asio::co_spawn(
      io, process_hotfolder_file(key, name, state, queue, registry, canonical_folder, e.retries),
      log_failure);
}

// Can run twice, once from cancel() and once when watch() leaves loop(), so each step must bear
// repeating.
void HotFolderWatcher::Run::end() {
  // Dropping the watcher closes its channel; the relay ends with it.
  fs_watcher.reset();
  registry.reset();
}

std::shared_ptr<HotFolderWatcher> HotFolderWatcher::spawn(fs::path folder,
                                                          std::shared_ptr<HotFolderState> state) {
  // A lease broken by a writer signals its holder; the probe holds it for an instant only.
  static const bool sigio_ignored = [] { return std::signal(SIGIO, SIG_IGN) != SIG_ERR; }();
  (void)sigio_ignored;
  auto w = std::make_shared<HotFolderWatcher>();
  w->run_ = std::make_shared<Run>(std::move(folder), state);
  asio::co_spawn(w->run_->io, Run::main(w->run_), log_failure);
  return w;
}

// Posted, because the queue, the watcher and the registry belong to the io thread. close_now()
// rather than close() keeps the close and the cleanup in one handler: loop() can't run in between
// and meet an open queue with no registry. The copied pointer keeps the Run alive even if the
// watcher object goes first.
void HotFolderWatcher::cancel() {
  auto run = run_;
  asio::post(run->io, [run] {
    run->queue->close_now();
    run->end();
  });
}

namespace {

// Judges a file by its content instead of waiting for it to sit still, so a complete one can pass
// on the first attempt. At the defaults, 120 attempts with 500 ms between them give about 60 s of
// pauses before it returns false.
asio::awaitable<bool> fast_validate(fs::path path) {
  const auto& t = timings();
  ZV_INFO(kHotTarget, "Hot Folder: [fast] début validation rapide pour {}", path.string());
  const auto start = Clock::now();
  auto elapsed = [&] { return std::chrono::duration_cast<Ms>(Clock::now() - start).count(); };
  for (int attempt = 1; attempt <= t.fast_attempts; ++attempt) {
    const bool tenth = attempt % 10 == 1;
    if (!stat_of(path)) {
      ZV_WARN(kHotTarget, "Hot Folder: [fast] fichier disparu: {}", path.string());
      co_return false;
    }
    if (writer_holds(path)) {
      if (tenth)
        ZV_INFO(kHotTarget, "Hot Folder: [fast] fichier locké (tentative {}/{}): {}", attempt,
                t.fast_attempts, path.string());
      co_await sleep_for(t.fast_pause);
      continue;
    }
    switch (ftp_integrity::quick_completeness_check(path)) {
      case ftp_integrity::QuickCheckResult::Complete:
        ZV_INFO(kHotTarget, "Hot Folder: [fast] fichier complet en {}ms (tentative {}): {}",
                elapsed(), attempt, path.string());
        co_return true;
      case ftp_integrity::QuickCheckResult::Unsupported:
        ZV_WARN(kHotTarget, "Hot Folder: [fast] extension non supportée, fallback stabilité: {}",
                path.string());
        co_return co_await wait_for_stable_file(path);
      case ftp_integrity::QuickCheckResult::Incomplete:
        // Padding after a JPEG's end marker fails the quick test but not the full one.
        if (ftp_integrity::check_file_complete(path)) {
          ZV_INFO(
              kHotTarget,
              "Hot Folder: [fast] fichier complet (contrôle complet) en {}ms (tentative {}): {}",
              elapsed(), attempt, path.string());
          co_return true;
        }
        if (tenth)
          ZV_INFO(kHotTarget, "Hot Folder: [fast] contenu incomplet (tentative {}/{}): {}", attempt,
                  t.fast_attempts, path.string());
        co_await sleep_for(t.fast_pause);
        break;
    }
  }
  ZV_WARN(kHotTarget, "Hot Folder: [fast] timeout après {}ms ({} tentatives): {}", elapsed(),
          t.fast_attempts, path.string());
  co_return false;
}

bool is_raw_profile(const fs::path& p) {
  static const char* raw[] = {"tiff", "cr2", "cr3", "nef", "arw", "raf", "dng",
                              "orf",  "rw2", "pef", "srw", "tif", "hif"};
  auto ext = extension_of(p);
  if (!ext) return false;
  for (const char* r : raw)
    if (*ext == r) return true;
  return false;
}

// Accepts a file once its size and time match over enough checks, its modification time is old
// enough and the stable stretch is long enough. With the fast profile, an untouched file written
// just before is checked at about 2, 3.5, 4.5 and 5.5 s. The stretch counts from the first match
// at 2 s, so it reaches 3.5 s at the fourth check, passes the 3 s window, and is confirmed at
// about 6 s.
asio::awaitable<bool> wait_for_stable_file(fs::path path) {
  const auto& t = timings();
  const StabilityProfile& prof = is_raw_profile(path) ? t.raw : t.fast;
  const char* label = &prof == &t.fast ? "fast" : "raw";
  const std::string p = path.string();
  if (!stat_of(path)) {
    ZV_WARN(kHotTarget, "Hot Folder: fichier absent avant checks de stabilité: {}", p);
    co_return false;
  }
  auto base = stat_of(path);
  if (!base) {
    ZV_WARN(kHotTarget, "Hot Folder: impossible de lire les métadonnées initiales: {}", p);
    co_return false;
  }
  Snapshot prev = snap(*base);
  ZV_INFO(kHotTarget,
          "Hot Folder: début checks stabilité pour {} (size={} modifiedMs={} profile={} "
          "window={}ms minMtimeAge={}ms maxChecks={})",
          p, prev.size, prev.modified_ms, label, prof.window.count(), prof.min_mtime_age.count(),
          prof.max_checks);
  std::uint16_t matches = 0;
  std::optional<Clock::time_point> stable_since;
  for (std::uint16_t checks = 0; checks < prof.max_checks;) {
    const std::uint16_t i = checks++;
    // Sum of the waits at the defaults: 2 + 1.5 + 58 x 1 = 61.5 s for the 60 fast checks and 251.5
    // s for the 250 raw ones, without the final waits.
    co_await sleep_for(i == 0 ? t.check_first : i == 1 ? t.check_second : t.check_next);
    const int attempt = i + 1;
    if (!stat_of(path)) {
      ZV_WARN(kHotTarget,
              "Hot Folder: fichier disparu pendant check stabilité (tentative {}/{}): {}", attempt,
              prof.max_checks, p);
      co_return false;
    }
    // A writer breaks the stable stretch even when size and time are unchanged, since it may have
    // paused between two writes. The old snapshot stays the reference for the next check.
    if (writer_holds(path)) {
      ZV_INFO(kHotTarget, "Hot Folder: process encore en écriture (tentative {}/{}): {}", attempt,
              prof.max_checks, p);
      matches = 0;
      stable_since.reset();
      continue;
    }
    auto now_st = stat_of(path);
    if (!now_st) {
      ZV_WARN(kHotTarget, "Hot Folder: métadonnées indisponibles (tentative {}/{}): {}", attempt,
              prof.max_checks, p);
      continue;
    }
    const Snapshot cur = snap(*now_st);
    if (!(cur == prev)) {
      ZV_INFO(kHotTarget,
              "Hot Folder: fichier encore en écriture (tentative {}/{}): {} | old(size={}, "
              "mtime={}) -> new(size={}, mtime={})",
              attempt, prof.max_checks, p, prev.size, prev.modified_ms, cur.size, cur.modified_ms);
      matches = 0;
      stable_since.reset();
      prev = cur;
      continue;
    }
    if (matches < 65535) ++matches;
    if (!stable_since) stable_since = Clock::now();
    const auto stable = std::chrono::duration_cast<Ms>(Clock::now() - *stable_since);
    const auto wall =
        std::chrono::duration_cast<Ms>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Wall-clock time here, as file times are, while the window runs on the steady clock. A
    // modification time in the future counts as age 0, which keeps the file waiting.
    const Ms age(wall > cur.modified_ms ? wall - cur.modified_ms : 0);
    ZV_INFO(kHotTarget,
            "Hot Folder: snapshot stable {}/{} (tentative {}/{}): {} size={} modifiedMs={} "
            "stableElapsed={}ms mtimeAge={}ms",
            matches, prof.required_matches, attempt, prof.max_checks, p, cur.size, cur.modified_ms,
            stable.count(), age.count());
    if (matches >= prof.required_matches && age >= prof.min_mtime_age && stable >= prof.window) {
      co_await sleep_for(t.final_wait);
      // When the file has vanished during this wait, stat gives nothing and the test is skipped;
      // writer_holds() then can't open it, the stretch resets, and a further check, or the end of
      // them, returns false.
      if (auto again = stat_of(path); again && !(snap(*again) == cur)) {
        const Snapshot n = snap(*again);
        ZV_INFO(kHotTarget,
                "Hot Folder: snapshot changé lors de la vérification finale (size {} -> {}, mtime "
                "{} -> {}), reset: {}",
                cur.size, n.size, cur.modified_ms, n.modified_ms, p);
        matches = 0;
        stable_since.reset();
        prev = n;
        continue;
      }
      if (writer_holds(path)) {
        ZV_INFO(kHotTarget,
                "Hot Folder: process en écriture détecté lors de la vérification finale, reset: {}",
                p);
        matches = 0;
        stable_since.reset();
        continue;
      }
      ZV_INFO(
          kHotTarget,
          "Hot Folder: fichier stable confirmé (matches={}, stableElapsed={}ms, mtimeAge={}ms): {}",
          matches, stable.count(), age.count(), p);
      co_return true;
    }
    ZV_INFO(kHotTarget,
            "Hot Folder: stabilité partielle (matches={}/{}, stableElapsed={}ms/{}ms, "
            "mtimeAge={}ms/{}ms): {}",
            matches, prof.required_matches, stable.count(), prof.window.count(), age.count(),
            prof.min_mtime_age.count(), p);
  }
  ZV_WARN(kHotTarget, "Hot Folder: timeout checks stabilité après {} tentatives: {}",
          prof.max_checks, p);
  co_return false;
}

// The 30 s count from this moment, the end of the work, not from when the file arrived. The keys
// must be the ones handle() looks up: the canonical path and the lower-cased name.
void mark_ingested(Registry& reg, const fs::path& path, const std::optional<std::string>& name) {
  const auto now = Clock::now();
  reg.recently_ingested_paths[path.string()] = now;
  if (name) reg.recently_ingested_names[*name] = now;
}

// `original`, when given, is the copy the row names: it is on disk before the source goes.
asio::awaitable<void> delete_source_file(fs::path path, fs::path root,
                                         std::optional<fs::path> original) {
  std::error_code ec;
  // Deleted only while it still lies inside the watched folder.
  auto c = fs::canonical(path, ec);
  if (!ec && !inside(c, root)) {
    ZV_WARN(kHotTarget, "Hot Folder: suppression refusée hors du dossier surveillé: {}",
            path.string());
    co_return;
  }
  if (original) {
    if (auto removed = ingest::remove_source_once_kept(path, *original); removed) {
      ZV_INFO(kHotTarget, "Hot Folder: fichier source supprimé: {}", path.string());
      co_return;
    } else if (!fs::exists(*original, ec)) {
      ZV_ERROR(kHotTarget, "Hot Folder: copie importée introuvable, source conservée: {}",
               path.string());
      co_return;
    } else {
      ZV_WARN(kHotTarget, "Hot Folder: suppression échouée pour {}: {}, retry...", path.string(),
              removed.error());
      co_await sleep_for(timings().delete_retry);
      if (auto again = ingest::remove_source_once_kept(path, *original); again)
        ZV_INFO(kHotTarget, "Hot Folder: fichier source supprimé (retry): {}", path.string());
      else
        ZV_ERROR(kHotTarget, "Hot Folder: impossible de supprimer {}: {}", path.string(),
                 again.error());
      // Must return here: the code below removes the file without asking for a kept copy, which is
      // right for duplicates alone.
      co_return;
    }
  }
  // A duplicate: its photo is kept already. Its note goes with it.
  ingest::drop_session_note(path);
  if (fs::remove(path, ec)) {
    ZV_INFO(kHotTarget, "Hot Folder: fichier source supprimé: {}", path.string());
    co_return;
  }
  // remove() gives false without an error when nothing was there, which counts as done.
  if (!ec) {
    ZV_INFO(kHotTarget, "Hot Folder: fichier déjà absent (suppression OK): {}", path.string());
    co_return;
  }
  ZV_WARN(kHotTarget, "Hot Folder: suppression échouée pour {}: {}, retry...", path.string(),
          ec.message());
  co_await sleep_for(timings().delete_retry);
  if (fs::remove(path, ec))
    ZV_INFO(kHotTarget, "Hot Folder: fichier source supprimé (retry): {}", path.string());
  else if (ec)
    ZV_ERROR(kHotTarget, "Hot Folder: impossible de supprimer {}: {}", path.string(), ec.message());
}

// Read in this order by the caller: an error in `count` first, then a count above 0, then
// `duplicate`. A 0 that is no duplicate means the import took nothing, with `error` as the reason
// when there is one.
struct ImportOutcome {
  Result<std::size_t> count;
  bool duplicate;
  std::string error;                 // why the file got no row, when the import said
  std::optional<fs::path> original;  // the copy its row names
};

// The import of one file, for the blocking pool. Built outside the coroutine: GCC 12 destroys
// a coroutine's locals that a lambda captures twice.
std::function<std::shared_ptr<ImportOutcome>()> import_job(host::App app, fs::path path,
                                                           std::string patient_id,
                                                           std::string session_id) {
  return [app, path, patient_id, session_id] {
    auto catalog = app.try_state<catalog::CatalogState>();
    if (!catalog)
      return std::make_shared<ImportOutcome>(
          ImportOutcome{fail(catalog::kCatalogNotOpen), false, {}, std::nullopt});
    std::vector<ingest::FileResult> files;
    auto r = ingest::import_files(app, {path.string()}, patient_id, session_id, std::nullopt,
                                  std::string("hotfolder"), *catalog, &files);
    const bool dup = !files.empty() && files.back().outcome == ingest::FileOutcome::Duplicate;
    if (!r)
      return std::make_shared<ImportOutcome>(
          ImportOutcome{std::move(r).take_error(), false, {}, std::nullopt});
    return std::make_shared<ImportOutcome>(
        ImportOutcome{r->size(), dup, files.empty() ? std::string() : files.back().error,
                      files.empty() ? std::nullopt : files.back().original});
  };
}

// Takes one file from claim to cleanup. The arguments are by value, since a coroutine outlives the
// call that starts it. `path` is the key in files_in_progress, and the returns below erase it
// first; a key left in would block the file for the rest of the run.
asio::awaitable<void> process_hotfolder_file(fs::path path, std::optional<std::string> name,
                                             std::shared_ptr<HotFolderState> state,
                                             std::shared_ptr<HotQueue> queue,
                                             std::shared_ptr<Registry> reg, fs::path root,
                                             std::uint8_t retries) {
  const std::string shown = display_name(path);
  const auto ext = extension_of(path);
  const bool fast = ext && (*ext == "jpg" || *ext == "jpeg" || *ext == "nef");
  const bool ready = fast ? co_await fast_validate(path) : co_await wait_for_stable_file(path);
  if (!ready) {
    // `retries` is 0 on the first pass and travels in the queue entry, so a file gets up to four
    // validations, with 0, 1, 2 and 3, before it is given up.
    if (retries < 3) {
      ZV_WARN(kHotTarget, "Hot Folder: fichier non stable, retry {}/{}: {}", retries + 1, 3,
              path.string());
      // The key has to be out before the entry comes round again, or handle() would drop the retry
      // as already in progress.
      reg->files_in_progress.erase(path.string());
      queue->send({path, std::uint8_t(retries + 1)});
      co_return;
    }
    ZV_ERROR(kHotTarget, "Hot Folder: abandon définitif après {} retries: {}", 3, path.string());
    emit(state, "hotfolder:error",
         obj({{"error", "Fichier instable après 3 tentatives, abandon"},
              {"filename", path.has_filename() ? ordered_json(shown) : ordered_json(nullptr)}}));
    reg->files_in_progress.erase(path.string());
    co_return;
  }
  std::optional<SysTime> start;
  {
    auto g = state->inner.read();
    start = g->session_start_time;
  }
  // Taken up by an earlier run and left behind: tried again, for the session it was meant for.
  const auto left_behind = ingest::read_session_note(path);
  // The scan filters by age too, but entries from the relay reach this point unfiltered. Marking
  // the file ingested keeps further notices quiet for 30 s; the source stays on disk. A file whose
  // stat fails goes the same way.
  if (start && !left_behind) {
    auto st = stat_of(path);
    if (!st || mtime(*st) < *start) {
      ZV_INFO(kHotTarget, "Hot Folder: ignoré (fichier antérieur au timestamp session): {}",
              path.string());
      mark_ingested(*reg, path, name);
      reg->files_in_progress.erase(path.string());
      emit(state, "hotfolder:file_ignored",
           obj({{"filename", shown}, {"reason", "before_session"}}));
      co_return;
    }
  }
  emit(state, "hotfolder:file_ingesting", obj({{"filename", shown}, {"stage", "ingesting"}}));
  // Taken after validation, so slow copies don't use up the three permits. The session is read
  // after the wait, so a file without a note goes to the session current when its turn comes.
  co_await reg->processing_permits.acquire();
  host::App app;
  std::optional<std::string> session_id;
  std::optional<std::string> patient_id;
  {
    auto g = state->inner.read();
    if (g->app) (void)g->app.emit("hotfolder:file_detected", obj({{"filename", shown}}));
    session_id = g->session_id;
    patient_id = g->patient_id;
    app = g->app;
  }
  if (left_behind) {
    ZV_INFO(kHotTarget, "Hot Folder: fichier laissé par une séance précédente, repris: {}",
            path.string());
    session_id = left_behind->session_id;
    patient_id = left_behind->patient_id;
  } else if (session_id && patient_id) {
    // A kill or a failure from here on leaves it behind: the next start takes it up again.
    if (auto noted = ingest::note_session_durably(path, {*session_id, *patient_id}); !noted)
      ZV_WARN(kHotTarget, "Hot Folder: séance non notée sur {}: {}", path.string(), noted.error());
  }
  // Stays false when no session is set or the import fails. The source then stays in place
  // unmarked, and a later notice for it passes the recent-file tests in handle() again.
  bool success = false;
  if (!session_id || !patient_id) {
    ZV_WARN(kHotTarget, "Hot Folder: session ou patient non configuré, fichier ignoré: {}", shown);
  } else {
    ZV_INFO(kHotTarget, "Hot Folder: ingestion démarrée pour {}", path.string());
    // The import blocks a pool thread while the io thread serves other files. The coroutine
    // resumes on its own executor, so the registry below is again used from the io thread.
    auto outcome = co_await on_blocking_pool<std::shared_ptr<ImportOutcome>>(
        app, import_job(app, path, *patient_id, *session_id));
    if (!outcome->count) {
      ZV_ERROR(kHotTarget, "Hot Folder: erreur ingestion {}: {}", shown, outcome->count.error());
      emit(state, "hotfolder:error", obj({{"error", outcome->count.error()}, {"filename", shown}}));
    } else {
      const std::size_t n = *outcome->count;
      ZV_INFO(kHotTarget, "Hot Folder: ingestion terminée pour {} avec {} résultat(s)", shown, n);
      if (n > 0) {
        ZV_INFO(kHotTarget, "Hot Folder: fichier ingéré avec succès: {}", shown);
        co_await delete_source_file(path, root, outcome->original);
        success = true;
      } else if (outcome->duplicate) {
        emit(state, "hotfolder:duplicate", obj({{"filename", shown}}));
        co_await delete_source_file(path, root, std::nullopt);
        success = true;
      } else {
        // The import could not read it: the source stays for the user, who learns it here.
        const std::string why = "Le fichier n'a pas pu être importé" +
                                (outcome->error.empty() ? std::string() : " : " + outcome->error);
        emit(state, "hotfolder:error", obj({{"error", why}, {"filename", shown}}));
      }
    }
  }
  if (success) {
    // Marked before the key is erased below, with no await between: a notice caused by the delete
    // meets either the claim or the mark.
    mark_ingested(*reg, path, name);
    ZV_INFO(kHotTarget, "Hot Folder: marqué comme ingéré (TTL {}s): {}", 30, path.string());
    emit(state, "hotfolder:file_complete", obj({{"filename", shown}, {"stage", "complete"}}));
  } else {
    ZV_WARN(kHotTarget, "Hot Folder: ingestion échouée, non marqué dedup: {}", path.string());
  }
  reg->processing_permits.release();
  reg->files_in_progress.erase(path.string());
}

}  // namespace

}  // namespace zv::hotfolder
