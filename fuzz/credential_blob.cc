// The stored destination credentials: the bytes of a credential-store entry
// read as an object-store credential and as a paired host's secret, and the
// text read as a shared secret's hex. Whatever reads is written as a blob
// that reads back the same, unless that blob would be longer than the
// readers' cap (the form read may be shorter: the array form, fewer
// escapes); then the writer refuses it.
#include "backup/format/credential_blob.h"

#include <string_view>

#include "backup/format/shared_secret.h"
#include "fuzz/fuzz_support.h"
#include "records/json_writer.h"

int qm::fuzz::credential_blob_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::span<const std::uint8_t> stored(data, size);
  if (auto credential = CredentialBlob::decode(stored)) {
    const std::string_view secret(
        reinterpret_cast<const char*>(credential->secret_access_key.bytes().data()),
        credential->secret_access_key.size());
    const std::size_t compact =
        std::string_view(R"({"v":1,"access_key_id":,"secret_access_key":})").size() +
        records::json_string_size(credential->access_key_id) + records::json_string_size(secret);
    auto blob = CredentialBlob::encode(*credential);
    fuzz::expect(blob.has_value() == (compact <= kMaxCredentialBlobBytes),
                 "a credential read is written unless its blob would be past the cap");
    if (blob) {
      fuzz::expect(blob->size() == compact, "a credential is written in its compact form");
      auto again = CredentialBlob::decode(blob->bytes());
      fuzz::expect(again.has_value() && again->access_key_id == credential->access_key_id &&
                       again->secret_access_key == credential->secret_access_key,
                   "a credential written reads back the same");
    }
  }
  auto round_trip = [](const SecretBytes& secret) {
    auto blob = HostCredentialBlob::encode(secret.bytes());
    fuzz::expect(blob.has_value() == (secret.size() <= HostCredentialBlob::kMaxSecretBytes),
                 "a peer secret is written unless its blob would be past the cap");
    if (!blob) return;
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
