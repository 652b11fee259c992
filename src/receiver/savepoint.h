// A named savepoint on the catalogue connection: works inside or outside a transaction, and
// rolls back to its start when left without release().
#pragma once

#include <string>

#include "zelvio/core/sqlite.h"

namespace zv::receiver {

class Savepoint {
 public:
  static Result<Savepoint> begin(sql::Db& conn, std::string name) {
    ZV_TRY_VOID(conn.exec("SAVEPOINT " + name));
    return Savepoint(conn, std::move(name));
  }
  Savepoint(Savepoint&& o) noexcept : conn_(o.conn_), name_(std::move(o.name_)), open_(o.open_) {
    o.open_ = false;
  }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (open_) {
      (void)conn_.exec("ROLLBACK TO " + name_);
      (void)conn_.exec("RELEASE " + name_);
    }
  }
  Status release() {
    ZV_TRY_VOID(conn_.exec("RELEASE " + name_));
    open_ = false;
    return {};
  }

 private:
  Savepoint(sql::Db& conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  sql::Db& conn_;
  std::string name_;
  bool open_ = true;
};

}  // namespace zv::receiver
