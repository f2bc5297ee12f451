// A thin RAII layer over the SQLite C API: an owned connection, prepared
// statements with typed binds and columns, a per-connection cache of
// statements keyed by their SQL text, an immediate transaction that rolls
// back unless committed, and SQLite's settings for the whole process.
// Errors are values carrying SQLite's result codes and its own message text.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qm::sqlite {

struct Error {
  int code = SQLITE_ERROR;           // primary result code
  int extended_code = SQLITE_ERROR;  // extended result code
  std::string message;               // SQLite's own text for the failure
  // The system's errno of the failed file operation behind an I/O error
  // (sqlite3_system_errno), 0 when there was none: what tells a full disk.
  int system_errno = 0;
};

template <class T>
using Result = std::expected<T, Error>;

class Statement;
class CachedStatement;
class StatementCache;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // sqlite3_open_v2 with `flags`; the connection is closed again on failure.
  static Result<Database> open(const std::filesystem::path& path, int flags);

  // Runs one or more statements, discarding any rows.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement for `sql` from this connection's cache, prepared on first
  // use. While it is borrowed the cache does not hand it out again (a second
  // borrow of the same text prepares another); it goes back, reset and with
  // its bindings cleared, when the borrow ends. The cache keeps the
  // `kStatementCacheSize` statements used last. For statements run again and
  // again on one connection: SQL made from values (a placeholder list sized to
  // a chunk) is prepared with `prepare` instead.
  Result<CachedStatement> cached(std::string_view sql);
  // Prepares `sql`, binds `params` to ?1, ?2, … in order and reads the first
  // row with `read(const Statement&)`; nothing when there is no row.
  template <class Read, class... Params>
  auto first_row(std::string_view sql, Read read, const Params&... params)
      -> Result<std::optional<std::invoke_result_t<Read, const Statement&>>>;
  // The same with the statement from this connection's cache (`cached`):
  // for fixed SQL text read again and again.
  template <class Read, class... Params>
  auto cached_first_row(std::string_view sql, Read read, const Params&... params)
      -> Result<std::optional<std::invoke_result_t<Read, const Statement&>>>;

  int changes() const { return sqlite3_changes(db_); }
  // The same count, past the range of an int.
  std::int64_t changes64() const { return sqlite3_changes64(db_); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  void close();

 private:
  friend class Transaction;
  // The statements that begin and end a transaction or a savepoint: run
  // around every write, so each is prepared once per connection, and kept
  // apart from the cache, whose statements they would push out.
  enum class Control { begin_immediate, begin_deferred, commit, savepoint, release, rollback };
  Result<void> run_control(Control which);

  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  // Shared with the borrowed statements, which return to it only while it
  // lives: a borrow that outlasts `close` is finalised instead.
  std::shared_ptr<StatementCache> cache_;
};

inline constexpr std::size_t kStatementCacheSize = 16;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(std::move(other.bind_error_)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds by 1-based index. Texts and blobs are copied by SQLite. A bind
  // that SQLite refuses (an index out of range, a text over the length
  // limit) is kept and answered by the next `step`, so the statement never
  // runs with a parameter left unbound.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, std::int64_t{value}); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind_null(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }

  // Advances: true when a row is ready, false when done. The first failed
  // bind since the last `reset` is the error, and nothing runs.
  Result<bool> step();
  // Steps until done; for statements that return no rows.
  Result<void> run();
  void reset();

  int column_count() const { return sqlite3_column_count(stmt_); }
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  double real(int col) const { return sqlite3_column_double(stmt_, col); }
  // The column's text as SQLite converts it; empty for NULL.
  std::string_view text(int col) const;
  // The column's text when it holds a text; a NULL or a value of another
  // type is a conversion error (SQLITE_MISMATCH) naming the column.
  Result<std::string_view> checked_text(int col) const;
  std::optional<std::string> optional_text(int col) const;

 private:
  friend class Database;
  friend class CachedStatement;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  sqlite3_stmt* get() const { return stmt_; }
  // Keeps the error of a failed bind unless an earlier one is kept.
  Statement& check_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  std::optional<Error> bind_error_;
};

// A statement borrowed from a connection's cache (Database::cached); used as
// a Statement through -> and *.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  friend class Database;
  CachedStatement(std::string sql, Statement stmt, std::weak_ptr<StatementCache> home)
      : sql_(std::move(sql)), stmt_(std::move(stmt)), home_(std::move(home)) {}
  std::string sql_;
  Statement stmt_;
  std::weak_ptr<StatementCache> home_;
};

