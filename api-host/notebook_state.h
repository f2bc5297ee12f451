// The managed state of the open notebook, shared by the shell and every
// command task: NotebookHandle (the open notebook and its search-maintenance
// slot), ValidatedBundleRegistry (the root of the notebook opened last) and
// QuitWatchdog (the quit token).
//
// Lock order: NotebookHandle::open_serial (opens and shutdown records only),
// then NotebookHandle::active, then the notebook's connection mutex. The
// search-maintenance mutex is never held together with `active`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "api-host/active_bundle.h"
#include "api-host/notebook_records.h"
#include "platform/poisonable_mutex.h"
#include "platform/thread.h"

namespace qm {

// What the slot's mutex guards.
struct SearchMaintenance {
  // The stop request of the running background backfill; null when none.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // The backfill thread to join when the backfill is stopped.
  std::optional<Thread> backfill_thread;
  // True while a search maintenance step runs.
  bool busy = false;
};

// Search maintenance of the open notebook, behind one mutex; its operations
// are in api-host/search_sync_maintenance.h.
class SearchMaintenanceSlot {
 public:
  SearchMaintenanceSlot() = default;
  SearchMaintenanceSlot(const SearchMaintenanceSlot&) = delete;
  SearchMaintenanceSlot& operator=(const SearchMaintenanceSlot&) = delete;
  // A backfill thread still recorded here is detached, not joined (the
  // shutdown has stopped and joined a running one before).
  ~SearchMaintenanceSlot() = default;

  // Stops a running backfill: `search_sync::request_backfill_stop`, then
  // `search_sync::join_backfill_thread`. At most one batch later, and after
  // an unfinished backfill has emptied the index again. Call it with
  // `NotebookHandle::active` not held.
  void stop_backfill();

  PoisonableMutex<SearchMaintenance> state;
};

// The open notebook: at most one at a time.
class NotebookHandle {
 public:
  NotebookHandle() = default;
  NotebookHandle(const NotebookHandle&) = delete;
  NotebookHandle& operator=(const NotebookHandle&) = delete;

  // Whether a notebook is open; a poisoned `active` is read as it is.
  bool has_active();

  // Under `open_serial`: stops and joins a running search backfill, takes
  // the open notebook out under the lock (a poisoned mutex is used as it
  // is), emits `app_shutdown` on
  // `quillmark.bundle_lifecycle` with flush_ok, failed_stores, timed_out and
  // had_active, then drops the notebook, releasing its connection share and
  // bundle lock. Answers whether a notebook was open. No backfill writes
  // to a notebook after its bundle lock is released.
  bool record_shutdown(const RecordShutdownRequest& request);

  const std::shared_ptr<SearchMaintenanceSlot> maintenance =
      std::make_shared<SearchMaintenanceSlot>();
  PoisonableMutex<std::optional<ActiveBundle>> active;

  // Held by an open for its whole run, so two opens never overlap and the
  // registered root always names the notebook left open, and by
  // `record_shutdown` until the notebook it took out is closed: every close
  // of a notebook in this process is over before the next open takes the
  // bundle lock, which would otherwise refuse this very process. Only those
  // two take it, and before any other lock (then the search-maintenance
  // mutex or `active`, one at a time).
  std::mutex open_serial;
};

// The canonical root of the notebook opened last, with what its open found,
// kept after that notebook is closed. Roots are compared component by
// component (so "/a//b" and "/a/b" name the same root). Its own mutex guards
// it, held for one lookup or replacement, so that a command asking it never
// waits for the notebook's.
class ValidatedBundleRegistry {
 public:
  // What the open of a registered root found.
  struct Opened {
    // Its database was written by a newer build.
    bool read_only = false;
  };

  // Forgets every root and keeps `root` alone, opened as `opened` says.
  void replace_with(const std::filesystem::path& root, Opened opened);
  bool contains(const std::filesystem::path& root) const;
  // What the open of `root` found, when `root` is registered.
  std::optional<Opened> find(const std::filesystem::path& root) const;
  void clear();

 private:
  struct PathHash {
    std::size_t operator()(const std::filesystem::path& p) const {
      return std::filesystem::hash_value(p);
    }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::filesystem::path, Opened, PathHash> roots_;
};

// The quit token; changed only by atomic exchange.
struct QuitWatchdog {
  // Stores zero and answers the previous token.
  std::uint64_t reset() { return token.exchange(0); }

  std::atomic<std::uint64_t> token{0};
};

}  // namespace qm
