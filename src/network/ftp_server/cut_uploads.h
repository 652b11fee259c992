// The uploads whose transfer broke off, for every session of the server: a camera that
// reconnects resumes under the name it sent, while what it sent may stand under another name
// (that one was taken when it was cut) or be gone (a whole picture took the name from it).
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "zelvio/core/files.h"

namespace zv::ftp_server {

class CutUploads {
 public:
  // `stored` holds what arrived of an upload sent as `wanted` before it broke off; it stands as
  // `stamp` says.
  void remember(const std::filesystem::path& wanted, const std::filesystem::path& stored,
                const FileStamp& stamp);
  // The files of the cut uploads sent as `wanted` that still stand where and as they were left;
  // the others are forgotten.
  std::vector<std::filesystem::path> standing(const std::filesystem::path& wanted);

 private:
  struct Cut {
    std::filesystem::path stored;
    FileStamp stamp;
  };
  void prune(std::vector<Cut>& cuts);
  std::mutex m_;
  std::map<std::filesystem::path, std::vector<Cut>> by_name_;
};

}  // namespace zv::ftp_server
