// DropEventAllowList: the files the user has just handed to the application,
// by dropping them on the window or choosing them in a file dialog. Each
// admitted path is good for one import (`take`) within 30 s of its arrival.
//
// Paths are kept in canonical form (realpath) as bytes, in arrival order
// behind one mutex; the clock is read with the mutex held, so arrival times
// never decrease from front to back. A poisoned mutex is taken all the same,
// with a WARN event at every taking.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <span>

#include "platform/clock.h"
#include "platform/poisonable_mutex.h"

namespace qm {

struct DropAllowEntry {
  std::filesystem::path path;  // canonical, absolute
  std::chrono::steady_clock::time_point arrived_at;
};

namespace drop_allow_list {

inline constexpr std::chrono::seconds kLifetime{30};

// More than 30 s after arrival is expired; exactly 30 s is not. A reading
// earlier than the arrival counts as no time passed.
bool is_expired(const DropAllowEntry& entry, std::chrono::steady_clock::time_point now);

// Equal components byte for byte; repeated and trailing separators do not
// count, the leading root does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace drop_allow_list

class DropEventAllowList {
 public:
  using Ring = std::deque<DropAllowEntry>;

  // The list with the mutex held.
  class Locked {
   public:
    Ring& entries() { return *guard_; }
    // Removes expired entries from the front, stopping at the first live one.
    void prune_expired(std::chrono::steady_clock::time_point now);
    // Canonicalises `path` and appends it with the arrival `now`. A path that
    // cannot be canonicalised is skipped with a WARN audit event
    // `drop_allow_list_canonicalize_failed` carrying the error's kind.
    void admit(const std::filesystem::path& path, std::chrono::steady_clock::time_point now);
    // Marks the mutex poisoned: this holder is giving up midway.
    void poison() { guard_.poison(); }

   private:
    friend class DropEventAllowList;
    explicit Locked(PoisonableMutex<Ring>::Guard guard) : guard_(std::move(guard)) {}
    PoisonableMutex<Ring>::Guard guard_;
  };

  explicit DropEventAllowList(const Clock& clock = system_clock()) : clock_(&clock) {}
  DropEventAllowList(const DropEventAllowList&) = delete;
  DropEventAllowList& operator=(const DropEventAllowList&) = delete;

  // Takes the mutex; a poisoned one is taken with the WARN event
  // `drop_allow_list_mutex_poison_recovered`.
  Locked lock();

  // For a path the caller has already canonicalised: removes the first
  // matching entry that has not expired and answers true; false otherwise.
  bool take(const std::filesystem::path& canonical_path);

  const Clock& clock() const { return *clock_; }

 private:
  const Clock* clock_;
  PoisonableMutex<Ring> entries_;
};

namespace drop_allow_list {

// The file chosen in a native open-file dialog: one lock, one clock reading,
// prune, admit. A failure shows only in the WARN event.
void admit_picked_path(DropEventAllowList& list, const std::filesystem::path& path);

// The files of one drop on the window: one lock and one clock reading for the
// whole drop, prune, then each path admitted in order; a path that fails is
// skipped.
void admit_dropped_paths(DropEventAllowList& list, std::span<const std::filesystem::path> paths);

}  // namespace drop_allow_list

}  // namespace qm
