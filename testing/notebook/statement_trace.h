// The statements a connection runs, as SQLite's trace hook reports them: for
// tests that count statements, their parameters and the reuse of a prepared
// statement. Statements run by triggers are left out.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "svc-file/sqlite.h"

namespace qm::testing {

struct TracedStatement {
  std::string sql;               // the text as prepared, parameters unexpanded
  int parameters = 0;            // the number of its parameters
  const void* handle = nullptr;  // the prepared statement: the same for a reused one
};

// Records every statement `db` starts while it lives.
class StatementTrace {
 public:
  explicit StatementTrace(sqlite::Database& db) : db_(db) {
    sqlite3_trace_v2(db_.get(), SQLITE_TRACE_STMT, &StatementTrace::on_statement, this);
  }
  ~StatementTrace() { sqlite3_trace_v2(db_.get(), 0, nullptr, nullptr); }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  const std::vector<TracedStatement>& statements() const { return statements_; }
  // The texts alone, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : statements_) out.push_back(s.sql);
    return out;
  }
  // The statements whose text starts with `head`.
  std::vector<TracedStatement> starting_with(std::string_view head) const {
    std::vector<TracedStatement> out;
    for (const auto& s : statements_) {
      if (s.sql.starts_with(head)) out.push_back(s);
    }
    return out;
  }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void* text) {
    const std::string_view sql(static_cast<const char*>(text));
    if (sql.starts_with("--")) return 0;  // a trigger's program
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    static_cast<StatementTrace*>(self)->statements_.push_back(
        {std::string(sqlite3_sql(s)), sqlite3_bind_parameter_count(s), s});
    return 0;
  }

  sqlite::Database& db_;
  std::vector<TracedStatement> statements_;
};

}  // namespace qm::testing
