/*
 * Wraps SQLite connections, statements, rows and transactions in owning types that report errors
 * as results. Db::prepare_bound borrows a statement from the cache or prepares a new one, binds
 * the parameters and gives out a Stmt; stepping it makes the columns readable through Row. When
 * the Stmt goes, a cached statement returns to the cache and any other is finalised. Statements
 * and transactions hold raw handles, so they must be gone before their Db closes.
 */
#include "zelvio/core/sqlite.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace zv::sql {
namespace {

Err db_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

// Lets spaces and semicolons follow a statement, as in "SELECT 1; ;". A trailing comment is not
// blank here.
bool only_blanks(const char* p, const char* end) {
  for (; p < end; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  return true;
}

// Pragma names go into the SQL text, so only identifiers (with an optional schema) pass.
bool is_pragma_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.') return false;
  return true;
}

std::string literal(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return "NULL";
    case Value::Type::Integer:
      return std::to_string(std::get<std::int64_t>(v.v));
    case Value::Type::Real: {
      char buf[32];
      // Seventeen significant digits are enough to read back the same double.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v.v));
      return buf;
    }
    case Value::Type::Text:
      return quote(std::get<std::string>(v.v));
    case Value::Type::Blob:
      break;
  }
  return "NULL";
}

}  // namespace

const char* type_name(Value::Type t) {
  switch (t) {
    case Value::Type::Null:
      return "Null";
    case Value::Type::Integer:
      return "Integer";
    case Value::Type::Real:
      return "Real";
    case Value::Type::Text:
      return "Text";
    case Value::Type::Blob:
      return "Blob";
  }
  return "Null";
}

std::string quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Doubling is how SQL escapes a quote inside a text: it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---- Row ----

int Row::size() const { return sqlite3_column_count(s_); }

std::string Row::name(int i) const {
  const char* n = sqlite3_column_name(s_, i);
  return n ? n : "";
}

Value::Type Row::type(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      return Value::Type::Integer;
    case SQLITE_FLOAT:
      return Value::Type::Real;
    case SQLITE_TEXT:
      return Value::Type::Text;
    case SQLITE_BLOB:
      return Value::Type::Blob;
    default:
      return Value::Type::Null;
  }
}

Status Row::check(int i) const {
  if (i < 0 || i >= size()) return fail("Invalid column index: " + std::to_string(i));
  return {};
}

Err Row::type_error(int i) const {
  return fail(std::string("Invalid column type ") + type_name(type(i)) +
              " at index: " + std::to_string(i) + ", name: " + name(i));
}

Result<std::int64_t> Row::int64(int i) const {
  ZV_TRY_VOID(check(i));
  // SQLite would convert silently; here a text "12" or a NULL is an error instead.
  if (type(i) != Value::Type::Integer) return type_error(i);
  return std::int64_t(sqlite3_column_int64(s_, i));
}

Result<double> Row::real(int i) const {
  ZV_TRY_VOID(check(i));
  auto t = type(i);
  // Integers are accepted as well, so a stored 3 reads as 3.0.
  if (t != Value::Type::Real && t != Value::Type::Integer) return type_error(i);
  return sqlite3_column_double(s_, i);
}

Result<std::string> Row::text(int i) const {
  ZV_TRY_VOID(check(i));
  if (type(i) != Value::Type::Text) return type_error(i);
  // The pointer is fetched before the size, the order SQLite asks for, since fetching the text may
  // convert it. The byte count keeps any embedded zero bytes.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string(p ? p : "", std::size_t(sqlite3_column_bytes(s_, i)));
}

Result<Blob> Row::blob(int i) const {
  ZV_TRY_VOID(check(i));
  if (type(i) != Value::Type::Blob) return type_error(i);
  // For an empty blob SQLite gives a null pointer and size 0, which makes an empty range.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, i));
  return Blob(p, p + sqlite3_column_bytes(s_, i));
}

