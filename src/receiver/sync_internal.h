// Shared by the sync's own files: the catalogue lock with the sync's message, savepoints.
#pragma once

#include <string>

#include "zelvio/catalog/store/catalog_manager.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/receiver/projection.h"

namespace zv::receiver {

inline Result<catalog::CatalogGuard> lock_catalog(catalog::CatalogState& state) {
  auto g = catalog::lock_open_catalog(state);
  if (!g) {
    if (g.error() == catalog::kCatalogNotOpen) return fail(kNoCatalog);
    return std::move(g).take_error();
  }
  return std::move(*g);
}

// A named savepoint on the catalogue connection: works inside or outside a transaction, and
// rolls back to its start when left without release().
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
