/*
 * Keeps the ids of running work in a mutex-guarded multiset: enter() adds one occurrence and
 * returns an Entry, and resetting, overwriting or destroying that Entry takes one occurrence out
 * again through leave().
 */
#include "backup/format/live_runs.h"

#include <utility>

namespace qm {

LiveRuns::Entry::Entry(Entry&& other) noexcept
    : runs_(std::exchange(other.runs_, nullptr)), run_id_(std::move(other.run_id_)) {}

LiveRuns::Entry& LiveRuns::Entry::operator=(Entry&& other) noexcept {
  if (this != &other) {
    // Leaves the place held so far first; once run_id_ is overwritten, the old id could no longer
    // be removed and would stay live.
    reset();
    runs_ = std::exchange(other.runs_, nullptr);
    run_id_ = std::move(other.run_id_);
  }
  return *this;
}

void LiveRuns::Entry::reset() {
  if (runs_ != nullptr) std::exchange(runs_, nullptr)->leave(run_id_);
}

LiveRuns& LiveRuns::of_this_process() {
  static LiveRuns runs;
  return runs;
}

bool LiveRuns::live_here(std::string_view run_id) { return of_this_process().live(run_id); }

LiveRuns::Entry LiveRuns::enter(std::string run_id) {
  const std::scoped_lock lock(mutex_);
  runs_.insert(run_id);
  return Entry(*this, std::move(run_id));
}

bool LiveRuns::live(std::string_view run_id) const {
  const std::scoped_lock lock(mutex_);
  return runs_.contains(run_id);
}

void LiveRuns::leave(const std::string& run_id) {
  const std::scoped_lock lock(mutex_);
  // Erasing by iterator drops one occurrence; erasing by value would also end other entries with
  // the same id.
  if (auto found = runs_.find(run_id); found != runs_.end()) runs_.erase(found);
}

}  // namespace qm