// The accessors' results are used unchecked, because the stored type has just been matched.
Value Row::value(int i) const {
  switch (type(i)) {
    case Value::Type::Integer:
      return *int64(i);
    case Value::Type::Real:
      return *real(i);
    case Value::Type::Text:
      return *text(i);
    case Value::Type::Blob:
      return *blob(i);
    case Value::Type::Null:
      break;
  }
  return {};
}

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old statement is released before the new one is taken over, and the source is left with
    // null pointers.
    release();
    s_ = std::exchange(o.s_, nullptr);
    cached_ = std::exchange(o.cached_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  // Without a cache entry the Stmt owns its statement. Finalising null does nothing, so a
  // moved-out Stmt passes here too.
  if (!cached_) {
    sqlite3_finalize(s_);
    return;
  }
  // Reset at once: a statement left mid-way would hold its read of the file (and lock its
  // tables against DROP) until its next use.
  sqlite3_reset(s_);
  // A reset keeps the bound values; clearing them frees their copies and leaves nothing for the
  // next borrower.
  sqlite3_clear_bindings(s_);
  cached_->lent = false;
  cached_ = nullptr;
}

// Parameter indexes start at 1. Texts and blobs are bound as SQLITE_TRANSIENT, so SQLite copies
// them and `v` need not outlive the call.
Status Stmt::bind(int index, const Value& v) {
  int rc = SQLITE_OK;
  switch (v.type()) {
    case Value::Type::Null:
      rc = sqlite3_bind_null(s_, index);
      break;
    case Value::Type::Integer:
      rc = sqlite3_bind_int64(s_, index, std::get<std::int64_t>(v.v));
      break;
    case Value::Type::Real:
      rc = sqlite3_bind_double(s_, index, std::get<double>(v.v));
      break;
    case Value::Type::Text: {
      const auto& s = std::get<std::string>(v.v);
      rc = sqlite3_bind_text64(s_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    }
    case Value::Type::Blob: {
      const auto& b = std::get<Blob>(v.v);
      // An empty blob is still a blob, not a NULL: give SQLite a non-null pointer.
      static const std::uint8_t empty = 0;
      rc =
          sqlite3_bind_blob64(s_, index, b.empty() ? &empty : b.data(), b.size(), SQLITE_TRANSIENT);
      break;
    }
  }
  if (rc != SQLITE_OK) return db_error(sqlite3_db_handle(s_));
  return {};
}

Status Stmt::bind_all(const Params& params) {
  const int needed = sqlite3_bind_parameter_count(s_);
  // SQLite reads an unbound parameter as NULL without complaint, so the count is checked first.
  if (int(params.size()) != needed)
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(params.size()) +
                ", needed " + std::to_string(needed));
  for (std::size_t i = 0; i < params.size(); ++i) ZV_TRY_VOID(bind(int(i) + 1, params[i]));
  return {};
}

// True means a row is ready, false that the statement has finished.
Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, while it still belongs to the failed step.
  auto e = db_error(sqlite3_db_handle(s_));
  sqlite3_reset(s_);
  return e;
}

void Stmt::reset() { sqlite3_reset(s_); }

// ---- the statement cache ----

namespace detail {

// Lent statements are finalised as well, so no borrowing Stmt may still be in use.
StmtCache::~StmtCache() {
  for (auto& e : entries_) sqlite3_finalize(e.stmt);
}

// Gives null for an unknown text and for a statement already lent, since two users cannot step the
// same one. The caller then prepares its own.
CachedStmt* StmtCache::lend(std::string_view sql) {
  auto it = by_sql_.find(sql);
  if (it == by_sql_.end() || it->second->lent) return nullptr;
  // Moving the entry to the front marks it as the latest used; splice keeps the iterators in
  // by_sql_ valid.
  entries_.splice(entries_.begin(), entries_, it->second);
  it->second->lent = true;
  return &*it->second;
}

// On success the cache owns the statement and the caller merely borrows it; on null the caller
// remains the owner.
CachedStmt* StmtCache::keep(std::string_view sql, sqlite3_stmt* stmt) {
  if (by_sql_.count(sql)) return nullptr;  // the kept one is lent: this one stays the caller's
  if (entries_.size() >= Db::kStatementCacheSize) {
    // The search runs from the back, so it finds the entry unused for longest that nobody holds.
    // If all are lent, nothing is evicted and the new statement stays uncached.
    auto victim = std::find_if(entries_.rbegin(), entries_.rend(),
                               [](const CachedStmt& e) { return !e.lent; });
    if (victim == entries_.rend()) return nullptr;
    // The lookup entry goes first, while the text it is found by still exists.
    by_sql_.erase(victim->sql);
    sqlite3_finalize(victim->stmt);
    // The base of a reverse iterator points one element further on, so next is needed to erase the
    // victim itself.
    entries_.erase(std::next(victim).base());
  }
  // The entry starts as lent, because the caller is about to use the statement.
  entries_.push_front(CachedStmt{std::string(sql), stmt, true});
  by_sql_.emplace(entries_.front().sql, entries_.begin());
  return &entries_.front();
}

}  // namespace detail

