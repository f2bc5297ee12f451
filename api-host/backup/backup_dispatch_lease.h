// What the backup commands that change a destination's control objects
// share: the opened destination handed on in its plain or sealed state, the
// run id they take its lease under, and the lease held for the length of
// their work and released on every path.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "api-host/backup/backup_command_parts.h"
#include "api-host/backup/backup_errors.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/engine/destination_kind.h"
#include "backup/format/lease.h"
#include "errors/error.h"
#include "platform/uuid.h"
#include "records/reply.h"

namespace qm::backup_dispatch {

template <class Reply>
using CommandResult = std::expected<Reply, records::BackupCommandError>;

// Opens the request's destination for `operation` with the process's
// session and the agents' seams; a failure is its service error's record.
CommandResult<OpenedDestination> open_for(BackupCommandParts& parts,
                                          const DestinationRef& destination,
                                          std::string_view operation);

// `act` on the transport of a plain or sealed destination (the envelope for
// a sealed one); a locked destination answers its "destination_locked"
// failure and is not touched.
template <class Reply, class Act>
CommandResult<Reply> with_key(OpenedDestination& opened, Act&& act) {
  return std::visit(
      [&](auto& access) {
        return std::visit(
            [&](auto& state) -> CommandResult<Reply> {
              if constexpr (requires { state.reason; }) {
                return std::unexpected(encryption_dispatch::destination_locked_error(state.reason));
              } else {
                return act(state.transport);
              }
            },
            access.state);
      },
      opened);
}

// The run id a command holds the lease under: the one the open bound to a
// saved destination's transport, else (always at a folder) a fresh
// version-7 UUID.
template <class T>
std::string run_id_for(T& destination) {
  auto& stored = destination_kind::stored_objects_of(destination);
  if constexpr (requires { stored.current_run_id(); }) {
    if (std::optional<std::string> bound = stored.current_run_id()) return *std::move(bound);
  }
  return new_uuid_v7();
}

// The destination's run lease, taken at the layer that stores its objects
// (under the envelope at a sealed destination: the lease is never sealed).
// Released by `release` or, at the latest, when it goes; a failed release
// is ignored (the lease then stays until it is stale).
template <lease::LeaseStore S>
class HeldLease {
 public:
  // DestinationLeaseHeld while another run's lease is live, else the lease
  // read's or write's error; nothing is held then.
  static SvcResult<HeldLease> take(S& store, std::string run_id) {
    if (auto taken = lease::acquire(store, run_id); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return HeldLease(store, std::move(run_id));
  }
  HeldLease(HeldLease&& other) noexcept
      : store_(std::exchange(other.store_, nullptr)), run_id_(std::move(other.run_id_)) {}
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;
  HeldLease& operator=(HeldLease&&) = delete;
  ~HeldLease() { release(); }

  void release() {
    if (store_ != nullptr) lease::release(*std::exchange(store_, nullptr), run_id_);
  }

 private:
  HeldLease(S& store, std::string run_id) : store_(&store), run_id_(std::move(run_id)) {}
  S* store_;
  std::string run_id_;
};

// Takes the lease of the opened `destination` under run_id_for's id.
template <class T>
auto take_lease(T& destination) {
  auto& stored = destination_kind::stored_objects_of(destination);
  using Store = std::remove_reference_t<decltype(stored)>;
  return HeldLease<Store>::take(stored, run_id_for(destination));
}

}  // namespace qm::backup_dispatch
