// The run lease: the clear object ".lease" naming the backup run that works
// on a destination and since when, so that runs from several processes and
// computers keep out of each other's way. The engine takes it for a backup
// run, a restore and a generation delete, and skips the reclaim of
// unreferenced objects while another run's lease is live.
//
// A run that works longer than the lifetime refreshes its lease well within
// it (lease::refresh, held_lease.h), or another run takes it over.
//
// The lease is advisory: a get and a put with no conditional write between
// them, so two runs starting at the same moment may both believe they hold
// it (the later put wins). At a sealed destination the operations run on the
// inner transport: the lease is never sealed.
//
// A get that fails for any reason but absence leaves the lease unknown, and
// an unknown lease is never taken for "no lease": acquire fails without
// writing, release leaves the object, held_by_other answers true, so no run
// ever overwrites or deletes a live lease it could not read, and no reclaim
// deletes objects another run has uploaded but not yet committed.
//
// The lease also names the computer and the process that hold it (members
// a reader that does not know them skips). A lease this computer's process
// holds is stale as soon as that process is gone, killed or crashed, at any
// age: the next run takes it over at once and says so in the audit trail.
// So is a lease of this very process whose run is no longer live
// (live_runs.h): a run that could not delete it when it ended (the store
// was down) leaves it to nobody. A lease of another computer, or of another
// process still running here, goes stale only with age.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/format/live_runs.h"
#include "backup/objects/object_interface.h"
#include "backup/objects/object_key.h"
#include "errors/error.h"
#include "platform/clock.h"
#include "platform/process_identity.h"
#include "records/record.h"

namespace qm {

struct LeaseHolder;

struct Lease {
  static constexpr std::string_view kObjectKey = ".lease";
  // A lease this many seconds old or older is stale: any run may take it.
  static constexpr std::uint64_t kLifetimeSecs = 3600;

  std::string run_id;
  std::uint64_t acquired_at = 0;  // Unix seconds when taken or last refreshed
  // Who holds it, when the writer said: the computer's identity, and the
  // process's id and start time there.
  std::optional<std::string> machine_id;
  std::optional<std::uint64_t> pid;
  std::optional<std::uint64_t> pid_started;

  static constexpr auto kRecord = records::record<Lease>(
      "Lease", records::field("run_id", &Lease::run_id),
      records::field("acquired_at", &Lease::acquired_at),
      records::optional("machine_id", &Lease::machine_id), records::optional("pid", &Lease::pid),
      records::optional("pid_started", &Lease::pid_started));

  // Exactly {"run_id":"<run id>","acquired_at":<decimal>}: no white space,
  // no line break. A run id that is not UTF-8, which JSON cannot carry
  // unchanged, fails with BackupIo step "lease".
  static SvcResult<std::string> to_json(std::string_view run_id, std::uint64_t acquired_at);
  // The same followed by the holder's members, when `holder` has a machine:
  // ...,"machine_id":"<id>","pid":<decimal>,"pid_started":<decimal>}.
  static SvcResult<std::string> to_json(std::string_view run_id, std::uint64_t acquired_at,
                                        const LeaseHolder& holder);

  // One JSON object with both members, in either order (others skipped);
  // none for any body that does not read (a missing or repeated member, a
  // negative or fractional time, not JSON at all), which every operation
  // treats as no lease.
  static std::optional<Lease> parse(std::span<const std::uint8_t> bytes);

  // Whole seconds from acquired_at to `now`; 0 for a lease in the future.
  std::uint64_t age_secs(std::uint64_t now) const;
  // Younger than the lifetime. `now` is 0 for a clock before 1970, which
  // makes every lease live.
  bool live(std::uint64_t now) const { return age_secs(now) < kLifetimeSecs; }

  friend bool operator==(const Lease&, const Lease&) = default;
};

// The computer and the process writing a lease, how that process tells
// whether another one of this computer still runs, and which of its own
// runs are live.
struct LeaseHolder {
  std::optional<std::string> machine_id;  // none: this computer has no identity
  ProcessIdentity process;
  bool (*running)(const ProcessIdentity&) = &still_running;
  bool (*run_live)(std::string_view run_id) = &LiveRuns::live_here;

