// The run lease: the bytes of ".lease" read as every lease operation reads
// them. A lease read is written back as a body that reads to the same lease.
#include "backup/format/lease.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::lease_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  auto lease = Lease::parse(std::span(data, size));
  if (!lease) return 0;
  auto body = Lease::to_json(lease->run_id, lease->acquired_at);
  fuzz::expect(body.has_value(), "a lease read can be written");
  auto again =
      Lease::parse(std::span(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
  fuzz::expect(again == lease, "a lease written reads back the same");
  return 0;
}
