// The search maintenance: the slot's four operations, the maintenance at
// notebook open, the background backfill thread, and the full-text check and
// rebuild that the health commands call.
#include "api-host/search_sync_maintenance.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api-host/search_sync.h"
#include "api-host/search_sync_write.h"
#include "platform/thread.h"
#include "svc-file/errors/database.h"
#include "svc-search/search_index_backfill.h"
#include "toolkit/audit_emit.h"

namespace qm::search_sync {
namespace search_sync_maintenance_detail {

using search_index::BackfillCursor;
using search_index::BackfillStep;
using search_index::Count;

constexpr std::string_view kMaintenance = "<maintenance>";
constexpr std::string_view kAtOpen = "<open>";
constexpr std::string_view kBackfillId = "<backfill>";
constexpr std::string_view kInline = "inline";
constexpr std::string_view kBackground = "background";

void audit_maintenance_failed(std::string_view source_id, std::string_view reason) {
  detail::audit_failed(kMaintenance, source_id, reason);
}

void audit_step_failed(unsigned stage) {
  detail::audit_failed(search_index::stage_source_kind(stage), kBackfillId, "backfill_step_failed");
}

// What the open found: whether the index wants a backfill, and the volume.
struct Probe {
  bool needs_backfill = false;
  Count volume = 0;
};

// The volume is counted whole only for a backfill, which reads every source
// anyway; otherwise the open needs to know no more than whether it is above
// `threshold` (threshold + 1 stands for any volume above), and a large
// notebook's open stays as quick as a small one's.
std::optional<Probe> probe(const BundleConnection& conn, Count threshold) {
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::nullopt;
  auto needs = search_index::needs_backfill(guard->db());
  if (!needs) return std::nullopt;
  auto volume =
      search_index::count_sources(guard->db(), *needs ? search_index::kEverySource : threshold);
  if (!volume) return std::nullopt;
  return Probe{*needs, *volume};
}

// The full-text tables checked and, when one fails, both rebuilt.
void check_and_repair(const BundleConnection& conn) {
  auto failed_table = check_fts_integrity(conn);
  if (!failed_table) return audit_maintenance_failed(kAtOpen, "integrity_check_failed");
  if (!*failed_table) return;
  const std::string& table = **failed_table;
  if (rebuild_fts_tables(conn)) {
    audit_emit::emit_success(audit_emit::kSearchMutation, "search_integrity_repaired",
                             {{"table", table}});
  } else {
    audit_maintenance_failed(table, "fts_rebuild_failed");
  }
}

// One batch under the connection lock; refused on a read-only notebook.
SvcResult<BackfillStep> locked_batch(const BundleConnection& conn, BackfillCursor& cursor,
                                     std::size_t batch) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto step = search_index::backfill_batch(guard->db(), cursor, batch);
  if (!step) return std::unexpected(sqlite_error(step.error()));
  return *step;
}

enum class BackfillEnd { done, stopped, failed };

// The connection mutex is not fair: a command waiting for it while this
// thread takes it batch after batch could wait out the whole backfill, so
// the backfill waits until no one else wants the connection (or it is told
// to stop).
void step_aside(const BundleConnection& conn, const std::atomic<bool>* stop) {
  while (conn.shared->has_waiters() && (stop == nullptr || !stop->load())) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Batches from a fresh cursor, the lock released between them, until done
// (audited with the sums), a failure (audited with the stage's source kind)
// or a raised `stop` (read before every batch; silent).
BackfillEnd run_backfill(const BundleConnection& conn, std::size_t batch,
                         const std::atomic<bool>* stop, std::string_view mode) {
  BackfillCursor cursor;
  Count rows = 0;
  Count skipped = 0;
  for (;;) {
    if (stop != nullptr && stop->load()) return BackfillEnd::stopped;
    auto step = locked_batch(conn, cursor, batch);
    if (!step) {
      audit_step_failed(cursor.stage);
      return BackfillEnd::failed;
    }
    rows += step->rows_written;
    skipped += step->skipped_orphans;
    if (step->done) {
      audit_emit::emit_success(audit_emit::kSearchMutation, "search_backfill_completed",
                               {{"rows", rows}, {"skipped_orphans", skipped}, {"mode", mode}});
      return BackfillEnd::done;
    }
    step_aside(conn, stop);
  }
}

// After a backfill that did not finish: the index is emptied again, so the
// notebook's next open sees an empty index and backfills it whole. A
// read-only notebook was never written; a failed clear is left to
// `rebuild_search_index`.
void forget_partial_backfill(const BundleConnection& conn) {
  if (conn.read_only) return;
  auto guard = bundle::lock_connection(conn);
  if (!guard) return;
  (void)search_index::clear_index(guard->db());
}

void announce_backfill(Count volume, std::string_view mode) {
  audit_emit::emit_success(audit_emit::kSearchMutation, "search_backfill_started",
                           {{"volume", volume}, {"mode", mode}});
}

void backfill_inline(const BundleConnection& conn, std::size_t batch, Count volume) {
  announce_backfill(volume, kInline);
  if (run_backfill(conn, batch, nullptr, kInline) != BackfillEnd::done) {
    forget_partial_backfill(conn);
  }
}

// Starts the background backfill. True when the thread runs (it owns `busy`
// from now on); a thread that cannot be started is reported as a failed
// first batch, and `busy` stays with the caller.
bool start_background_backfill(const BundleConnection& conn,
                               const std::shared_ptr<SearchMaintenanceSlot>& slot,
                               std::size_t batch, Count volume) {
  announce_backfill(volume, kBackground);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The slot's state stays held until the thread is recorded in it: the
  // thread takes it as it ends, so it can never end (and free the slot for
  // another backfill) before it is there to be joined.
  auto state = slot->state.lock();
  auto thread = Thread::start(kBackfillStackBytes, [batch, stop, slot, conn] {
    backfill_thread_main(batch, stop, slot, conn);
  });
  if (!thread) {
    audit_step_failed(0);
    return false;
  }
  state->stop_flag = std::move(stop);
  state->backfill_thread.emplace(std::move(*thread));
  return true;
}

// Ends the maintenance on leaving scope, however the scope is left.
class MaintenanceRelease {
 public:
  explicit MaintenanceRelease(SearchMaintenanceSlot& slot) : slot_(slot) {}
  ~MaintenanceRelease() { end_maintenance(slot_); }
  MaintenanceRelease(const MaintenanceRelease&) = delete;
  MaintenanceRelease& operator=(const MaintenanceRelease&) = delete;

 private:
  SearchMaintenanceSlot& slot_;
};

}  // namespace search_sync_maintenance_detail

void audit_index_rebuild_failed() {
  search_sync_maintenance_detail::audit_maintenance_failed("<rebuild>", "rebuild_failed");
}

using namespace search_sync_maintenance_detail;

SvcResult<std::optional<std::string>> check_fts_integrity(const BundleConnection& conn) {
  return bundle::run_locked(conn,
                            [](sqlite::Database& db) -> SvcResult<std::optional<std::string>> {
                              auto checked = search_index::run_integrity_check(db);
                              if (!checked) return std::unexpected(sqlite_error(checked.error()));
                              return std::move(*checked);
                            });
}

SvcResult<void> rebuild_fts_tables(const BundleConnection& conn) {
  if (conn.read_only) return std::unexpected(svc_error::ReadOnlyBundle{});
  auto guard = bundle::lock_connection(conn);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto rebuilt = search_index::rebuild_fts(guard->db()); !rebuilt) {
    return std::unexpected(sqlite_error(rebuilt.error()));
  }
  return {};
}

