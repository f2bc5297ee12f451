/*
 * Unwraps the destination's kind, then its state, to query the transport inside.
 */
#include "api-host/backup/backup_dispatch_encrypted.h"

#include <variant>

namespace qm::backup_dispatch {

bool destination_is_encrypted(OpenedDestination& destination) {
  return std::visit(
      [](auto& access) {
        // A locked state is asked too, so every state needs a `transport`.
        return std::visit([](auto& state) { return destination_is_encrypted(state.transport); },
                          access.state);
      },
      destination);
}

}  // namespace qm::backup_dispatch
