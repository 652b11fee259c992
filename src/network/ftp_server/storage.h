// The FTP engine's storage back-end: what a session's commands do to files. Paths are the
// client's virtual paths, absolute from the FTP root ("/", "/DCIM/a.jpg"), already normalised
// by the engine (no "." or ".." parts). One instance per FTP session, used from its
// coroutine only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>  // before Asio: its awaitable needs std::exchange
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

#include "zelvio/core/result.h"
#include "zelvio/core/time.h"

namespace zv::ftp_server {

struct FileInfo {
  std::string name;  // the last component
  bool is_dir = false;
  std::uint64_t size = 0;
  SysTime modified{};
};

// The bytes of one upload as they arrive from the data connection; 0 means the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> read(boost::asio::mutable_buffer into) = 0;
};

// A file opened for reading by RETR; closes itself.
struct ReadFile {
  int fd = -1;
  std::uint64_t size = 0;
  ReadFile() = default;
  ReadFile(ReadFile&& o) noexcept : fd(o.fd), size(o.size) { o.fd = -1; }
  ReadFile& operator=(ReadFile&&) = delete;
  ~ReadFile();
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<FileInfo> metadata(const std::string& path) = 0;
  virtual Result<std::vector<FileInfo>> list(const std::string& path) = 0;
  virtual Result<ReadFile> get(const std::string& path, std::uint64_t offset) = 0;
  // Writes the stream to `path` from `offset` (0: a new file; after REST the file is kept up to
  // the offset); answers the bytes written. `append` writes at the file's end instead.
  virtual boost::asio::awaitable<Result<std::uint64_t>> put(ByteSource& in, const std::string& path,
                                                            std::uint64_t offset, bool append) = 0;
  // Whether a continuation of `path` (REST's `offset` > 0, or `append`) may go on, asked before
  // its data connection opens; a refusal's text goes to the client.
  virtual Status check_continuation(const std::string& path, std::uint64_t offset, bool append) {
    (void)path, (void)offset, (void)append;
    return {};
  }
  virtual Status del(const std::string& path) = 0;
  virtual Status mkd(const std::string& path) = 0;
  virtual Status rmd(const std::string& path) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  virtual Status cwd(const std::string& path) = 0;
};

// The file-system back-end rooted at a folder. It follows no link: a path any of whose
// existing components is a symbolic link is refused, so nothing outside the root is read,
// written or listed.
std::unique_ptr<Storage> make_fs_storage(std::filesystem::path root);

}  // namespace zv::ftp_server
