// Remembered backup passphrases: the passphrase-store policy read from
// QUILLMARK_PASSPHRASE_STORE at start-up, the `BackupKeyStore` adapter
// through which the rest of the system reaches the credential store for
// them, with a process-local cache in front of it, and the lookup of a
// remembered passphrase under the policy (`key_store::lookup_backup_key`).
//
// Entries are addressed by the service name below and a user name (the
// destination id for a remembered passphrase).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "backup/format/secret_bytes.h"
#include "backup/format/secret_store.h"
#include "errors/error.h"

namespace qm {

// The service name of every entry the two adapters keep.
inline constexpr std::string_view kBackupServiceName = "com.kestrelia.quillmark.backup-passphrase";
// The id both adapters answer to `backend_id`; key witnesses record it and a
// pinned policy names it.
inline constexpr std::string_view kNativeCredentialBackendId = "windows-native-credential";

// Which credential store may keep remembered passphrases.
struct PassphraseStorePolicy {
  enum class Kind { Auto, Disabled, Pinned };

  static PassphraseStorePolicy automatic() { return {}; }
  static PassphraseStorePolicy disabled() { return {Kind::Disabled, {}}; }
  static PassphraseStorePolicy pinned(std::string name) { return {Kind::Pinned, std::move(name)}; }

  Kind kind = Kind::Auto;
  std::string pinned_name;  // the store name; empty unless Pinned

  friend bool operator==(const PassphraseStorePolicy&, const PassphraseStorePolicy&) = default;
};

namespace key_store {

inline constexpr const char* kPolicyVariable = "QUILLMARK_PASSPHRASE_STORE";

// Reads QUILLMARK_PASSPHRASE_STORE: unset or not valid UTF-8 gives Auto;
// otherwise `parse_policy` of the value.
SvcResult<PassphraseStorePolicy> policy_from_env();

// Trims Unicode white space at both ends and compares exactly: "" or "auto"
// → Auto; "none" or "disabled" → Disabled; "pinned:" and at least one more
// character → Pinned with the rest as the name; anything else →
// BackupKeyStorePolicyInvalid carrying the trimmed value.
SvcResult<PassphraseStorePolicy> parse_policy(std::string_view value);

}  // namespace key_store

// The adapter for remembered passphrases.
class BackupKeyStore {
 public:
  virtual ~BackupKeyStore() = default;
  // The answering store's id.
  virtual std::string_view backend_id() const = 0;
  // From the cache; else from the store, keeping a copy of what it read in
  // the cache. None when there is no entry (nothing is cached then).
  virtual std::expected<std::optional<SecretBytes>, KeyStoreFailure> get(std::string_view user) = 0;
  // Writes the store entry; only when that succeeds caches a copy.
  virtual KeyStoreResult<void> set(std::string_view user, std::span<const std::uint8_t> secret) = 0;
  // Drops the cached copy, then deletes the store entry; an entry that did
  // not exist counts as deleted.
  virtual KeyStoreResult<void> remove(std::string_view user) = 0;
  // Clears the whole cache; the store is untouched. Answers true.
  virtual bool forget_cached() = 0;
};

// BackupKeyStore over a credential store: the desktop's Secret Service
// (secret_service_store.h) in the program, the unavailable store by default.
class NativeKeyStore final : public BackupKeyStore {
 public:
  explicit NativeKeyStore(std::string service,
                          std::shared_ptr<SecretStoreBackend> store = unavailable_secret_store());

  std::string_view backend_id() const override { return kNativeCredentialBackendId; }
  std::expected<std::optional<SecretBytes>, KeyStoreFailure> get(std::string_view user) override;
  KeyStoreResult<void> set(std::string_view user, std::span<const std::uint8_t> secret) override;
  KeyStoreResult<void> remove(std::string_view user) override;
  bool forget_cached() override;

  const std::string& service() const { return service_; }
  bool cache_empty() const { return cache_.empty(); }

 private:
  std::string service_;
  std::shared_ptr<SecretStoreBackend> store_;
  SecretCache cache_;
};

// The outcome of looking a remembered passphrase up.
struct KeyLookup {
  // The policy switched the store off; nothing was asked or audited.
  struct Disabled {};
  struct Found {
    SecretBytes secret;
    std::string backend;  // the answering store's id
  };
  struct Absent {};
  struct Unavailable {
    KeyStoreFailure failure;
  };
  std::variant<Disabled, Found, Absent, Unavailable> value;
};

namespace key_store {

// Looks the passphrase of `user` (a destination id) up under `policy`:
//   Disabled   answers Disabled at once: the store is not asked, nothing is
//              audited.
//   otherwise  the expected store is the pinned name (Pinned) or
//              `expected_backend` (Auto; the one the key witness recorded,
//              if any). One that differs byte for byte from the answering
//              store's id emits `backup_key_store_changed` and fails with
//              BackupKeyStoreChanged, whatever is stored. Else `get`: Found,
//              Absent, or Unavailable after emitting
//              `backup_key_store_unavailable`.
SvcResult<KeyLookup> lookup_backup_key(const PassphraseStorePolicy& policy, BackupKeyStore& keys,
                                       std::string_view user,
                                       std::optional<std::string_view> expected_backend);

}  // namespace key_store

}  // namespace qm
