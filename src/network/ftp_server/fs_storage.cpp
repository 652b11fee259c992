/*
 * Carries out an FTP session's file commands on a real folder through POSIX calls. Each operation
 * passes the client's path through resolve, which joins it to root_ and refuses links, before it
 * touches the disk; failures come back as text. Uploads run as a coroutine that alternates between
 * waiting for network bytes and writing them. The root folder is the only state kept between
 * calls, so no command here relies on an earlier one.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "storage.h"
#include "zelvio/core/files.h"

namespace zv::ftp_server {

namespace fs = std::filesystem;
namespace asio = boost::asio;

ReadFile::~ReadFile() {
  if (fd >= 0) ::close(fd);
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

SysTime mtime_of(const struct stat& st) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Every upload is synced before its answer: the disk's write-back of what arrived starts while
// the rest comes in, so that the final fsync has only the last step and the metadata left.
constexpr std::uint64_t kWriteBackStep = 2u << 20;

class FsStorage final : public Storage {
 public:
  explicit FsStorage(fs::path root) : root_(std::move(root)) {}

  Result<FileInfo> metadata(const std::string& path) override {
    ZV_TRY(auto full, resolve(path));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return fail(errno_text(errno));
    return info(full.filename().string(), st);
  }

  Result<std::vector<FileInfo>> list(const std::string& path) override {
    ZV_TRY(auto full, resolve(path));
    std::error_code ec;
    fs::directory_iterator it(full, ec);
    if (ec) return fail(ec.message());
    std::vector<FileInfo> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return fail(ec.message());
      struct stat st {};
      // Links are listed as nothing: the back-end never follows them.
      if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
      out.push_back(info(it->path().filename().string(), st));
    }
    return out;
  }

  Result<ReadFile> get(const std::string& path, std::uint64_t offset) override {
    ZV_TRY(auto full, resolve(path));
    ReadFile f;
    f.fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0) return fail(errno_text(errno));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return fail(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("pas un fichier ordinaire");
    f.size = std::uint64_t(st.st_size);
    // An offset equal to the size passes and leaves nothing to read: for an 11-byte file, 11 is
    // accepted and 12 refused.
    if (offset > f.size) return fail("position de reprise au-delà de la fin du fichier");
    if (::lseek(f.fd, off_t(offset), SEEK_SET) < 0) return fail(errno_text(errno));
    return f;
  }

  // in and path are references and the body starts only when awaited, so the caller must keep both
  // alive until the coroutine ends. On a failure midway the bytes already written stay in the
  // file.
  asio::awaitable<Result<std::uint64_t>> put(ByteSource& in, const std::string& path,
                                             std::uint64_t offset, bool append) override {
    auto full = resolve(path);
    if (!full) co_return std::move(full).take_error();
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    // With append the offset is ignored. Otherwise offset 0 empties an existing file, while a
    // later offset must leave it intact here, as its beginning is kept.
    if (append)
      flags |= O_APPEND;
    else if (offset == 0)
      flags |= O_TRUNC;
    int fd = ::open(full->c_str(), flags, 0644);
    if (fd < 0) co_return fail(errno_text(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // Resuming an 11-byte file at 6 cuts it to 6 bytes and writes on from there, so no old tail
    // outlives a shorter new part.
    if (!append && offset > 0) {
      if (::ftruncate(fd, off_t(offset)) != 0 || ::lseek(fd, off_t(offset), SEEK_SET) < 0)
        co_return fail(errno_text(errno));
    }
    std::vector<char> buf(256 * 1024);
    std::uint64_t written = 0;
    // Each step starts the write-back from where the last one ended to the file's end (an
    // appended file's position reads 0: its old part goes with the first step).
    const off_t base = ::lseek(fd, 0, SEEK_CUR);
    std::uint64_t started = 0;
    for (;;) {
      auto n = co_await in.read(asio::buffer(buf));
      if (!n) co_return std::move(n).take_error();
      if (*n == 0) break;
      std::size_t done = 0;
      // write may take fewer bytes than asked or be interrupted by a signal; the loop goes on from
      // done until all of this read's bytes are handed over.
      while (done < *n) {
        ssize_t w = ::write(fd, buf.data() + done, *n - done);
        if (w < 0) {
          if (errno == EINTR) continue;
          co_return fail(errno_text(errno));
        }
        done += std::size_t(w);
      }
      written += *n;
      // With full 256 KiB reads the eighth one reaches the 2 MiB step, and the next range then
      // begins at base + 2 MiB. A remainder below one step starts nothing here.
      if (base >= 0 && written - started >= kWriteBackStep) {
        start_write_back(fd, std::uint64_t(base) + started, 0);
        started = written;
      }
    }
    co_return written;
  }

  Status del(const std::string& path) override {
    ZV_TRY(auto full, resolve(path));
    struct stat st {};
    if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
    if (::unlink(full.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }
  Status mkd(const std::string& path) override {
    ZV_TRY(auto full, resolve(path));
    if (::mkdir(full.c_str(), 0755) != 0) return fail(errno_text(errno));
    return {};
  }
  Status rmd(const std::string& path) override {
    if (path == "/") return fail(errno_text(EBUSY));
    ZV_TRY(auto full, resolve(path));
    if (::rmdir(full.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }
  Status rename(const std::string& from, const std::string& to) override {
    ZV_TRY(auto a, resolve(from));
    ZV_TRY(auto b, resolve(to));
    if (from == "/" || to == "/") return fail(errno_text(EBUSY));
    if (::rename(a.c_str(), b.c_str()) != 0) return fail(errno_text(errno));
    return {};
  }
  // Only checks that the directory exists; the current directory is not stored here, as paths
  // arrive absolute.
  Status cwd(const std::string& path) override {
    ZV_TRY(auto full, resolve(path));
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
    return {};
  }

 private:
  static FileInfo info(std::string name, const struct stat& st) {
    FileInfo f;
    f.name = std::move(name);
    f.is_dir = S_ISDIR(st.st_mode);
    f.size = std::uint64_t(st.st_size);
    f.modified = mtime_of(st);
    return f;
  }

  // The full path of a virtual path, refused when any existing part of it (the root's own
  // path aside) is a symbolic link.
  Result<fs::path> resolve(const std::string& path) const {
    fs::path full = root_;
    // The leading slash has to go, because appending an absolute path with /= would replace root_
    // altogether. "/" gives an empty rel, so the loop is skipped and the root itself is answered.
    fs::path rel = fs::path(path).relative_path();
    for (const auto& part : rel) {
      // A trailing slash yields an empty last part, so "/DCIM/" is refused while "/DCIM" passes.
      if (part == "." || part == ".." || part.empty()) return fail("Chemin refusé");
      full /= part;
      // A part that does not exist yet is let through, which is what allows put and mkd to create
      // it.
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail("Chemin refusé");
    }
    return full;
  }

  fs::path root_;
};

}  // namespace

std::unique_ptr<Storage> make_fs_storage(fs::path root) {
  return std::make_unique<FsStorage>(std::move(root));
}

}  // namespace zv::ftp_server
