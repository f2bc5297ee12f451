// The search's own SQL functions on a connection: pk_glob (its matcher in
// search_exec_glob.cc) and qm_first_rows, which lets a scan do a costly step
// for its first rows only.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "svc-search/search_exec.h"

namespace qm::search_exec {
namespace functions_detail {

using sqlite::Database;
using sqlite::Result;

// One statement of the registered connection runs this probe; it fails to
// prepare while a function is missing. It yields no row, so neither function
// runs (a pattern read, a count kept) on each search.
constexpr std::string_view kProbeSql = "SELECT pk_glob('', ''), qm_first_rows(0) WHERE 0";

// pk_glob(pattern, text): the pattern read on the first row is kept with the
// argument (a constant of the statement) for the rows after it.
void pk_glob_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  using Kept = std::optional<GlobPattern>;
  if (argc != 2) return sqlite3_result_int(ctx, 0);
  if (const auto* kept = static_cast<const Kept*>(sqlite3_get_auxdata(ctx, 0))) {
    return sqlite3_result_int(ctx, pk_glob(*kept, argv[1]));
  }
  auto read = std::make_unique<Kept>(glob_pattern_of(argv[0]));
  sqlite3_result_int(ctx, pk_glob(*read, argv[1]));
  // Last: SQLite owns it from here and may drop it at once (then the next
  // row reads the pattern again).
  sqlite3_set_auxdata(ctx, 0, read.release(), [](void* p) { delete static_cast<Kept*>(p); });
}

// qm_first_rows(n): the rows still to take are kept with the argument (a
// constant of the statement) from the first row on.
void first_rows_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1) return sqlite3_result_int(ctx, 0);
  auto* left = static_cast<std::int64_t*>(sqlite3_get_auxdata(ctx, 0));
  if (left == nullptr) {
    left = new std::int64_t(sqlite3_value_int64(argv[0]));
    // SQLite owns it from here, and may drop it (then calls the deleter)
    // whenever it likes: the count then starts again, which only takes
    // more rows.
    sqlite3_set_auxdata(ctx, 0, left, [](void* p) { delete static_cast<std::int64_t*>(p); });
    left = static_cast<std::int64_t*>(sqlite3_get_auxdata(ctx, 0));
    if (left == nullptr) return sqlite3_result_int(ctx, 0);  // out of memory: take none
  }
  const bool take = *left > 0;
  if (take) --*left;
  sqlite3_result_int(ctx, take ? 1 : 0);
}

using Function = void (*)(sqlite3_context*, int, sqlite3_value**);

// Registers `function` under `name`, replacing any earlier registration.
Result<void> register_function(Database& db, const char* name, int arguments, int flags,
                               Function function) {
  const int rc = sqlite3_create_function_v2(db.get(), name, arguments, SQLITE_UTF8 | flags, nullptr,
                                            function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    return std::unexpected(
        sqlite::Error{rc & 0xff, sqlite3_extended_errcode(db.get()), sqlite3_errmsg(db.get())});
  }
  return {};
}

}  // namespace functions_detail

sqlite::Result<void> ensure_functions(sqlite::Database& db) {
  using namespace functions_detail;
  // A connection that knows the functions runs the probe, prepared once and
  // kept in its statement cache (a kept probe is prepared again on its step
  // should a function have gone); registering again would expire every
  // cached statement.
  if (auto probe = db.cached(kProbeSql); probe && (*probe)->step()) return {};
  if (auto glob = register_glob(db); !glob) return glob;
  return register_function(db, "qm_first_rows", 1, SQLITE_DIRECTONLY, &first_rows_function);
}

sqlite::Result<void> register_glob(sqlite::Database& db) {
  return functions_detail::register_function(db, "pk_glob", 2, SQLITE_DETERMINISTIC,
                                             &functions_detail::pk_glob_function);
}

}  // namespace qm::search_exec
