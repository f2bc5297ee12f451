// The steps the tag and metadata commands share (tag_dispatch.cc,
// meta_dispatch.cc): the read-only refusal, the store step under the one
// connection lock, the change committed with its re-index, and the check
// that the target item exists. Every failure here is the command's reply
// text, unaudited; the store's own result is handed back for the command to
// audit.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api-host/command_failure.h"
#include "api-host/notebook_guard.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/sqlite.h"
#include "tags/tag_store.h"

namespace qm::tag_dispatch {

inline constexpr std::string_view kTargetNotFound = "target item not found";

// The read-only refusal of a mutation.
inline std::expected<void, std::string> writable(const BundleConnection& conn) {
  return command_failure::display_failure(notebook_guard::require_writable(conn));
}

// Runs the store step `step(db)` with the connection locked
// (bundle::run_locked): a failed lock is the outer error, its text; the
// step's own result is the value.
template <class Step>
auto locked(const BundleConnection& conn, Step&& step)
    -> std::expected<std::invoke_result_t<Step&, sqlite::Database&>, std::string> {
  using Outcome = std::expected<std::invoke_result_t<Step&, sqlite::Database&>, std::string>;
  return bundle::run_locked(
      conn, [&](sqlite::Database& db) -> Outcome { return step(db); }, command_failure::display_of);
}

// The store's change `work()` and, once it succeeded, `then()` (the re-index
// of what it touched) in one transaction on the locked connection
// (sqlite::commit_with): the index rows commit with the change or not at
// all. A failed BEGIN or COMMIT is the outer error, its sqlite text.
template <class Work, class Then>
auto committed(sqlite::Database& db, Work&& work, Then&& then)
    -> std::expected<std::invoke_result_t<Work&>, std::string> {
  auto changed = sqlite::commit_with(db, work, [&](const auto&...) { then(); });
  if (!changed) return std::unexpected(sqlite_error(changed.error()).display());
  return std::move(*changed);
}

// `committed` with the connection locked for it: `work(db)`, then `then(db)`.
template <class Work, class Then>
auto locked_change(const BundleConnection& conn, Work&& work, Then&& then)
    -> std::expected<std::invoke_result_t<Work&, sqlite::Database&>, std::string> {
  return bundle::run_locked(
      conn,
      [&](sqlite::Database& db) {
        return committed(db, [&] { return work(db); }, [&] { then(db); });
      },
      command_failure::display_of);
}

// Whether the command's target item exists, as the store finds it
// (tag_store::find_target); a database failure answers the sqlite text.
inline std::expected<bool, std::string> target_exists(sqlite::Database& db,
                                                      std::string_view source_kind,
                                                      std::string_view source_id) {
  auto found = tag_store::find_target(db, source_kind, source_id);
  if (!found) return std::unexpected(sqlite_error(found.error()).display());
  return found->has_value();
}

}  // namespace qm::tag_dispatch
