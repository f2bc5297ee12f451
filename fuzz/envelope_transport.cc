// Stored objects as the envelope transport reads them from a destination:
// any bytes stored under a sealed key (chunk size 65536, the key 0, 1, ...,
// 31) are read back whole, streamed to a sink in pieces the first input byte
// chooses, and headed. The three must agree: the whole and the streamed
// read succeed together with the same plaintext, head's size is its length,
// and a refused object names its key (with the stored size where it counts
// the stored bytes).
#include "backup/format/envelope_transport.h"

#include <string>

#include "backup/objects/errors/encryption.h"
#include "fuzz/fuzz_support.h"
#include "testing/backup/memory_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/streams.h"

int qm::fuzz::envelope_transport_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  if (size == 0) return 0;
  const std::string stored(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto key = ObjectKey::parse("objects/fuzzed").value();
  qm::testing::MemoryTransport memory;
  memory.sink_pieces_of(1 + data[0] * 331u);
  memory.plant(key.text(), stored);
  EnvelopeTransport<qm::testing::MemoryTransport&> sealed(memory, qm::testing::test_backup_key(0),
                                                          65'536);

  auto whole = sealed.get(key);
  qm::testing::TestSink sink;
  auto streamed = sealed.get_to_sink(key, sink);
  auto head = sealed.head(key);
  qm::fuzz::expect(whole.has_value() == streamed.has_value(), "whole and streamed reads agree");
  if (whole && streamed) {
    qm::fuzz::expect(std::string(whole->begin(), whole->end()) == sink.bytes(),
                     "whole and streamed reads give the same plaintext");
    qm::fuzz::expect(*streamed == whole->size(), "the count is the plaintext length");
    qm::fuzz::expect(head && *head && (*head)->size == whole->size(),
                     "head gives the plaintext length");
  }
  if (!whole) {
    const auto* malformed = whole.error().get<svc_error::BackupEncryptionObjectMalformed>();
    const auto* corrupt = whole.error().get<svc_error::BackupEncryptionObjectCorrupt>();
    qm::fuzz::expect(malformed || corrupt, "a stored object that does not open is damaged");
    if (malformed) qm::fuzz::expect(malformed->size == stored.size(), "get names the stored size");
  }
  return 0;
}
