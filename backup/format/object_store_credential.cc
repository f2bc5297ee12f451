/*
 * Checks an access key pair at two points: create() when the pair is first put together, and
 * from_stored() when it is turned into the fixed-size form for signing. The second repeats the
 * empty check because ObjectStoreCredential is an open struct that can be filled without create().
 */
#include "backup/format/object_store_credential.h"

#include <algorithm>
#include <utility>

#include "backup/objects/errors/encryption.h"
#include "platform/text.h"

namespace qm {
namespace backup::object_store_credential_detail {

std::string_view as_text(const SecretBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.bytes().data()), bytes.size()};
}

SvcFileError invalid(FixedText reason) { return svc_error::BackupCredentialInvalid{reason}; }

}  // namespace backup::object_store_credential_detail

SvcResult<ObjectStoreCredential> ObjectStoreCredential::create(std::string_view access_key_id,
                                                               SecretBytes secret_access_key) {
  using backup::object_store_credential_detail::invalid;
  const std::string_view id = trim_unicode_white_space(access_key_id);
  // Tested before the secret, so a pair with both parts empty reports the ID.
  if (id.empty()) return std::unexpected(invalid("the access key ID is empty"));
  if (secret_access_key.empty()) return std::unexpected(invalid("the secret access key is empty"));
  return ObjectStoreCredential{std::string(id), std::move(secret_access_key)};
}

SvcResult<SecretAccessKey> SecretAccessKey::from_stored(ObjectStoreCredential credential) {
  using namespace backup::object_store_credential_detail;
  const SecretBytes secret = std::move(credential.secret_access_key);  // zeroed on return
  // Empty text is valid UTF-8, so an empty secret passes this test and gets its own message below.
  if (!is_valid_utf8(as_text(secret))) {
    return std::unexpected(invalid("the stored secret access key is not valid UTF-8"));
  }
  if (secret.empty()) return std::unexpected(invalid("the stored secret access key is empty"));
  if (secret.size() > kCapacity) {
    return std::unexpected(invalid("the stored secret access key is not a usable length"));
  }
  SecretBytes buffer = SecretBytes::zeroed(kCapacity);
  // Fits because the size was checked against kCapacity; the bytes after the secret keep their
  // zeros.
  std::ranges::copy(secret.bytes(), buffer.mutable_bytes().begin());
  // The length travels separately since the buffer is always 128 bytes: "abc" gives length 3 and
  // 125 zero bytes.
  return SecretAccessKey(std::move(credential.access_key_id), std::move(buffer), secret.size());
}

}  // namespace qm
