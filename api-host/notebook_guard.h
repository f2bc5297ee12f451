// The notebook guard: the first step of every command that works on the open
// notebook. It locks `NotebookHandle::active` for the whole command (a mutex
// poisoned by a failed holder is taken and used all the same), answers
//
//   "no active notebook"                  when no notebook is open,
//   "internal: notebook db unavailable"   when the open one has no connection,
//
// without running the work and without an audit event, and otherwise runs
// the work with the open notebook and its connection, still under the lock.
// The work takes the connection mutex itself, for each group of statements
// (lock order: `active`, then the connection).
//
// A family whose failures are records rather than texts (the backup
// commands) passes its own two refusals in place of those texts.
//
// A write that must not touch a notebook open read-only calls
// `require_writable` first and answers its `ReadOnlyBundle` like any other
// service error (api-host/command_failure.h): each family words that refusal
// its own way.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api-host/notebook_state.h"
#include "errors/error.h"
#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"

namespace qm::notebook_guard {

inline constexpr std::string_view kNoActiveNotebook = "no active notebook";
inline constexpr std::string_view kNotebookDbUnavailable = "internal: notebook db unavailable";

// What `work(notebook, connection)` answers: an std::expected whose error is
// the command's reply text.
template <class Work>
using WorkResult = std::invoke_result_t<Work&, const NotebookBundle&, const BundleConnection&>;

// The guard's two answers in a family's own error type.
template <class Error>
struct Refusals {
  Error no_active_notebook;
  Error db_unavailable;
};

// Runs `work` on the open notebook as the header says; answers its result or
// the family's refusal from `refusals`.
template <class Work>
WorkResult<Work> with_open_notebook(NotebookHandle& handle,
                                    const Refusals<typename WorkResult<Work>::error_type>& refusals,
                                    Work&& work) {
  auto active = handle.active.lock();
  if (!active->has_value()) return std::unexpected(refusals.no_active_notebook);
  const NotebookBundle& notebook = **active;
  if (!notebook.connection()) return std::unexpected(refusals.db_unavailable);
  return work(notebook, *notebook.connection());
}

// The same with the guard's own texts as the refusals.
template <class Work>
WorkResult<Work> with_open_notebook(NotebookHandle& handle, Work&& work) {
  using Error = typename WorkResult<Work>::error_type;
  static_assert(std::is_constructible_v<Error, std::string>, "the work's error is the reply text");
  return with_open_notebook(handle,
                            Refusals<Error>{Error(std::string(kNoActiveNotebook)),
                                            Error(std::string(kNotebookDbUnavailable))},
                            std::forward<Work>(work));
}

// The read-only refusal of a write: `ReadOnlyBundle` when the notebook is
// open read-only (its database is newer than this build), before anything
// is locked or written.
SvcResult<void> require_writable(const BundleConnection& conn);

}  // namespace qm::notebook_guard
