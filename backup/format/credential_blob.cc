#include "backup/format/credential_blob.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backup/format/shared_secret.h"
#include "backup/objects/errors/encryption.h"
#include "platform/text.h"
#include "records/json_text.h"
#include "records/record.h"

namespace qm::records {

// A string value read straight into secure memory and written from it. The
// text is the caller's to check: the writer would put U+FFFD in place of
// bytes that are not UTF-8.
template <>
struct Codec<SecretBytes> {
  static bool read(Reader& reader, const JsonNode& node, SecretBytes& out) {
    if (!node.is_string()) return reader.invalid_type(node, "a string");
    out = SecretBytes::from_text(node.as_string());
    return true;
  }
  static void write(JsonWriter& writer, const SecretBytes& value) {
    writer.string({reinterpret_cast<const char*>(value.bytes().data()), value.size()});
  }
};

}  // namespace qm::records

namespace qm {
namespace backup::credential_blob_detail {

struct StoredCredential {
  std::uint32_t v = 0;
  std::string access_key_id;
  SecretBytes secret_access_key;
  static constexpr auto kRecord = records::record<StoredCredential>(
      "CredentialBlob", records::field("v", &StoredCredential::v),
      records::field("access_key_id", &StoredCredential::access_key_id),
      records::field("secret_access_key", &StoredCredential::secret_access_key));
};

struct StoredHostSecret {
  std::uint32_t v = 0;
  SecretBytes shared_secret;  // the hex text
  static constexpr auto kRecord = records::record<StoredHostSecret>(
      "HostCredentialBlob", records::field("v", &StoredHostSecret::v),
      records::field("shared_secret", &StoredHostSecret::shared_secret));
};

constexpr std::uint32_t kVersion = 1;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The record written into a buffer reserved at `size`, its final size, so
// that writing moves nothing; the buffer is zeroed once the bytes are in
// secure memory. None when the writer did not fill exactly that much.
template <class Record>
std::optional<SecretBytes> write_blob(const Record& record, std::size_t size) {
  std::string text;
  text.reserve(size);
  records::JsonWriter writer(text);
  records::write(writer, record);
  std::optional<SecretBytes> out;
  if (text.size() == size) out = SecretBytes::from_text(text);
  wipe_string(text);
  return out;
}

// The record read from stored bytes under the size cap, or none. Every
// string the parser or the reader held is zeroed before it is released.
template <class Record>
std::optional<Record> read_blob(std::span<const std::uint8_t> stored) {
  records::ParseOptions options;
  options.strings_on_heap = true;  // moved, never copied, until wiped below
  records::ParsedPrefix parsed = records::parse_json_prefix(as_text(stored), options);
  auto record = records::read<Record>(parsed.value);
  parsed.value.visit_strings(wipe_string);
  if (!record) {
    wipe_string(record.error().reason);  // may quote a string of the blob
    return std::nullopt;
  }
  if (parsed.error) return std::nullopt;  // not JSON, or something after the value
  return std::move(*record);
}

SvcFileError invalid(FixedText reason) { return svc_error::BackupCredentialInvalid{reason}; }

}  // namespace backup::credential_blob_detail

SvcResult<SecretBytes> CredentialBlob::encode(const ObjectStoreCredential& credential) {
  using namespace backup::credential_blob_detail;
  const std::string_view secret = as_text(credential.secret_access_key.bytes());
  if (!is_valid_utf8(secret)) {
    return std::unexpected(invalid("the secret access key is not valid UTF-8"));
  }
  constexpr std::string_view kFrame = R"({"v":1,"access_key_id":,"secret_access_key":})";
  const std::size_t size = kFrame.size() + records::json_string_size(credential.access_key_id) +
                           records::json_string_size(secret);
  if (size > kMaxCredentialBlobBytes) {  // decode would refuse it
    return std::unexpected(invalid("the credential could not be encoded for storage"));
  }
  auto blob = write_blob(
      StoredCredential{kVersion, credential.access_key_id, credential.secret_access_key.clone()},
      size);
  if (!blob) return std::unexpected(invalid("the credential could not be encoded for storage"));
  return std::move(*blob);
}

SvcResult<ObjectStoreCredential> CredentialBlob::decode(std::span<const std::uint8_t> stored) {
  using namespace backup::credential_blob_detail;
  if (stored.size() > kMaxCredentialBlobBytes) {
    return std::unexpected(invalid("the stored credential is implausibly large"));
  }
  auto blob = read_blob<StoredCredential>(stored);
  if (!blob) return std::unexpected(invalid("the stored credential could not be read"));
  if (blob->v > kVersion) {
    return std::unexpected(
        invalid("the stored credential was written by a newer version of this app"));
  }
  return ObjectStoreCredential::create(blob->access_key_id, std::move(blob->secret_access_key));
}

SvcResult<SecretBytes> HostCredentialBlob::encode(std::span<const std::uint8_t> shared_secret) {
  using namespace backup::credential_blob_detail;
  if (shared_secret.size() > kMaxSecretBytes) {  // decode would refuse the blob
    return std::unexpected(invalid("the stored peer secret could not be encoded"));
  }
  constexpr char kDigits[] = "0123456789abcdef";
  StoredHostSecret record{kVersion, SecretBytes::zeroed(2 * shared_secret.size())};
  const auto hex = record.shared_secret.mutable_bytes();
  for (std::size_t i = 0; i < shared_secret.size(); ++i) {
    hex[2 * i] = static_cast<std::uint8_t>(kDigits[shared_secret[i] >> 4]);
    hex[2 * i + 1] = static_cast<std::uint8_t>(kDigits[shared_secret[i] & 0xF]);
  }
  auto blob = write_blob(record, kFrame.size() + hex.size());
  if (!blob) return std::unexpected(invalid("the stored peer secret could not be encoded"));
  return std::move(*blob);
}

SvcResult<SecretBytes> HostCredentialBlob::decode(std::span<const std::uint8_t> stored) {
  using namespace backup::credential_blob_detail;
  if (stored.size() > kMaxCredentialBlobBytes) {
    return std::unexpected(invalid("the stored peer secret is implausibly large"));
  }
  auto blob = read_blob<StoredHostSecret>(stored);
  if (!blob) return std::unexpected(invalid("the stored peer secret could not be read"));
  if (blob->v != kVersion) {
    return std::unexpected(invalid("the stored peer secret was written by a newer version"));
  }
  auto secret = shared_secret::parse_hex(as_text(blob->shared_secret.bytes()));
  if (!secret) return std::unexpected(invalid("the stored peer secret is not usable"));
  return std::move(*secret);
}

}  // namespace qm
