#include "api-host/notebook_state.h"

#include <utility>

#include "toolkit/audit_emit.h"

namespace qm {

SearchMaintenanceSlot::~SearchMaintenanceSlot() {
  auto guard = state.lock();
  if (guard->backfill_thread && guard->backfill_thread->joinable()) {
    guard->backfill_thread->detach();
  }
}

void SearchMaintenanceSlot::stop_backfill() {
  std::shared_ptr<std::atomic<bool>> flag;
  {
    auto guard = state.lock();
    flag = guard->stop_flag;
    if (flag) flag->store(true);
  }
  std::optional<std::thread> thread;
  {
    auto guard = state.lock();
    thread = std::exchange(guard->backfill_thread, std::nullopt);
  }
  // The backfill may need the slot's mutex to finish, so it is joined with
  // the mutex released.
  if (thread && thread->joinable()) thread->join();
  auto guard = state.lock();
  // Only the flag this call raised is emptied; a backfill started meanwhile
  // keeps its own.
  if (guard->stop_flag == flag) guard->stop_flag.reset();
}

bool NotebookHandle::has_active() {
  auto guard = active.lock();
  return guard->has_value();
}

bool NotebookHandle::record_shutdown(const RecordShutdownRequest& request) {
  // An open that starts meanwhile waits until the notebook is closed.
  std::lock_guard serial(open_serial);
  std::optional<ActiveBundle> taken = [this] {
    auto guard = active.lock();
    return std::exchange(*guard, std::nullopt);
  }();
  const bool had_active = taken.has_value();
  audit_emit::emit_success("quillmark.bundle_lifecycle", "app_shutdown",
                           {{"flush_ok", request.flush_ok},
                            {"failed_stores", request.failed_stores},
                            {"timed_out", request.timed_out},
                            {"had_active", had_active}});
  taken.reset();
  return had_active;
}

void ValidatedBundleRegistry::replace_with(const std::filesystem::path& root) {
  std::lock_guard lock(mu_);
  roots_.clear();
  roots_.insert(root);
}

bool ValidatedBundleRegistry::contains(const std::filesystem::path& root) const {
  std::lock_guard lock(mu_);
  return roots_.contains(root);
}

void ValidatedBundleRegistry::clear() {
  std::lock_guard lock(mu_);
  roots_.clear();
}

}  // namespace qm
