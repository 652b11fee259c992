// The watcher task of one hot-folder run and the processing of each file it finds.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime.h"
#include "zelvio/network/hotfolder/hotfolder.h"

namespace zv::hotfolder {

inline constexpr const char* kHotTarget = "zelvio_lib::network::hotfolder";

std::optional<std::string> lowercase_file_name(const std::filesystem::path& path);

// Started by hotfolder_start on a validated folder; runs until cancel(), or ends by itself
// when its watch cannot be made.
class HotFolderWatcher {
 public:
  static std::shared_ptr<HotFolderWatcher> spawn(std::filesystem::path folder,
                                                 std::shared_ptr<HotFolderState> state);
  // A request: the task stops at its next wait; nothing waits for it.
  void cancel();

  struct Run;

 private:
  std::shared_ptr<Run> run_;
};

}  // namespace zv::hotfolder
