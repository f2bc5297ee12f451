// The search maintenance: who runs the whole-index operations
// (svc-search/search_index_backfill.h), when, on which thread, and what the
// audit trail is told.
//
// One `SearchMaintenanceSlot` per process keeps maintenances apart: `busy`
// is held by the maintenance at notebook open (until it returns, or, when it
// starts a background backfill, until that thread ends) and by
// `rebuild_search_index`. The slot's mutex is held only for a few field
// reads and writes, never with another lock and never while a thread is
// waited for.
//
// A background backfill belongs to the notebook open when it started. It is
// ended by the next open, by `rebuild_search_index` and by the shutdown
// (each stops it, then joins it): at most one batch later. A backfill that
// ends without reaching its end (stopped, or a batch failed) empties the
// index again before it gives up `busy`, so the notebook's next open
// backfills it afresh; a stop waits for that too.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api-host/notebook_state.h"
#include "svc-file/bundle_connection.h"

namespace qm::search_sync {

// The background backfill thread's stack.
inline constexpr std::size_t kBackfillStackBytes = 2 * 1024 * 1024;

// Sets the running backfill's stop flag, when there is one.
void request_backfill_stop(SearchMaintenanceSlot& slot);

// Takes the backfill thread out of the slot and waits for it with no lock
// held (a thread that ended abnormally is absorbed here), then drops the
// stop flag it was started with. It does not ask the thread to stop.
void join_backfill_thread(SearchMaintenanceSlot& slot);

// Claims the slot: true when `busy` was false (and is now true).
bool try_begin_maintenance(SearchMaintenanceSlot& slot);
// Gives the slot up: `busy` false.
void end_maintenance(SearchMaintenanceSlot& slot);

// The background backfill: batches of `batch` under the connection lock
// taken and released per batch, until done, a failure or the stop flag.
// Audits "search_backfill_completed" (mode "background") or
// "backfill_step_failed"; a stop is silent. Ends with `end_maintenance`.
void backfill_thread_main(std::size_t batch, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<SearchMaintenanceSlot> slot, BundleConnection conn);

}  // namespace qm::search_sync
