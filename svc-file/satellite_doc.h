// The document of a sketch or rich-text canvas: `SatelliteDoc`, one row of
// `sketch_instances` or `rich_text_instances`, keyed by its canvas's id, and
// its JSON form (an object with `data`, the document's text as a JSON string,
// and `schema_version`, a number).
//
// The document text is the front end's own: it is stored, read and written
// byte for byte, never parsed. The two document tables have the same columns,
// so the statements and the write frame the two stores (svc-file/sketch_docs.h,
// svc-file/rich_text_docs.h) share live here, keyed by `DocTable`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "errors/error.h"
#include "records/record.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/bundle_write.h"
#include "svc-file/sqlite.h"

namespace qm {

struct SatelliteDoc {
  std::string data;
  std::uint32_t schema_version = 0;  // a stored value outside 32 bits reads as 0

  static constexpr auto kRecord = records::record<SatelliteDoc>(
      "SatelliteDoc", records::field("data", &SatelliteDoc::data),
      records::field("schema_version", &SatelliteDoc::schema_version));

  friend bool operator==(const SatelliteDoc&, const SatelliteDoc&) = default;
};

namespace satellite_doc {

// The two document tables.
enum class DocTable { sketch, rich_text };

// The stored schema version as the record carries it.
std::uint32_t narrow_schema_version(std::int64_t stored);

// The document of `instance_id`; none when the table has no row for it.
// Failures: `Sqlite`.
SvcResult<std::optional<SatelliteDoc>> select(sqlite::Database& db, DocTable table,
                                              std::string_view instance_id);

// Inserts a row holding `data`, both times stamped now. Answers SQLite's own
// error, for each store to name its constraint failures.
sqlite::Result<void> insert(sqlite::Database& db, DocTable table, std::string_view instance_id,
                            std::string_view data, std::uint32_t schema_version);

// Replaces the row's data and version and stamps `updated_at`.
// InstanceNotFound when there is no row; other failures `Sqlite`.
SvcResult<void> update(sqlite::Database& db, DocTable table, std::string_view instance_id,
                       std::string_view data, std::uint32_t schema_version);

// `select` under the connection mutex, on any open notebook (read-only
// included). A notebook without its database is `Sqlite` "notebook db
// unavailable".
SvcResult<std::optional<SatelliteDoc>> load(const NotebookBundle& notebook, DocTable table,
                                            std::string_view instance_id);

// The connection of a notebook that may be written; ReadOnlyBundle for one
// open read-only or without its database.
SvcResult<BundleConnection> writable_connection(const NotebookBundle& notebook);

// Runs `work(db)` in a deferred transaction under the connection mutex and
// commits it (bundle::in_write_transaction), with `also` (an AlsoCommit of
// the work's value, bundle_write.h) run before COMMIT once it succeeded.
// Refuses a notebook that is not writable before locking.
template <class Work, class Also = bundle::AlsoCommit<void>>
auto in_write_transaction(const NotebookBundle& notebook, Work&& work, const Also& also = {})
    -> std::invoke_result_t<Work&, sqlite::Database&> {
  auto conn = writable_connection(notebook);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return bundle::in_write_transaction(*conn, bundle::Begin::deferred, std::forward<Work>(work),
                                      also);
}

}  // namespace satellite_doc
}  // namespace qm
