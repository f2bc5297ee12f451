// The stored forms of destination credentials, each one compact JSON object
// kept as the value of a credential-store entry:
//
//   CredentialBlob      {"v":1,"access_key_id":"…","secret_access_key":"…"}
//   HostCredentialBlob  {"v":1,"shared_secret":"<lower-case hex>"}
//
// The writers emit exactly that (keys in that order, no white space). The
// readers take what the records engine reads: the object with unknown keys
// skipped, or the array of the values in field order, white space around the
// value, `v` an unsigned 32-bit number; a key given twice, anything after
// the value, a missing field or a value of the wrong type is refused. Stored
// bytes over 8192 are refused before they are parsed, and so the writers
// refuse what would be longer.
//
// Every refusal is BackupCredentialInvalid with a fixed reason, never the
// parser's own message (which could quote the secret). The secrets and the
// blob bytes live in secure memory; text the parser or the writer held is
// overwritten with zeros before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "backup/format/object_store_credential.h"
#include "backup/format/secret_bytes.h"
#include "errors/error.h"

namespace qm {

// The longest stored blob either reader reads.
inline constexpr std::size_t kMaxCredentialBlobBytes = 8192;

struct CredentialBlob {
  // Refuses a secret access key that is not valid UTF-8 ("the secret access
  // key is not valid UTF-8"): JSON text cannot carry it unchanged. A blob
  // that would be longer than kMaxCredentialBlobBytes is "the credential
  // could not be encoded for storage".
  static SvcResult<SecretBytes> encode(const ObjectStoreCredential& credential);
  // Versions 0 and 1 are read; 2 and later are "written by a newer version
  // of this app". The two strings then go through ObjectStoreCredential::create.
  static SvcResult<ObjectStoreCredential> decode(std::span<const std::uint8_t> stored);
};

struct HostCredentialBlob {
  // The blob around the hex of the secret, two digits a byte.
  static constexpr std::string_view kFrame = R"({"v":1,"shared_secret":""})";
  // The longest secret whose blob decode reads: 4,083 bytes.
  static constexpr std::size_t kMaxSecretBytes = (kMaxCredentialBlobBytes - kFrame.size()) / 2;

  // A longer secret than kMaxSecretBytes is "the stored peer secret could
  // not be encoded".
  static SvcResult<SecretBytes> encode(std::span<const std::uint8_t> shared_secret);
  // Only version 1 is read (0 included, every other is "written by a newer
  // version"); the hex goes through shared_secret::parse_hex, whose refusal,
  // whatever its message, is "the stored peer secret is not usable".
  static SvcResult<SecretBytes> decode(std::span<const std::uint8_t> stored);
};

}  // namespace qm
