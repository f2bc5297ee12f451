// The key witness: the bytes of "backup-key-witness.json" read as the
// witness's loader reads them. A witness read is written back as a text
// that reads to the same entries; any other state holds no entries.
#include "backup/destination/key_witness.h"

#include "fuzz/fuzz_support.h"

int qm::fuzz::key_witness_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm::destination;
  const KeyWitness witness = key_witness::read_text(qm::fuzz::as_text(data, size));
  if (witness.load_state != key_witness::LoadState::loaded) {
    qm::fuzz::expect(witness.entries.empty(), "an unreadable witness holds no entries");
    return 0;
  }
  const KeyWitness again = key_witness::read_text(key_witness::to_text(witness.entries));
  qm::fuzz::expect(
      again.load_state == key_witness::LoadState::loaded && again.entries == witness.entries,
      "a witness written reads back the same");
  return 0;
}