void request_backfill_stop(SearchMaintenanceSlot& slot) {
  auto state = slot.state.lock();
  if (state->stop_flag) state->stop_flag->store(true);
}

void join_backfill_thread(SearchMaintenanceSlot& slot) {
  std::optional<Thread> thread;
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto state = slot.state.lock();
    thread = std::exchange(state->backfill_thread, std::nullopt);
    flag = state->stop_flag;
  }
  // The backfill takes the slot's mutex as it ends, so it is waited for with
  // the mutex released.
  if (thread) thread->join();
  auto state = slot.state.lock();
  // Only the flag of the thread joined here goes; a backfill started
  // meanwhile keeps its own.
  if (state->stop_flag == flag) state->stop_flag.reset();
}

bool try_begin_maintenance(SearchMaintenanceSlot& slot) {
  auto state = slot.state.lock();
  if (state->busy) return false;
  state->busy = true;
  return true;
}

void end_maintenance(SearchMaintenanceSlot& slot) { slot.state.lock()->busy = false; }

void backfill_thread_main(std::size_t batch, std::shared_ptr<std::atomic<bool>> stop,
                          std::shared_ptr<SearchMaintenanceSlot> slot, BundleConnection conn) {
  MaintenanceRelease release(*slot);
  if (run_backfill(conn, batch, stop.get(), kBackground) != BackfillEnd::done) {
    forget_partial_backfill(conn);
  }
}

// The maintenance at open, step by step: claim the slot; probe (needs a
// backfill? the volume); at most `threshold`: check and repair the full-text
// tables, then backfill inline when needed; above it: a background backfill
// when needed, which then owns the slot; give the slot up otherwise.
void open_maintenance(const BundleConnection& conn, NotebookHandle& handle, std::uint64_t threshold,
                      std::size_t batch, std::atomic<std::uint64_t>*) {
  const std::shared_ptr<SearchMaintenanceSlot>& slot = handle.maintenance;
  if (!try_begin_maintenance(*slot)) return;
  const std::optional<Probe> found = probe(conn, threshold);
  if (!found) {
    audit_maintenance_failed(kAtOpen, "maintenance_probe_failed");
  } else if (found->volume <= threshold) {
    check_and_repair(conn);
    if (found->needs_backfill) backfill_inline(conn, batch, found->volume);
  } else if (found->needs_backfill && start_background_backfill(conn, slot, batch, found->volume)) {
    return;  // the thread ends the maintenance
  }
  end_maintenance(*slot);
}

}  // namespace qm::search_sync
