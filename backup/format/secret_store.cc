/*
 * Provides a store that fails every request, and the locked map operations of SecretCache. The two
 * are not connected: the cache never asks a store, so a miss is just an empty optional, and
 * filling the cache or dropping stale entries is up to its user.
 */
#include "backup/format/secret_store.h"

namespace qm {
namespace secret_store_detail {

class UnavailableSecretStore final : public SecretStoreBackend {
 public:
  KeyStoreResult<std::optional<SecretBytes>> read(std::string_view, std::string_view) override {
    return std::unexpected(KeyStoreFailureKind::NoBackend);
  }
  KeyStoreResult<void> write(std::string_view, std::string_view,
                             std::span<const std::uint8_t>) override {
    return std::unexpected(KeyStoreFailureKind::NoBackend);
  }
  // Fails too, although a working store counts a missing entry as removed: without a store,
  // nothing is known about the entry.
  KeyStoreResult<void> remove(std::string_view, std::string_view) override {
    return std::unexpected(KeyStoreFailureKind::NoBackend);
  }
};

}  // namespace secret_store_detail

std::string_view key_store_failure_word(KeyStoreFailureKind kind) { return word_of(kind); }

std::shared_ptr<SecretStoreBackend> unavailable_secret_store() {
  using namespace secret_store_detail;
  return std::make_shared<UnavailableSecretStore>();
}

std::optional<SecretBytes> SecretCache::get(std::string_view user) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(user);
  if (it == entries_.end()) return std::nullopt;
  // Cloned while the lock is held, since another thread's put or erase could release the original
  // right after.
  return it->second.clone();
}

void SecretCache::put(std::string_view user, SecretBytes secret) {
  std::lock_guard lock(mu_);
  // Looked up first because emplace would leave an existing entry's old value in place.
  const auto it = entries_.find(user);
  if (it != entries_.end()) {
    it->second = std::move(secret);  // the move assignment zeroes the old value
  } else {
    entries_.emplace(std::string(user), std::move(secret));
  }
}

void SecretCache::erase(std::string_view user) {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(user);
  if (it != entries_.end()) entries_.erase(it);
}

void SecretCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

bool SecretCache::empty() const {
  std::lock_guard lock(mu_);
  return entries_.empty();
}

}  // namespace qm
