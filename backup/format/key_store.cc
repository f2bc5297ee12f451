/*
 * Turns the override variable into a policy, keeps secrets in a credential store behind a
 * process-local cache, and combines the two in the lookup. The policy decides first, then the
 * identity of the answering store, and only then is the secret read, through the cache. A store
 * that cannot answer is an ordinary lookup outcome, while a store with an unexpected id is an
 * error.
 */
#include "backup/format/key_store.h"

#include <cstdlib>

#include "backup/format/key_audit.h"
#include "backup/objects/errors/encryption.h"
#include "platform/text.h"

namespace qm {
namespace key_store {

SvcResult<PassphraseStorePolicy> policy_from_env() {
  const char* value = std::getenv(kPolicyVariable);
  if (value == nullptr || !is_valid_utf8(value)) return PassphraseStorePolicy::automatic();
  return parse_policy(value);
}

SvcResult<PassphraseStorePolicy> parse_policy(std::string_view value) {
  constexpr std::string_view kPinned = "pinned:";
  const std::string_view trimmed = trim_unicode_white_space(value);
  if (trimmed.empty() || trimmed == "auto") return PassphraseStorePolicy::automatic();
  if (trimmed == "none" || trimmed == "disabled") return PassphraseStorePolicy::disabled();
  // The size test sends a bare "pinned:" on to the error, so a pinned policy parsed here has a
  // name of at least one character.
  if (trimmed.starts_with(kPinned) && trimmed.size() > kPinned.size()) {
    return PassphraseStorePolicy::pinned(std::string(trimmed.substr(kPinned.size())));
  }
  return std::unexpected(svc_error::BackupKeyStorePolicyInvalid{std::string(trimmed)});
}

}  // namespace key_store

NativeKeyStore::NativeKeyStore(std::string service, std::shared_ptr<SecretStoreBackend> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::expected<std::optional<SecretBytes>, KeyStoreFailure> NativeKeyStore::get(
    std::string_view user) {
  if (auto cached = cache_.get(user)) return cached;
  auto stored = store_->read(service_, user);
  if (!stored) return std::unexpected(KeyStoreFailure{std::string(backend_id()), stored.error()});
  // The clone has to be taken before the return moves the secret out. An absent entry is not
  // remembered, so the next call asks the store again.
  if (*stored) cache_.put(user, (*stored)->clone());
  return std::move(*stored);
}

KeyStoreResult<void> NativeKeyStore::set(std::string_view user,
                                         std::span<const std::uint8_t> secret) {
  if (auto written = store_->write(service_, user, secret); !written) return written;
  cache_.put(user, SecretBytes(secret));
  return {};
}

KeyStoreResult<void> NativeKeyStore::remove(std::string_view user) {
  // The cache goes first, so that even when the store refuses the deletion a later `get` cannot
  // answer from the old copy.
  cache_.erase(user);
  return store_->remove(service_, user);
}

bool NativeKeyStore::forget_cached() {
  cache_.clear();
  return true;
}

namespace key_store {

SvcResult<KeyLookup> lookup_backup_key(const PassphraseStorePolicy& policy, BackupKeyStore& keys,
                                       std::string_view user,
                                       std::optional<std::string_view> expected_backend) {
  using Kind = PassphraseStorePolicy::Kind;
  if (policy.kind == Kind::Disabled) return KeyLookup{KeyLookup::Disabled{}};
  const std::string_view answering = keys.backend_id();
  // A pinned name replaces `expected_backend` entirely. Under Auto without a recorded backend this
  // stays empty and any store may answer.
  const std::optional<std::string_view> expected =
      policy.kind == Kind::Pinned ? std::optional<std::string_view>(policy.pinned_name)
                                  : expected_backend;
  // Compared before `get`, so a mismatch never reads a secret.
  if (expected && *expected != answering) {
    key_audit::emit_store_changed(*expected, answering);
    return std::unexpected(
        svc_error::BackupKeyStoreChanged{std::string(*expected), std::string(answering)});
  }
  auto got = keys.get(user);
  if (!got) {
    // The event must be emitted before the failure is moved into the answer.
    key_audit::emit_store_unavailable(got.error().backend, got.error().kind);
    return KeyLookup{KeyLookup::Unavailable{std::move(got.error())}};
  }
  if (!*got) return KeyLookup{KeyLookup::Absent{}};
  return KeyLookup{KeyLookup::Found{std::move(**got), std::string(answering)}};
}

}  // namespace key_store

}  // namespace qm