  // This process, on this computer (the identity kept in the application's
  // files when the system has none).
  static LeaseHolder current();
  // Whether `lease` is held by a process of this computer that is gone, or
  // by a run of this process itself that is no longer live.
  bool holder_gone(const Lease& lease) const;
};

namespace lease {

// What a get of ".lease" tells: no lease (absent, or a body that does not
// read), a lease, or unknown (the get failed otherwise: its error).
SvcResult<std::optional<Lease>> read_stored(const SvcResult<std::vector<std::uint8_t>>& got);

// The key ".lease".
const ObjectKey& object_key();

// The run whose time is `now` may take over what read_stored found:
// DestinationLeaseHeld when it is another run's live lease, unless `self`
// finds its holder gone.
SvcResult<void> check_free(const std::optional<Lease>& found, std::string_view run_id,
                           std::uint64_t now, const LeaseHolder& self = LeaseHolder::current());

// The lease body of `run_id` held by `holder` at the clock's current time.
SvcResult<std::string> fresh_body(std::string_view run_id, const Clock& clock,
                                  const LeaseHolder& holder = LeaseHolder::current());

// The audit line of a takeover of `found`, another run's live lease whose
// process is gone (or whose run, of this process, has ended): "backup_lease_taken_over" on
// quillmark.bundle_lifecycle with holder_run_id, holder_pid, age_secs and run_id. Nothing for any
// other lease.
void report_takeover(const std::optional<Lease>& found, std::string_view run_id, std::uint64_t now,
                     const LeaseHolder& self);

// The transports the lease runs on: it uses their get, put and delete. The
// envelope has no delete, so a sealed destination's lease is its inner
// transport's.
template <class T>
concept LeaseStore = BackupTransport<T> && DeletesObjects<T>;

// Takes or refreshes the lease for `run_id`. Fails with DestinationLeaseHeld
// {holder, age} while another run's lease is live, with the get's error when
// the lease cannot be read, or with the put's error; in the first two cases
// nothing is written. The run's own lease is refreshed at any age.
// A live lease of another run whose process on this computer is gone, or
// of an ended run of this process, is taken over, after its audit line.
// The caller keeps `run_id` live (LiveRuns) from before this call for as
// long as it holds the lease, or the next run of this process takes it.
template <LeaseStore T>
SvcResult<void> acquire(T& transport, std::string_view run_id, const Clock& clock = system_clock(),
                        const LeaseHolder& self = LeaseHolder::current()) {
  auto found = read_stored(transport.get(object_key()));
  if (!found) return std::unexpected(std::move(found.error()));
  const auto now = static_cast<std::uint64_t>(unix_seconds(clock));
  if (auto free = check_free(*found, run_id, now, self); !free) return free;
  auto body = fresh_body(run_id, clock, self);  // the clock read again, after the get
  if (!body) return std::unexpected(std::move(body.error()));
  report_takeover(*found, run_id, now, self);
  auto taken = transport.put(
      object_key(), std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
  // Held: the leftovers of killed control-object writes go now.
  if constexpr (requires { transport.sweep_stale_temporaries(); }) {
    if (taken) transport.sweep_stale_temporaries();
  }
  return taken;
}

// The error of a run that went to refresh its lease and found `found`
// there instead (another run's lease, or none): BackupIo {"lease", …}
// naming what took its place, so that the run stops before its next write.
SvcFileError lost(const std::optional<Lease>& found);

// Whether a refresh that failed with `failure` may be tried again later:
// its failure was on the line, which tells nothing of whom the lease names,
// as its cause (DestinationUnavailable::cause, never its words) tells: a
// remote exchange that failed on its way (a time-out, a broken connection),
// an object store that asked to slow down or failed on its side (SlowDown,
// a 429, a 5xx) after the transport's own attempts, a folder's time-out or
// I/O error. A lease found lost or taken, a refusal a paired host answered,
// a full volume, a refusal of this computer's files: never.
bool refresh_may_retry(const SvcFileError& failure);

// Refreshes the lease `run_id` holds: the same run id and holder, a fresh
// acquired_at, the stored form unchanged. A run working longer than the
// lifetime calls it well within it, or another run would take its lease
// over (and its reclaim delete what this run uploaded and has not yet
// committed). Unlike acquire, it never takes a lease: one that names another
// run, live or stale, or none at all (deleted or unreadable), means the run
// lost it, and fails with `lost`'s error, writing nothing. A lease that
// cannot be read fails with the get's error, and a failed put with its own.
template <LeaseStore T>
SvcResult<void> refresh(T& transport, std::string_view run_id, const Clock& clock = system_clock(),
                        const LeaseHolder& self = LeaseHolder::current()) {
  auto found = read_stored(transport.get(object_key()));
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found || (*found)->run_id != run_id) return std::unexpected(lost(*found));
  auto body = fresh_body(run_id, clock, self);
  if (!body) return std::unexpected(std::move(body.error()));
  return transport.put(
      object_key(), std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
}

// Deletes the lease unless it names another run (a body that does not read,
// or none at all, is deleted too). Reports nothing: a lease it cannot read,
// or cannot delete, stays until it goes stale.
template <LeaseStore T>
void release(T& transport, std::string_view run_id) {
  auto found = read_stored(transport.get(object_key()));
  if (!found) return;
  if (*found && (*found)->run_id != run_id) return;
  (void)transport.delete_object(object_key());
}

// Deletes the lease only when it reads and names `run_id`: the release of a
// run that does not know whether it holds the lease, because its put
// answered a failure and may still have landed (a time-out after the store
// wrote it, a folder's sync failing after the rename). Another run's lease
// is never touched, nor one that cannot be got (it goes stale with age) or
// that does not read (no lease to anyone). The run is live here (LiveRuns)
// from before the read to after the delete, whatever its take left: a
// command of this process that took the lease over between the two, as one
// its run left behind, would have its own lease deleted. Reports nothing.
template <LeaseStore T>
void release_if_named(T& transport, std::string_view run_id) {
  const LiveRuns::Entry live = LiveRuns::of_this_process().enter(std::string(run_id));
  auto found = read_stored(transport.get(object_key()));
  if (!found || !*found || (*found)->run_id != run_id) return;
  (void)transport.delete_object(object_key());
}

// Whether a run other than `run_id` holds a live lease; true also when the
// lease cannot be read, so that a reclaim asking first is skipped.
template <LeaseStore T>
bool held_by_other(T& transport, std::string_view run_id, const Clock& clock = system_clock(),
                   const LeaseHolder& self = LeaseHolder::current()) {
  auto found = read_stored(transport.get(object_key()));
  if (!found) return true;
  return !check_free(*found, run_id, static_cast<std::uint64_t>(unix_seconds(clock)), self)
              .has_value();
}

}  // namespace lease
}  // namespace qm
