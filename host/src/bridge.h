// The headless front end's side of the page: a line protocol over an owner-only Unix socket.
#pragma once

#include <memory>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/host/app.h"

namespace zv::host {

class Bridge {
 public:
  // Listens on `path` (replacing a stale socket) and serves every client on a thread of its
  // own; a call runs on the main loop unless the handler takes it anywhere.
  static Result<std::unique_ptr<Bridge>> start(App app, const std::string& path);
  ~Bridge();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zv::host
