// One write of a store to the notebook's database: the work runs inside a
// transaction under the connection mutex and is committed whole, or not at
// all.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

#include "svc-file/bundle_connection.h"
#include "svc-file/errors/database.h"
#include "svc-file/sqlite.h"

namespace qm::bundle {

// How the transaction begins: deferred takes the write lock at the first
// write, immediate before the work starts.
enum class Begin { deferred, immediate };

// Runs `work(db)` in a transaction begun as `begin` and commits what it did.
// A read-only notebook is refused (`ReadOnlyBundle`) before anything is
// locked; a poisoned mutex, BEGIN or COMMIT failing is `Sqlite`; when `work`
// or COMMIT fails the transaction rolls back (while still inside one) and the
// database is left as it was. `work` answers an SvcResult.
template <class Work>
auto in_write_transaction(const BundleConnection& conn, Begin begin, Work&& work)
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto tx = begin == Begin::immediate ? sqlite::Transaction::begin_immediate(guard->db())
                                      : sqlite::Transaction::begin_deferred(guard->db());
  if (!tx) return std::unexpected(sqlite_error(tx.error()));
  auto result = work(guard->db());
  if (!result) return result;  // `tx` rolls back as it goes
  if (auto done = tx->commit(); !done) return std::unexpected(sqlite_error(done.error()));
  return result;
}

}  // namespace qm::bundle
