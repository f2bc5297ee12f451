// What the suites of the encryption operations share: cheap Argon2id costs,
// the passphrase a destination is encrypted under, and a scripted transport
// that holds its destination's id.
#pragma once

#include <string>

#include "backup/engine/encryption.h"
#include "backup/format/secret_bytes.h"
#include "testing/backup/scripted_transport.h"

namespace qm::testing {

// Cheap costs for the cases that do not test the costs themselves.
inline constexpr KdfCosts kQuickCosts{64, 1, 1};

inline SecretBytes test_passphrase() { return SecretBytes::from_text("correct horse battery"); }

// A scripted transport that also holds the destination id of the one it
// wraps, as establish_encryption needs.
template <class Inner>
class IdentifiedScript : public ScriptedTransport<Inner&> {
 public:
  using ScriptedTransport<Inner&>::ScriptedTransport;
  std::string destination_id() { return std::string(this->inner().destination_id()); }
};

}  // namespace qm::testing
