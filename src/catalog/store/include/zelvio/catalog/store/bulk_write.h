#pragma once
// A large batch of writes to the catalogue (a page of a first sync) without the gallery's kept
// tables costing most of each row: a BulkWrite defers their upkeep from its begin and catches
// it up once at its end for the photos the batch touched, both inside the transaction open on
// the connection, so that no reader ever sees a count or an order behind its rows and a kill
// in between undoes the whole batch.
#include <cstddef>
#include <memory>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Fewer rows keep the upkeep row by row: deferring it changes the schema twice (its triggers
// dropped and made again), a fixed cost that only a batch of many rows repays.
inline constexpr std::size_t kBulkWriteLeast = 200;

// From begin to end the connection refuses to commit (a COMMIT then rolls the transaction
// back, its rows with the dropped triggers); a rollback undoes both. Left without end(), the
// destructor catches up, and rolls the transaction back when that fails.
class BulkWrite {
 public:
  // Defers the upkeep for a batch of about `rows` rows on `conn` (nothing below
  // kBulkWriteLeast). A transaction must be open. Refused when a kept table follows a table
  // the batch cannot note its photos from.
  static Result<BulkWrite> begin(sql::Db& conn, std::size_t rows);

  // Catches the deferred tables up and gives them back their triggers; the transaction may
  // then commit. Nothing when none was deferred or the transaction was rolled back meanwhile.
  Status end();

  BulkWrite(BulkWrite&& o) noexcept;
  BulkWrite& operator=(BulkWrite&&) = delete;
  ~BulkWrite();

  struct Guard;  // bulk_write.cpp

 private:
  BulkWrite(sql::Db* conn, std::unique_ptr<Guard> guard);
  sql::Db* conn_ = nullptr;
  // What the connection's hooks read, at one address however the object moves; null when
  // nothing is deferred.
  std::unique_ptr<Guard> guard_;
};

}  // namespace zv::catalog
