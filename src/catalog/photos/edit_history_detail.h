// Pieces shared by the edit-history operations: cursor reads, the thumbnail requests, and a
// savepoint for the operations that must happen as one unit.
#pragma once

#include <cstdint>
#include <string>

#include "zelvio/core/result.h"
#include "zelvio/core/sqlite.h"
#include "zelvio/host/app.h"

namespace zv::catalog::history {

inline constexpr const char* kTarget = "zelvio_lib::catalog::commands";

// COALESCE(current_sequence, -1) of the photo; -1 when it cannot be read (no photo included).
std::int64_t read_cursor(sql::Db& conn, const std::string& photo_id);
// COALESCE(MAX(sequence), -1) of the photo's rows; -1 when it cannot be read.
std::int64_t read_last_sequence(sql::Db& conn, const std::string& photo_id);
// The cursor as it counts: within [-1, last].
std::int64_t effective_cursor(std::int64_t stored, std::int64_t last);
// The cursor `count` (>= 0) steps back or forward from `cursor`, never beyond -1 or `last`.
std::int64_t step_back(std::int64_t cursor, std::int64_t count);
std::int64_t step_forward(std::int64_t cursor, std::int64_t count, std::int64_t last);
// "Nombre d'étapes invalide: -1" for a negative count.
Status check_step_count(std::int64_t count);

// Journals a cursor move of (to - from) steps as "undo" or "redo"; nothing for no move.
Status journal_cursor_move(sql::Db& conn, const std::string& photo_id, std::int64_t from,
                           std::int64_t to);

// A move of the photo's cursor: as stored, the last sequence, the cursor in effect and the new one.
struct CursorMove {
  std::int64_t stored, last, from, to;
};
enum class CursorStep { back, forward };
// Takes the cursor `count` steps back or forward, writes it and journals the move; a failed
// write is "<failure>: <reason>".
Result<CursorMove> move_cursor(sql::Db& conn, const std::string& photo_id, CursorStep step,
                               std::int64_t count, const std::string& failure);

// Asks the thumbnail queue to render the photo again (forced: bypassing the cache).
void request_thumbnail_regen(const host::App& app, const std::string& photo_id);
void request_thumbnail_regen_forced(const host::App& app, const std::string& photo_id);

// An SQL savepoint, rolled back unless released.
class Savepoint {
 public:
  static Result<Savepoint> begin(sql::Db& conn);
  Savepoint(Savepoint&& o) noexcept : conn_(o.conn_) { o.conn_ = nullptr; }
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  Status release();

 private:
  explicit Savepoint(sql::Db* conn) : conn_(conn) {}
  sql::Db* conn_;
};

}  // namespace zv::catalog::history