template <class Read, class... Params>
auto Database::first_row(std::string_view sql, Read read, const Params&... params)
    -> Result<std::optional<std::invoke_result_t<Read, const Statement&>>> {
  static_assert(!std::is_same_v<std::invoke_result_t<Read, const Statement&>, std::string_view>,
                "the statement is finalised on return: `read` must copy the text");
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  (stmt->bind(++index, params), ...);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return read(std::as_const(*stmt));
}

template <class Read, class... Params>
auto Database::cached_first_row(std::string_view sql, Read read, const Params&... params)
    -> Result<std::optional<std::invoke_result_t<Read, const Statement&>>> {
  static_assert(!std::is_same_v<std::invoke_result_t<Read, const Statement&>, std::string_view>,
                "the statement is reset on return: `read` must copy the text");
  auto stmt = cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  int index = 0;
  ((*stmt)->bind(++index, params), ...);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return read(std::as_const(**stmt));
}

// BEGIN IMMEDIATE (or DEFERRED) on construction through `begin_*`; rolls
// back when it goes without `commit`.
//
// Begun while the connection is inside a transaction already, it is a
// savepoint of that transaction instead: `commit` releases it into the
// enclosing transaction (which alone makes it durable), a rollback undoes
// only what was done since it began. So a store's write can run inside a
// larger change (`commit_with`) and still undo its own failed part alone.
class Transaction {
 public:
  static Result<Transaction> begin_immediate(Database& db);
  // The connection's default kind: the write lock is taken at the first write.
  static Result<Transaction> begin_deferred(Database& db);
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  void rollback();

 private:
  Transaction(Database* db, bool nested) : db_(db), nested_(nested) {}
  static Result<Transaction> begin(Database& db, Database::Control begin);
  Database* db_;
  bool nested_;
};

// How a transaction begins: deferred takes the write lock at the first
// write, immediate before the work starts.
enum class Begin { deferred, immediate };

// The one transaction protocol of every store: `work()` (answering a
// std::expected<T, E>) runs inside a transaction begun as `begin` (a
// savepoint when the connection is inside one already) and is committed when
// it succeeded. A failed `work` rolls back and is the answer; a failed BEGIN
// or COMMIT is `to_error(that sqlite::Error)` (an E), with nothing kept: the
// rollback runs while the connection is still inside the transaction.
template <class Work, class ToError = std::identity>
auto in_transaction(Database& db, Begin begin, Work&& work, ToError&& to_error = {})
    -> std::invoke_result_t<Work&> {
  auto tx = begin == Begin::immediate ? Transaction::begin_immediate(db)
                                      : Transaction::begin_deferred(db);
  if (!tx) return std::unexpected(to_error(std::move(tx.error())));
  auto result = work();
  if (!result) return result;  // `tx` rolls back as it goes
  if (auto done = tx->commit(); !done) return std::unexpected(to_error(std::move(done.error())));
  return result;
}

// One change made of a write and what must commit with it: `work()`
// (answering a std::expected) and, once it succeeded, `then(value)` (or
// `then()` for a void value), in one immediate transaction, or a savepoint
// when the connection is inside one already. `then` cannot fail the change:
// whatever of it must be undone alone runs in savepoints of its own (a
// nested Transaction). A failed `work` rolls back and is the answer (as the
// inner value); a failed BEGIN or COMMIT is the outer error, with nothing
// kept.
template <class Work, class Then>
auto commit_with(Database& db, Work&& work, Then&& then) -> Result<std::invoke_result_t<Work&>> {
  auto tx = Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto outcome = work();
  if (!outcome) return outcome;  // `tx` rolls back as it goes
  if constexpr (std::is_void_v<typename decltype(outcome)::value_type>) {
    then();
  } else {
    then(std::as_const(*outcome));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(std::move(done.error()));
  return outcome;
}

// SQLite's process-wide settings, made once, first thing in main, before
// any connection opens: SQLite takes them only before it starts, and this
// does nothing once it has.
//
// The journal of a statement or savepoint inside a transaction stays in
// memory up to kStatementJournalInMemory instead of SQLite's 64 KiB. The
// full-text tables write out their pending terms while the savepoint that
// indexed them is being released, some twenty pages, which often passed
// 64 KiB: an insert, rename or move that indexes a name then created, wrote
// and deleted a temporary file. A larger journal still goes to a file, in
// one write of all it holds; SQLite's Unix file layer writes at most
// 128 KiB - 1 bytes a call, and a larger journal in memory would make that
// move, and with it the statement, fail as "database or disk is full".
inline constexpr int kStatementJournalInMemory = 128 * 1024 - 1;
void tune_process();

// Quotes an identifier for SQL text: wrapped in double quotes with each
// double quote doubled. For names read from a database, never from trust.
std::string quote_identifier(std::string_view name);

}  // namespace qm::sqlite
