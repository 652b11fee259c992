// A recursive file-system watcher over inotify. Watches are added for the folder and every
// folder below it, also as folders appear; links are neither followed nor descended. Events
// come from a thread of the watcher's own, into the sink, until the watcher is dropped; then
// the sink gets its closing call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::hotfolder {

enum class FsEventKind { Any, Access, Create, Modify, Remove, Other };
const char* kind_word(FsEventKind k);

struct FsEvent {
  FsEventKind kind = FsEventKind::Any;
  std::vector<std::filesystem::path> paths;
};

// One notification: an event, or an error text (IN_Q_OVERFLOW among them). `closed` is set on
// the last call, after the watcher stopped.
struct WatchNotice {
  bool closed = false;
  std::string error;
  FsEvent event;
};

class RecursiveWatcher {
 public:
  using Sink = std::function<void(const WatchNotice&)>;
  static Result<std::unique_ptr<RecursiveWatcher>> create(Sink sink);
  ~RecursiveWatcher();
  RecursiveWatcher(const RecursiveWatcher&) = delete;
  RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;
  // Watches `root` and its folders; the events start flowing.
  Status watch(const std::filesystem::path& root);

  struct Impl;

 private:
  explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zv::hotfolder
