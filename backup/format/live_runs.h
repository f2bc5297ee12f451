// The runs of this process that are live: each backup run, restore,
// generation delete and reconcile from just before it takes a destination's
// lease until it has let it go. A lease that names this process and a run
// not among them was left by a run that has ended without deleting it (the
// store was down when it tried): nothing will ever release it, so the next
// run takes it over at once (lease.h) instead of waiting out its hour.
//
// There is one registry for the process, not one per backup session,
// because a lease names the process: two sessions of one process (the
// tests, the engine driver) must see each other's runs as live, or one
// would take over the other's lease while it works. It holds only run ids,
// behind its own mutex; a run id entered twice stays live until both
// entries have gone.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace qm {

class LiveRuns {
 public:
  // A run's place in the registry, for as long as it is kept: moving it
  // hands the place on; destroying or resetting it leaves the registry.
  class Entry {
   public:
    Entry() = default;
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&& other) noexcept;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { reset(); }

    void reset();

   private:
    friend class LiveRuns;
    Entry(LiveRuns& runs, std::string run_id) : runs_(&runs), run_id_(std::move(run_id)) {}
    LiveRuns* runs_ = nullptr;
    std::string run_id_;
  };

  LiveRuns() = default;
  LiveRuns(const LiveRuns&) = delete;
  LiveRuns& operator=(const LiveRuns&) = delete;

  // The registry of this process.
  static LiveRuns& of_this_process();
  // Whether `run_id` is live in this process's registry (LeaseHolder's
  // default question).
  static bool live_here(std::string_view run_id);

  // `run_id` is live until the entry goes.
  [[nodiscard]] Entry enter(std::string run_id);
  bool live(std::string_view run_id) const;

 private:
  void leave(const std::string& run_id);

  mutable std::mutex mutex_;
  std::multiset<std::string, std::less<>> runs_;
};

}  // namespace qm