// ---- Transaction ----

Transaction::~Transaction() {
  // A failed statement may already have ended the transaction (SQLite rolls back on some
  // errors); then there is nothing left to undo.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  if (!db_) return fail("cannot commit - no transaction is active");
  // A failed commit, for instance on a busy database, leaves db_ set: the caller may try again,
  // and otherwise the destructor rolls back.
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db_);
  db_ = nullptr;
  return {};
}

Status Transaction::rollback() {
  if (!db_) return fail("cannot rollback - no transaction is active");
  // Cleared before the attempt, so the destructor does not roll back again even if this fails.
  sqlite3* db = std::exchange(db_, nullptr);
  // Autocommit being on means SQLite has already ended the transaction.
  if (sqlite3_get_autocommit(db)) return {};
  if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return {};
}

// ---- Db ----

Result<Db> Db::open(const std::string& path, int flags) {
  use_test_clock_if_asked();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message and must be closed;
    // the text is copied out before that.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fail(std::move(msg));
  }
  sqlite3_extended_result_codes(db, 1);
  return Db(db);
}

Db::Db(sqlite3* db) : db_(db), cache_(std::make_unique<detail::StmtCache>()) {}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::exchange(o.cache_, nullptr);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // Statements first: a connection closed with statements left open lingers until they go.
  cache_.reset();
  // Closing null does nothing, so close may run again or on a moved-out Db.
  sqlite3_close_v2(std::exchange(db_, nullptr));
}

Status Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db_);
  return {};
}

Status Db::busy_timeout(std::chrono::milliseconds ms) {
  if (sqlite3_busy_timeout(db_, int(ms.count())) != SQLITE_OK) return db_error(db_);
  return {};
}

Status Db::pragma_set(std::string_view name, const Value& value) {
  if (!is_pragma_name(name)) return fail("invalid pragma name: " + std::string(name));
  if (value.type() == Value::Type::Blob) return fail("a pragma takes no blob");
  ZV_TRY(Stmt st, prepare("PRAGMA " + std::string(name) + " = " + literal(value)));
  while (true) {
    ZV_TRY(bool row, st.step());
    if (!row) return {};
  }
}

Result<Value> Db::pragma_get(std::string_view name) {
  if (!is_pragma_name(name)) return fail("invalid pragma name: " + std::string(name));
  return query_value<Value>("PRAGMA " + std::string(name));
}

Result<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  // The length is passed along, so `sql` needs no terminating zero.
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &s, &tail) != SQLITE_OK)
    return db_error(db_);
  // Ownership is taken before the checks, so the early returns below finalise the statement.
  Stmt st(s);
  // SQLite succeeds with a null statement when the text holds just blanks or comments.
  if (!s) return fail("empty SQL statement");
  if (tail && !only_blanks(tail, sql.data() + sql.size()))
    return fail("Multiple statements provided");
  return st;
}

Result<Stmt> Db::prepare_bound(std::string_view sql, const Params& params) {
  detail::CachedStmt* cached = cache_ ? cache_->lend(sql) : nullptr;
  if (cached) {
    // If binding fails, the destructor of `st` gives the statement back to the cache.
    Stmt st(cached->stmt, cached);
    ZV_TRY_VOID(st.bind_all(params));
    return st;
  }
  ZV_TRY(Stmt st, prepare(sql));
  // If the cache declines, cached_ stays unset and `st` finalises the statement itself.
  if (cache_)
    if (detail::CachedStmt* kept = cache_->keep(sql, st.s_)) st.cached_ = kept;
  ZV_TRY_VOID(st.bind_all(params));
  return st;
}

// Runs the statement to its end and discards any rows. The count is that of the latest INSERT,
// UPDATE or DELETE, so a CREATE TABLE returns the one before it.
Result<std::int64_t> Db::execute(std::string_view sql, const Params& params) {
  ZV_TRY(Stmt st, prepare_bound(sql, params));
  while (true) {
    ZV_TRY(bool row, st.step());
    if (!row) break;
  }
  return std::int64_t(sqlite3_changes64(db_));
}

Result<Transaction> Db::transaction(TxKind kind) {
  // IMMEDIATE takes the write lock now, so a busy database shows here; DEFERRED waits for the
  // first access.
  ZV_TRY_VOID(exec(kind == TxKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(db_);
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

}  // namespace zv::sql
