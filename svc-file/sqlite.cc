/*
 * Wraps SQLite connections, statements and transactions so that failures come back as `Error`
 * values and handles are released by their owners. A Database lends prepared statements from its
 * StatementCache; a CachedStatement brings its statement back when destroyed, provided the cache
 * still exists. Transactions run through control statements that are prepared once and kept, and a
 * transaction begun inside another becomes a savepoint. One that is not committed is rolled back
 * by its destructor.
 */
#include "svc-file/sqlite.h"

#include <algorithm>
#include <array>
#include <list>

namespace qm::sqlite {

namespace sqlite_detail {

// The one name every nested savepoint uses: savepoints nest by order, and
// RELEASE and ROLLBACK TO act on the innermost of a name.
constexpr std::string_view kNestedSavepoint = "qm_nested";

// The text of each Database::Control, in its order.
constexpr std::array<std::string_view, 6> kControlSql = {
    "BEGIN IMMEDIATE",     "BEGIN DEFERRED",    "COMMIT",
    "SAVEPOINT qm_nested", "RELEASE qm_nested", "ROLLBACK"};
// `rollback` builds its text from the constant while this table spells the name out; the check
// stops the two from drifting apart.
static_assert(kControlSql[3].ends_with(kNestedSavepoint) &&
              kControlSql[4].ends_with(kNestedSavepoint));

// Must run before any other call on the connection, which could replace the error details. `code`
// is the low byte: 1555 & 0xFF = 19. Without a connection only `rc` is left to describe the
// failure.
Error error_of(sqlite3* db, int rc) {
  Error e;
  e.code = rc & 0xFF;
  e.extended_code = db ? sqlite3_extended_errcode(db) : rc;
  e.message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  e.system_errno = db ? sqlite3_system_errno(db) : 0;
  return e;
}

}  // namespace sqlite_detail

// The statements of one connection not borrowed at the moment, the one given
// back last first; at most kStatementCacheSize of them.
class StatementCache {
 public:
  // The statement kept for `sql`, taken out of the cache; nothing when none
  // is kept (never prepared, borrowed, or dropped as the oldest).
  std::optional<Statement> take(std::string_view sql) {
    const auto it = std::ranges::find(entries_, sql, &Entry::sql);
    if (it == entries_.end()) return std::nullopt;
    // A lent statement leaves the list, so two users of the same SQL never share one; the second
    // gets a statement of its own.
    Statement stmt = std::move(it->stmt);
    entries_.erase(it);
    return stmt;
  }

  // Keeps a statement given back; the one unused longest goes when the
  // cache is full.
  void put(std::string sql, Statement stmt) {
    // The same SQL may be in the list twice, when two lent copies come back; `take` finds the
    // newer one.
    entries_.push_front(Entry{std::move(sql), std::move(stmt)});
    if (entries_.size() > kStatementCacheSize) entries_.pop_back();
  }

  // The transaction statement `index` (Database::Control), once prepared.
  Statement& control(std::size_t index) { return controls_.at(index); }

