// SQLite access: one connection, prepared statements for every value, and failures whose text is
// SQLite's own message ("UNIQUE constraint failed: t.id", "no such table: x"), which callers pass
// on after their own French prefix. Nothing here throws.
//
// A Db is one connection opened without SQLite's internal mutex: use it from one thread at a
// time (the catalogue's connection is only reached under the lock of CatalogState).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelvio/core/result.h"

namespace zv::sql {

// The failure of a query that needs a row and finds none.
inline constexpr const char* kNoRows = "Query returned no rows";

// Read-write, created when missing, "file:" URI names allowed; the caller serialises use.
inline constexpr int kOpenDefault =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

using Blob = std::vector<std::uint8_t>;

// One SQL value, bound as a parameter or read from a column.
struct Value {
  enum class Type { Null, Integer, Real, Text, Blob };

  Value() = default;
  Value(std::nullopt_t) {}
  Value(std::nullptr_t) {}
  // Unsigned 64-bit integers are refused at compile time: SQLite has no room for the upper half.
  template <std::integral I>
  requires(std::is_signed_v<I> || sizeof(I) < sizeof(std::int64_t)) Value(I i)
      : v(std::int64_t(i)) {}
  template <std::floating_point F>
  Value(F f) : v(double(f)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Blob b) : v(std::move(b)) {}
  template <class T>
  requires std::constructible_from<Value, const T&> Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  Type type() const { return Type(v.index()); }
  bool is_null() const { return v.index() == 0; }
  bool operator==(const Value&) const = default;

  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v;
};

using Params = std::vector<Value>;

// "Null", "Integer", "Real", "Text", "Blob".
const char* type_name(Value::Type t);
// A text as an SQL literal: 'it''s'.
std::string quote(std::string_view text);

// The current row of a statement; valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}

  int size() const;
  std::string name(int i) const;
  Value::Type type(int i) const;

  // Column i (from 0) as T: std::int64_t and narrower integers (range-checked), bool, double,
  // std::string, Blob, Value (whatever is there), or std::optional of these (NULL gives nothing).
  // A NULL or a value of another type is "Invalid column type Null at index: 2, name: title";
  // an integer outside T is "Integer 300 out of range at index 0". A double accepts an integer.
  template <class T>
  Result<T> get(int i) const;

 private:
  Status check(int i) const;
  Err type_error(int i) const;
  Result<std::int64_t> int64(int i) const;
  Result<double> real(int i) const;
  Result<std::string> text(int i) const;
  Result<Blob> blob(int i) const;
  Value value(int i) const;

  sqlite3_stmt* s_;
};

namespace detail {
struct CachedStmt;
}

// One prepared statement. The row functions of Db are built on it; use it directly to run one
// statement many times or to read rows one by one.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept
      : s_(std::exchange(o.s_, nullptr)), cached_(std::exchange(o.cached_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt();

  // Position from 1, as "?1" in the text.
  Status bind(int index, const Value& v);
  // Binds every parameter; their number must be the statement's.
  Status bind_all(const Params& params);
  // True when a row is ready in row(); false when the statement is done.
  Result<bool> step();
  // Ready to run again, with its bindings kept.
  void reset();
  Row row() const { return Row(s_); }
  sqlite3_stmt* handle() const { return s_; }

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* s, detail::CachedStmt* cached = nullptr) : s_(s), cached_(cached) {}
  // Hands a cached statement back, or finalizes one of its own.
  void release();
  sqlite3_stmt* s_;
  detail::CachedStmt* cached_;  // the Db's cache entry it was lent from, if any
};

enum class TxKind { Deferred, Immediate };

// An open transaction, rolled back when it leaves scope without commit(). It must end before
// the Db it was begun on is destroyed.
class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  // On failure the transaction stays open, and is rolled back when it leaves scope.
  Status commit();
  Status rollback();

 private:
  friend class Db;
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null once finished
};

namespace detail {
struct CachedStmt {
  std::string sql;
  sqlite3_stmt* stmt;
  bool lent = false;
};
// The statements of execute and query_*, by their text, the most recently used first.
class StmtCache {
 public:
  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache();

  // The statement of `sql` when it is kept and not already lent out (a caller still stepping
  // it), marked lent; otherwise null.
  CachedStmt* lend(std::string_view sql);
  // Keeps a newly prepared statement, lent, dropping the least recently used idle one past
  // the bound; null when every kept one is lent (the caller then owns the statement).
  CachedStmt* keep(std::string_view sql, sqlite3_stmt* stmt);
  std::size_t size() const { return entries_.size(); }

 private:
  std::list<CachedStmt> entries_;
  std::unordered_map<std::string_view, std::list<CachedStmt>::iterator> by_sql_;
};

template <class R>
struct row_result {
  using type = R;
  static Result<R> wrap(R&& r) { return Result<R>(std::move(r)); }
};
template <class U>
struct row_result<Result<U>> {
  using type = U;
  static Result<U> wrap(Result<U>&& r) { return std::move(r); }
};
// What a row function gives: T, or the T of Result<T>.
template <class F>
using row_fn_t = row_result<std::decay_t<std::invoke_result_t<F&, const Row&>>>;
}  // namespace detail

// Makes the default VFS answer SQLite's clock (datetime('now'), CURRENT_TIMESTAMP…) from
// wall_now's test clock file, the first time it is called with ZELVIO_TEST_CLOCK_FILE set;
// nothing otherwise. Connections opened before keep the real clock.
void use_test_clock_if_asked();

