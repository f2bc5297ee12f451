// SealedDestination: a destination of the conformance suite seen through
// the envelope, with a fixed test key and chunk size, so that the one suite
// runs sealed over every transport. `Plain` is the plain destination type.
#pragma once

#include <array>
#include <cstdint>

#include "backup/format/envelope_transport.h"
#include "backup/format/secret_bytes.h"

namespace qm::testing {

// A backup key for tests: bytes 1, 2, ... 32.
inline SecretBytes test_backup_key(std::uint8_t first = 1) {
  std::array<std::uint8_t, envelope::kKeyLen> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return SecretBytes(key);
}

template <class Plain, std::uint32_t kChunk = 65'536>
class SealedDestination {
 public:
  using Inner = std::remove_reference_t<decltype(std::declval<Plain&>().transport())>;

  static std::uint64_t size_limit() { return envelope::largest_sealable_plaintext(kChunk); }

  EnvelopeTransport<Inner&>& transport() { return sealed_; }
  Inner& inner() { return plain_.transport(); }
  Plain& plain() { return plain_; }
  // Another envelope with the same key and chunk size, over `below` (a
  // wrapper of inner()).
  template <class Below>
  EnvelopeTransport<Below&> seal(Below& below) const {
    return EnvelopeTransport<Below&>(below, test_backup_key(), kChunk);
  }

 private:
  Plain plain_;
  EnvelopeTransport<Inner&> sealed_{plain_.transport(), test_backup_key(), kChunk};
};

}  // namespace qm::testing
