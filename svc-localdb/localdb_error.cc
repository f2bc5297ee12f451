/*
 * Wraps a SQLite failure's message in the store's Sqlite variant.
 */
#include "svc-localdb/localdb_error.h"

#include "svc-file/sqlite.h"

namespace qm {

LocaldbError localdb_error::sqlite_failure(const sqlite::Error& e) { return Sqlite{e.message}; }

}  // namespace qm