class Db {
 public:
  // Opens a connection with extended result codes. The failure is SQLite's message
  // ("unable to open database file").
  static Result<Db> open(const std::string& path, int flags = kOpenDefault);

  Db(Db&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::exchange(o.cache_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // How many statements execute and query_* keep prepared; the least recently used goes first.
  static constexpr std::size_t kStatementCacheSize = 128;

  // A list of statements without values (schema scripts, pragma batches).
  Status exec(std::string_view sql);
  Status busy_timeout(std::chrono::milliseconds ms);
  // "PRAGMA name = value"; rows it answers (journal_mode does) are passed over.
  Status pragma_set(std::string_view name, const Value& value);
  // Column 0 of the first row of "PRAGMA name".
  Result<Value> pragma_get(std::string_view name);

  // One statement; text after it other than blanks fails with "Multiple statements provided".
  // The statement is the caller's own, never shared with execute and query_*.
  Result<Stmt> prepare(std::string_view sql);

  // execute and query_* prepare a text once per connection and reuse the statement (reset, its
  // bindings cleared) at the next call with the same text; a call made while that statement is
  // still being read (from inside a query_all callback) gets a statement of its own. SQLite
  // prepares a kept statement again by itself when the schema has changed.

  // Runs one statement to its end and answers the number of rows it changed.
  Result<std::int64_t> execute(std::string_view sql, const Params& params = {});
  template <class... A>
  requires(sizeof...(A) > 0 && (std::constructible_from<Value, A&&> &&
                                ...)) Result<std::int64_t> execute(std::string_view sql,
                                                                   A&&... params) {
    return execute(sql, Params{Value(std::forward<A>(params))...});
  }

  // The first row through `fn` (const Row& -> T or Result<T>); kNoRows when there is none.
  template <class F>
  Result<typename detail::row_fn_t<F>::type> query_row(std::string_view sql, const Params& params,
                                                       F&& fn);
  // As query_row, with nothing for no row.
  template <class F>
  Result<std::optional<typename detail::row_fn_t<F>::type>> query_optional(std::string_view sql,
                                                                           const Params& params,
                                                                           F&& fn);
  // Every row through `fn`, in order; the first failure ends the reading.
  template <class F>
  Result<std::vector<typename detail::row_fn_t<F>::type>> query_all(std::string_view sql,
                                                                    const Params& params, F&& fn);
  // Column 0 of the first row as T; kNoRows when there is none.
  template <class T>
  Result<T> query_value(std::string_view sql, const Params& params = {}) {
    return query_row(sql, params, [](const Row& r) { return r.get<T>(0); });
  }

  // BEGIN DEFERRED or BEGIN IMMEDIATE (which takes the write lock at once).
  Result<Transaction> transaction(TxKind kind = TxKind::Deferred);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db);
  // A statement of the cache when it can be, bound to params.
  Result<Stmt> prepare_bound(std::string_view sql, const Params& params);
  void close();
  sqlite3* db_;
  std::unique_ptr<detail::StmtCache> cache_;
};

// ---- templates ----

template <class T>
Result<T> Row::get(int i) const {
  if constexpr (std::is_same_v<T, Value>) {
    ZV_TRY_VOID(check(i));
    return value(i);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return int64(i);
  } else if constexpr (std::is_same_v<T, bool>) {
    ZV_TRY(std::int64_t v, int64(i));
    return v != 0;
  } else if constexpr (std::is_integral_v<T>) {
    ZV_TRY(std::int64_t v, int64(i));
    bool fits;
    if constexpr (std::is_signed_v<T>)
      fits = std::in_range<T>(v);
    else
      fits = v >= 0 && std::in_range<T>(std::uint64_t(v));
    if (!fits)
      return fail("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
    return T(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    ZV_TRY(double v, real(i));
    return T(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return text(i);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return blob(i);
  } else {
    static_assert(std::is_same_v<T, std::optional<typename T::value_type>>,
                  "unsupported column type");
    ZV_TRY_VOID(check(i));
    if (type(i) == Value::Type::Null) return T{};
    ZV_TRY(auto v, get<typename T::value_type>(i));
    return T{std::move(v)};
  }
}

template <class F>
Result<typename detail::row_fn_t<F>::type> Db::query_row(std::string_view sql, const Params& params,
                                                         F&& fn) {
  ZV_TRY(Stmt st, prepare_bound(sql, params));
  ZV_TRY(bool has_row, st.step());
  if (!has_row) return fail(kNoRows);
  return detail::row_fn_t<F>::wrap(fn(st.row()));
}

template <class F>
Result<std::optional<typename detail::row_fn_t<F>::type>> Db::query_optional(std::string_view sql,
                                                                             const Params& params,
                                                                             F&& fn) {
  using T = typename detail::row_fn_t<F>::type;
  ZV_TRY(Stmt st, prepare_bound(sql, params));
  ZV_TRY(bool has_row, st.step());
  if (!has_row) return std::optional<T>{};
  ZV_TRY(T v, detail::row_fn_t<F>::wrap(fn(st.row())));
  return std::optional<T>{std::move(v)};
}

template <class F>
Result<std::vector<typename detail::row_fn_t<F>::type>> Db::query_all(std::string_view sql,
                                                                      const Params& params,
                                                                      F&& fn) {
  using T = typename detail::row_fn_t<F>::type;
  ZV_TRY(Stmt st, prepare_bound(sql, params));
  std::vector<T> out;
  while (true) {
    ZV_TRY(bool has_row, st.step());
    if (!has_row) break;
    ZV_TRY(T v, detail::row_fn_t<F>::wrap(fn(st.row())));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace zv::sql
