// What a command does with the destination open_destination handed it
// (destination_dispatch_open.h): reach the transport its access state
// holds, with the key or as it stands, and name the run it works under.
// Each caller words a locked destination and the errors itself.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "backup/destination/destination_dispatch_open.h"
#include "backup/objects/object_interface.h"
#include "platform/uuid.h"

namespace qm {

// `act` on the transport of a plain or sealed destination (the envelope of
// a sealed one), or `locked` on a locked one's reason, its transport left
// untouched. Both answer the same type.
template <class Act, class Locked>
std::invoke_result_t<Locked, DestinationLockedReason> with_key_or_locked(OpenedDestination& opened,
                                                                         Act&& act,
                                                                         Locked&& locked) {
  using Result = std::invoke_result_t<Locked, DestinationLockedReason>;
  return std::visit(
      [&](auto& access) {
        return std::visit(
            [&](auto& state) -> Result {
              if constexpr (requires { state.reason; }) {
                return locked(state.reason);
              } else {
                return act(state.transport);
              }
            },
            access.state);
      },
      opened);
}

// `act` on the transport of any state: a sealed destination's envelope, a
// locked one's plain transport, which reads only what is stored in the
// clear.
template <class Act>
auto with_transport(OpenedDestination& opened, Act&& act) {
  return std::visit(
      [&](auto& access) {
        return std::visit([&](auto& state) { return act(state.transport); }, access.state);
      },
      opened);
}

// The run id bound to the first layer of `destination` that binds one (a
// saved destination's transport, bound by the open); none at a folder.
template <class T>
std::optional<std::string> bound_run_id_of(T& destination) {
  if constexpr (BindsRun<T>) {
    return destination.current_run_id();
  } else if constexpr (requires { destination.inner(); }) {
    return bound_run_id_of(destination.inner());
  } else {
    return std::nullopt;
  }
}

// The run id a run or a command holds the lease under: the bound one, else
// (always at a folder) a fresh version-7 UUID.
template <class T>
std::string run_id_for(T& destination) {
  if (std::optional<std::string> bound = bound_run_id_of(destination)) return *std::move(bound);
  return new_uuid_v7();
}

}  // namespace qm
