// The stored destination credentials: the bytes of a credential-store entry
// read as an object-store credential and as a paired host's secret, and the
// text read as a shared secret's hex. Whatever reads writes a blob that reads
// back the same.
#include "backup/format/credential_blob.h"

#include "backup/format/shared_secret.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::credential_blob_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::span<const std::uint8_t> stored(data, size);
  if (auto credential = CredentialBlob::decode(stored)) {
    auto blob = CredentialBlob::encode(*credential);
    fuzz::expect(blob.has_value(), "a credential read can be written");
    auto again = CredentialBlob::decode(blob->bytes());
    fuzz::expect(again.has_value() && again->access_key_id == credential->access_key_id &&
                     again->secret_access_key == credential->secret_access_key,
                 "a credential written reads back the same");
  }
  auto round_trip = [](const SecretBytes& secret) {
    auto blob = HostCredentialBlob::encode(secret.bytes());
    fuzz::expect(blob.has_value(), "a peer secret can be written");
    auto again = HostCredentialBlob::decode(blob->bytes());
    fuzz::expect(again.has_value() && *again == secret,
                 "a peer secret written reads back the same");
  };
  if (auto secret = HostCredentialBlob::decode(stored)) round_trip(*secret);
  if (auto secret = shared_secret::parse_hex(fuzz::as_text(data, size))) {
    fuzz::expect(secret->size() >= shared_secret::kMinBytes, "a shared secret is 16 bytes or more");
    round_trip(*secret);
  }
  return 0;
}
