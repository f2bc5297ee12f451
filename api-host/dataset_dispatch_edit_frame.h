// The frame every edit of a table runs in (used by dataset_dispatch_edit*.cc
// only); api-host/dataset_dispatch.h lists its steps and refusals. A command
// does its own request checks first, then hands the frame its store work and
// what it does once that work succeeded.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api-host/dataset_dispatch.h"
#include "api-host/dataset_dispatch_internal.h"
#include "api-host/notebook_guard.h"
#include "svc-file/blob_store.h"
#include "svc-file/sqlite.h"
#include "svc-localdb/localdb_error.h"

namespace qm::dataset_dispatch::detail {

inline constexpr std::string_view kEditFailed = "internal: dataset edit failed";

using Edited = std::expected<void, std::string>;

// A store error answered through the edit error table, audited.
inline std::unexpected<std::string> reject_store_error(const LocaldbError& error) {
  const command_failure::CommandFailure failure = edit_failure(error);
  return std::unexpected(reject_edit(failure.reason, failure.message));
}

// Runs the frame for canvas `instance_id`: `work(db)`, answering a
// LocaldbResult<T>, under one hold of the connection lock; once it
// succeeded, `done(db, value)` (or `done(db)` for T void), which audits the
// success and runs the index hooks, in the same transaction, so the edit
// and its index rows commit together.
template <class Work, class Done>
Edited run_edit(NotebookHandle& handle, std::string_view instance_id, Work&& work, Done&& done) {
  using Outcome = std::invoke_result_t<Work&, sqlite::Database&>;
  return notebook_guard::with_open_notebook(
      handle, [&](const NotebookBundle& notebook, const BundleConnection& conn) -> Edited {
        // The edits use the blob store for nothing else; it is opened as
        // every writing command of the family opens it.
        if (!BlobStore::open(notebook.blobs_dir(), conn)) {
          return std::unexpected(std::string(kBlobStoreUnavailable));
        }
        if (auto target = resolve_edit_target(conn, instance_id); !target) return target;
        if (!notebook_guard::require_writable(conn)) {
          return std::unexpected(reject_edit("internal", kEditFailed));
        }
        std::optional<sqlite::Result<Outcome>> outcome;
        {
          auto guard = bundle::lock_connection(conn);
          if (!guard) return std::unexpected(reject_edit("internal", kEditFailed));
          sqlite::Database& db = guard->db();
          outcome.emplace(sqlite::commit_with(
              db, [&] { return work(db); }, [&](const auto&... value) { done(db, value...); }));
        }
        if (!*outcome) return std::unexpected(reject_edit("internal", kEditFailed));
        if (!**outcome) return reject_store_error((*outcome)->error());
        return {};
      });
}

}  // namespace qm::dataset_dispatch::detail