 private:
  struct Entry {
    std::string sql;
    Statement stmt;
  };
  std::list<Entry> entries_;
  // Empty until `run_control` first needs them, and kept apart from `entries_`, so a full cache
  // never pushes them out.
  std::array<Statement, sqlite_detail::kControlSql.size()> controls_;
};

// SQLite accepts this setting only before it is initialised, so the call belongs ahead of the
// first open. The result is ignored: a refusal leaves the default in place.
void tune_process() {
  (void)sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory);
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // The kept statements belong to the old connection and must go with it, before the new handle
    // and cache move in.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Result<Database> Database::open(const std::filesystem::path& path, int flags) {
  using namespace sqlite_detail;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // SQLite usually returns a handle even when opening fails. The error is read from it first, and
  // then it still has to be closed.
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // From here on result codes arrive in extended form, which is why `error_of` masks `rc`.
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

void Database::close() {
  // Dropping the cache also means that statements still lent out find no home and are finalised by
  // their holders. `sqlite3_close_v2` allows for that: the connection lingers until the last of
  // them is gone.
  cache_.reset();  // finalises the statements kept
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<void> Database::run_control(Control which) {
  using namespace sqlite_detail;
  const auto index = static_cast<std::size_t>(which);
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  Statement& stmt = cache_->control(index);
  if (!stmt.get()) {
    sqlite3_stmt* prepared = nullptr;
    const std::string_view sql = kControlSql.at(index);
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
    stmt = Statement(prepared);
  }
  // The result is taken before the reset, and the reset happens on failure too, so that the kept
  // statement can run again.
  auto ran = stmt.run();
  stmt.reset();
  return ran;
}

Result<void> Database::exec(std::string_view sql) {
  using namespace sqlite_detail;
  // `sqlite3_exec` needs a terminating zero, which a view does not promise. Unlike `prepare`, it
  // runs all statements in the text.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  using namespace sqlite_detail;
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminating zero is needed. Only the first statement of the text
  // is compiled.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return Statement(stmt);
}

Result<CachedStatement> Database::cached(std::string_view sql) {
  using namespace sqlite_detail;
  if (!cache_) cache_ = std::make_shared<StatementCache>();
  if (auto kept = cache_->take(sql))
    return CachedStatement(std::string(sql), std::move(*kept), cache_);
  sqlite3_stmt* stmt = nullptr;
  // Persistent: SQLite places a statement kept for long outside its
  // lookaside memory.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return CachedStatement(std::string(sql), Statement(stmt), cache_);
}

CachedStatement::~CachedStatement() {
  if (!stmt_.get()) return;  // moved from
  // Fails once the Database has closed or dropped its cache; the statement is then finalised with
  // this object.
  if (const auto home = home_.lock()) {
    // Reset before it is stored, so that an unfinished read does not stay open and the next user
    // finds no old values bound.
    stmt_.reset();
    home->put(std::move(sql_), std::move(stmt_));
  }
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    bind_error_ = std::move(other.bind_error_);
  }
  return *this;
}

Statement& Statement::check_bind(int rc) {
  using namespace sqlite_detail;
  // Keeps the first failure only and lets binds be chained; `step` reports it.
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = error_of(sqlite3_db_handle(stmt_), rc);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before the
  // statement runs.
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Statement& Statement::bind(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Statement& Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  using namespace sqlite_detail;
  // A statement with a failed bind never runs, since it would run with NULL in that place.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(sqlite3_db_handle(stmt_), rc));
}

// Steps to the end and drops any rows on the way.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() {
  // The return value only repeats the error of the last step. Resetting keeps the bound values,
  // hence the separate clearing below.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_.reset();
}

std::string_view Statement::text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and the length
  // must be that of the converted form. The view holds only until the next step, reset or
  // finalise. NULL reads as empty.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

Result<std::string_view> Statement::checked_text(int col) const {
  const int type = column_type(col);
  if (type == SQLITE_TEXT) return text(col);
  // SQLite numbers its types from 1 to 5, so the empty entry fills index 0. An integer in column 0
  // named "n" gives "Invalid column type Integer at index: 0, name: n".
  static constexpr const char* kTypeNames[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const char* name = sqlite3_column_name(stmt_, col);
  Error e;
  e.code = e.extended_code = SQLITE_MISMATCH;
  e.message = std::string("Invalid column type ") + kTypeNames[type] +
              " at index: " + std::to_string(col) + ", name: " + (name ? name : "");
  return std::unexpected(std::move(e));
}

std::optional<std::string> Statement::optional_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return std::string(text(col));
}

using sqlite_detail::kNestedSavepoint;

Result<Transaction> Transaction::begin(Database& db, Database::Control begin) {
  // Inside an open transaction the requested kind of BEGIN is dropped and a savepoint is set
  // instead.
  const bool nested = db.in_transaction();
  if (auto r = db.run_control(nested ? Database::Control::savepoint : begin); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return Transaction(&db, nested);
}

Result<Transaction> Transaction::begin_immediate(Database& db) {
  return begin(db, Database::Control::begin_immediate);
}

Result<Transaction> Transaction::begin_deferred(Database& db) {
  return begin(db, Database::Control::begin_deferred);
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!db_) return {};
  // Releasing a savepoint makes nothing durable; the outermost transaction still decides.
  auto r = db_->run_control(nested_ ? Database::Control::release : Database::Control::commit);
  if (r) db_ = nullptr;  // on failure the destructor rolls back
  return r;
}

void Transaction::rollback() {
  // SQLite may have rolled the whole transaction back itself (a full disk):
  // then there is nothing left to undo.
  if (db_ && db_->in_transaction()) {
    if (nested_) {
      // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it must be released
      // as well.
      const std::string name(kNestedSavepoint);
      (void)db_->exec("ROLLBACK TO " + name);
      (void)db_->exec("RELEASE " + name);
    } else if (!db_->run_control(Database::Control::rollback)) {
      (void)db_->exec("ROLLBACK");  // the kept statement could not run: the plain text
    }
  }
  db_ = nullptr;
}

// Doubles each inner quote, as SQL requires: a"b becomes "a""b".
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace qm::sqlite
