// One write of a store to the notebook's database: the work runs inside a
// transaction under the connection mutex and is committed whole, or not at
// all.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"
#include "svc-file/sqlite.h"

namespace qm::bundle {

// How the transaction begins (sqlite::Begin).
using sqlite::Begin;

// Runs `work(db)` in a transaction begun as `begin` and commits what it did.
// A read-only notebook is refused (`ReadOnlyBundle`) before anything is
// locked; a poisoned mutex, BEGIN or COMMIT failing is `Sqlite`; when `work`
// or COMMIT fails the transaction rolls back (while still inside one) and the
// database is left as it was. `work` answers a std::expected whose error the
// refusal and those failures reach through `to_error(SvcFileError)`.
template <class Work, class ToError>
auto in_write_transaction_as(const BundleConnection& conn, Begin begin, Work&& work,
                             ToError&& to_error) -> std::invoke_result_t<Work&, sqlite::Database&> {
  if (conn.read_only) return std::unexpected(to_error(SvcFileError(svc_error::ReadOnlyBundle{})));
  return run_locked(
      conn,
      [&](sqlite::Database& db) {
        return sqlite::in_transaction(
            db, begin, [&] { return work(db); },
            [&](const sqlite::Error& e) { return to_error(sqlite_error(e)); });
      },
      to_error);
}

// `in_write_transaction_as` for a `work` answering an SvcResult.
template <class Work>
auto in_write_transaction(const BundleConnection& conn, Begin begin, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  return in_write_transaction_as(conn, begin, work, std::identity{});
}

// What a caller adds to one store write: run on the locked connection inside
// the write's transaction, once the write succeeded and before it commits
// (sqlite::commit_with), with the value the write answers (none for a write
// answering void). It keeps something in step with the change (the search
// index) and cannot fail it: whatever of it must be undone alone runs in
// savepoints of its own. Empty: the write runs as it always did.
template <class T>
struct AlsoCommitOf {
  using type = std::function<void(sqlite::Database&, const T&)>;
};
template <>
struct AlsoCommitOf<void> {
  using type = std::function<void(sqlite::Database&)>;
};
template <class T>
using AlsoCommit = typename AlsoCommitOf<T>::type;

// Runs the locked store step `work()` (answering an SvcResult) with `also`
// (an AlsoCommit of its value) committed together with it; without `also`,
// `work()` alone. A failed BEGIN or COMMIT is `Sqlite`, with nothing kept.
template <class Work, class Also>
auto with_also(sqlite::Database& db, Work&& work, const Also& also) -> std::invoke_result_t<Work&> {
  if (!also) return work();
  auto changed = sqlite::commit_with(db, work, [&](const auto&... value) { also(db, value...); });
  if (!changed) return std::unexpected(sqlite_error(changed.error()));
  return std::move(*changed);
}

// `in_write_transaction_as` with `also` (an AlsoCommit of the work's value)
// run before COMMIT once the work succeeded.
template <class Work, class ToError, class Also>
auto in_write_transaction_as(const BundleConnection& conn, Begin begin, Work&& work,
                             ToError&& to_error, const Also& also)
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  using Outcome = std::invoke_result_t<Work&, sqlite::Database&>;
  return in_write_transaction_as(
      conn, begin,
      [&](sqlite::Database& db) -> Outcome {
        auto result = work(db);
        if (!result || !also) return result;
        if constexpr (std::is_void_v<typename Outcome::value_type>) {
          also(db);
        } else {
          also(db, *result);
        }
        return result;
      },
      to_error);
}

// `in_write_transaction` with `also` (an AlsoCommit of the work's value) run
// before COMMIT once the work succeeded.
template <class Work, class Also>
auto in_write_transaction(const BundleConnection& conn, Begin begin, Work&& work, const Also& also)
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  return in_write_transaction_as(conn, begin, work, std::identity{}, also);
}

}  // namespace qm::bundle
