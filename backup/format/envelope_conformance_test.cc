// The envelope held to the object interface's shared contract over the
// in-memory double, with the double itself run plain beside it.
#include "backup/format/envelope_transport.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/transport_conformance.h"

namespace qm::backup::envelope_conformance_test {

// The double as a remote transport: a run is bound, and calls count as
// requests.
struct MemoryDestination {
  static std::uint64_t size_limit() { return kObjectSizeLimit; }

  MemoryDestination() { memory.bind_run("conformance-run"); }
  qm::testing::MemoryTransport& transport() { return memory; }
  std::uint64_t requests() const { return memory.requests(); }

  qm::testing::MemoryTransport memory{{.needs_run = true}};
};

// The same listing in a shuffled order, which the suite must not mind.
struct ShuffledMemoryDestination : MemoryDestination {
  ShuffledMemoryDestination() { memory.shuffle_listings(7); }
};

using MemoryDestinations =
    ::testing::Types<MemoryDestination, ShuffledMemoryDestination,
                     qm::testing::SealedDestination<MemoryDestination>,
                     qm::testing::SealedDestination<MemoryDestination, 1'048'576>>;

}  // namespace qm::backup::envelope_conformance_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, TransportConformance,
                               backup::envelope_conformance_test::MemoryDestinations);
}  // namespace qm::testing
