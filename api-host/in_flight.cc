/*
 * Admits a command through a compare-and-swap loop on the count that tickets share, refusing once
 * the cap is reached.
 */
#include "api-host/in_flight.h"

namespace qm {

std::optional<GetBlobBytesInFlight::Ticket> GetBlobBytesInFlight::try_enter() {
  std::uint32_t current = count_->load();
  while (current < kMaxRunning) {
    // A failed exchange reloads current, so the cap is checked again before the next try.
    if (count_->compare_exchange_weak(current, current + 1)) return Ticket(count_);
  }
  return std::nullopt;
}

}  // namespace qm
