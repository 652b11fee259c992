// The headless front end's side of the page: a line protocol over an owner-only Unix socket.
#pragma once

#include <memory>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::host {

class Bridge {
 public:
  // Listens on `path` (replacing a stale socket) and reads every client's calls on the main
  // loop when that is an Asio one (headless), else on a thread of its own; what a client is
  // slow to take is written from that thread.
  static Result<std::unique_ptr<Bridge>> start(App app, const std::string& path);
  ~Bridge();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::host
