#pragma once
// A large batch of writes to the catalogue (a page of a first sync) without the gallery's kept
// tables costing most of each row: their upkeep is deferred from begin_bulk_write and caught up
// once by end_bulk_write for the photos the batch touched, both inside the transaction open on
// the connection, so that no reader ever sees a count or an order behind its rows and a kill
// in between undoes the whole batch.
#include <cstddef>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"

namespace zv::catalog {

// Fewer rows keep the upkeep row by row: deferring it changes the schema twice (its triggers
// dropped and made again), a fixed cost that only a batch of many rows repays.
inline constexpr std::size_t kBulkWriteLeast = 200;

// Defers the upkeep for a batch of about `rows` rows on `conn` (nothing below kBulkWriteLeast).
// A transaction must be open; it must not commit before end_bulk_write (a rollback needs no
// call: it undoes both).
Status begin_bulk_write(sql::Db& conn, std::size_t rows);

// Catches the deferred tables up and gives them back their triggers; nothing when none was
// deferred.
Status end_bulk_write(sql::Db& conn);

}  // namespace zv::catalog
