#include "api-host/notebook_state.h"

#include <utility>

#include "api-host/search_sync_maintenance.h"
#include "toolkit/audit_emit.h"

namespace qm {

void SearchMaintenanceSlot::stop_backfill() {
  search_sync::request_backfill_stop(*this);
  search_sync::join_backfill_thread(*this);
}

bool NotebookHandle::has_active() {
  auto guard = active.lock();
  return guard->has_value();
}

bool NotebookHandle::record_shutdown(const RecordShutdownRequest& request) {
  // An open that starts meanwhile waits until the notebook is closed.
  std::lock_guard serial(open_serial);
  maintenance->stop_backfill();
  std::optional<ActiveBundle> taken = [this] {
    auto guard = active.lock();
    return std::exchange(*guard, std::nullopt);
  }();
  const bool had_active = taken.has_value();
  audit_emit::emit_success(audit_emit::kBundleLifecycle, "app_shutdown",
                           {{"flush_ok", request.flush_ok},
                            {"failed_stores", request.failed_stores},
                            {"timed_out", request.timed_out},
                            {"had_active", had_active}});
  taken.reset();
  return had_active;
}

void ValidatedBundleRegistry::replace_with(const std::filesystem::path& root, Opened opened) {
  std::lock_guard lock(mu_);
  roots_.clear();
  roots_.emplace(root, opened);
}

bool ValidatedBundleRegistry::contains(const std::filesystem::path& root) const {
  return find(root).has_value();
}

std::optional<ValidatedBundleRegistry::Opened> ValidatedBundleRegistry::find(
    const std::filesystem::path& root) const {
  std::lock_guard lock(mu_);
  const auto it = roots_.find(root);
  if (it == roots_.end()) return std::nullopt;
  return it->second;
}

void ValidatedBundleRegistry::clear() {
  std::lock_guard lock(mu_);
  roots_.clear();
}

}  // namespace qm
