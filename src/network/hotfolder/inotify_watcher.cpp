/*
 * Watches a folder tree through inotify and passes what happens in it to a sink. watch() registers
 * the existing folders on the caller's thread, then starts a reader thread that waits on the
 * inotify descriptor and on an eventfd used to stop it. The reader turns events into notices and
 * adds folders that appear later. Destruction wakes and joins the reader, then sends a closing
 * notice from the destroying thread, so the sink must accept calls from both.
 */
#include "inotify_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace zv::hotfolder {

namespace fs = std::filesystem;

const char* kind_word(FsEventKind k) {
  switch (k) {
    case FsEventKind::Any:
      return "Any";
    case FsEventKind::Access:
      return "Access";
    case FsEventKind::Create:
      return "Create";
    case FsEventKind::Modify:
      return "Modify";
    case FsEventKind::Remove:
      return "Remove";
    case FsEventKind::Other:
      return "Other";
  }
  return "Other";
}

namespace {

// The last two flags concern the path, not events: adding a watch fails if the path is a link or
// no longer a folder.
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE | IN_DONT_FOLLOW | IN_ONLYDIR;

// lstat does not follow links, so a link to a folder is not descended into and cannot lead the
// walk in circles.
bool is_real_dir(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct RecursiveWatcher::Impl {
  Sink sink;
  int fd = -1;
  int stop_fd = -1;
  // Needs no lock: add_tree fills it before the thread starts, and from then on only the reader
  // touches it.
  std::map<int, fs::path> dirs;  // watch descriptor → folder; reader thread once started
  std::thread reader;

  ~Impl() {
    if (reader.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd, &one, sizeof one);
      // Joined before the closing notice, so that no event can follow it, and before the
      // descriptors the reader uses are closed.
      reader.join();
      sink(WatchNotice{true, {}, {}});
    }
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Watches `dir` and its folders. Files already inside a folder that appeared are reported as
  // created, since they may have been written before its watch existed.
  Status add_tree(const fs::path& dir, bool report_files) {
    std::vector<fs::path> stack{dir};
    bool first = true;
    while (!stack.empty()) {
      fs::path d = stack.back();
      stack.pop_back();
      // The watch comes before the listing: a file created in between is caught by one or the
      // other. It may be reported by both, so the sink can see the same file twice.
      int wd = ::inotify_add_watch(fd, d.c_str(), kMask);
      if (wd < 0) {
        // Only the starting folder's failure is returned; a folder below it may have vanished
        // meanwhile and is skipped.
        if (first) return fail(std::strerror(errno));
        continue;
      }
      first = false;
      // inotify returns the same descriptor for a folder it already watches, so one renamed within
      // the tree gets its new path here.
      dirs[wd] = d;
      std::error_code ec;
      for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_real_dir(it->path()))
          stack.push_back(it->path());
        else if (report_files)
          sink(WatchNotice{false, {}, {FsEventKind::Create, {it->path()}}});
      }
    }
    return {};
  }

  void run() {
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink(WatchNotice{false, std::strerror(errno), {}});
        return;
      }
      // Stop is looked at first, so events still waiting at that moment are not read.
      if (fds[1].revents) return;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        sink(WatchNotice{false, n < 0 ? std::strerror(errno) : "inotify fermé", {}});
        return;
      }
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        // Records vary in length: the 16-byte header plus `len` bytes of padded name, so a record
        // with `len` 16 advances by 32.
        p += sizeof(inotify_event) + e->len;
        handle(*e);
      }
    }
  }

  void handle(const inotify_event& e) {
    // Tested before the lookup because an overflow belongs to no folder: its descriptor is -1.
    if (e.mask & IN_Q_OVERFLOW) {
      sink(WatchNotice{false, "file d'événements du système saturée (IN_Q_OVERFLOW)", {}});
      return;
    }
    // The kernel has dropped this watch, for instance because the folder was deleted, so its entry
    // goes too.
    if (e.mask & IN_IGNORED) {
      dirs.erase(e.wd);
      return;
    }
    auto it = dirs.find(e.wd);
    // An event without a name concerns the watched folder itself, not something in it.
    if (it == dirs.end() || e.len == 0) return;
    const fs::path path = it->second / e.name;
    // A folder that appears gives no notice of its own, only its files do.
    if ((e.mask & (IN_CREATE | IN_MOVED_TO)) && (e.mask & IN_ISDIR)) {
      (void)add_tree(path, true);
      return;
    }
    FsEventKind kind = FsEventKind::Other;
    if (e.mask & IN_CREATE) kind = FsEventKind::Create;
    // A move is a change of both names.
    else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO))
      kind = FsEventKind::Modify;
    else if (e.mask & IN_DELETE)
      kind = FsEventKind::Remove;
    sink(WatchNotice{false, {}, {kind, {path}}});
  }
};

Result<std::unique_ptr<RecursiveWatcher>> RecursiveWatcher::create(Sink sink) {
  auto impl = std::make_unique<Impl>();
  impl->sink = std::move(sink);
  impl->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // On this and the next failure, Impl's destructor closes what was opened; with no reader
  // started, it sends no closing notice.
  if (impl->fd < 0) return fail(std::strerror(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return fail(std::strerror(errno));
  return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

Status RecursiveWatcher::watch(const fs::path& root) {
  if (!is_real_dir(root)) return fail(std::strerror(ENOTDIR));
  // Files already in the tree at this point are not reported.
  ZV_TRY_VOID(impl_->add_tree(root, false));
  // May be reached only once per object, since assigning over a running std::thread ends the
  // program. The raw pointer stays valid because Impl's destructor joins the thread.
  impl_->reader = std::thread([impl = impl_.get()] { impl->run(); });
  return {};
}

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
RecursiveWatcher::~RecursiveWatcher() = default;

}  // namespace zv::hotfolder
