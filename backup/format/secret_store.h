// The credential store underneath the two passphrase/credential adapters:
// entries addressed by a service name and a user name, each holding secret
// bytes. `SecretStoreBackend` is the seam to the desktop's Secret Service
// (secret_service_store.h); `unavailable_secret_store` stands in for a store
// that could not be set up, and every operation answers `no_backend`.
// Secrets are never written to a plain file as a fallback.
//
// `SecretCache` is the process-local cache in front of the store: a map from
// user name to secret bytes behind its own mutex, held for one map operation
// only; every value is zeroed before it is released.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "platform/enum_words.h"

namespace qm {

// Why a credential-store operation failed. The numbers are fixed.
enum class KeyStoreFailureKind : std::uint8_t {
  NoBackend = 0,       // no credential store is set up
  BackendRefused = 1,  // the store rejected the request (name or value invalid for it)
  BackendLocked = 2,   // the store could not be reached (no session, locked)
  BackendError = 3,    // any other failure
};
constexpr std::array<std::string_view, 4> enum_words(KeyStoreFailureKind) {
  return {"no_backend", "backend_refused", "backend_locked", "backend_error"};
}

// The word audit events carry: "no_backend", "backend_refused",
// "backend_locked" or "backend_error".
std::string_view key_store_failure_word(KeyStoreFailureKind kind);

// What a failed read reports: the answering store's id and the kind.
struct KeyStoreFailure {
  std::string backend;
  KeyStoreFailureKind kind;
  friend bool operator==(const KeyStoreFailure&, const KeyStoreFailure&) = default;
};

template <class T>
using KeyStoreResult = std::expected<T, KeyStoreFailureKind>;

class SecretStoreBackend {
 public:
  virtual ~SecretStoreBackend() = default;
  // The entry's bytes, or none when there is no such entry.
  virtual KeyStoreResult<std::optional<SecretBytes>> read(std::string_view service,
                                                          std::string_view user) = 0;
  // Creates or replaces the entry.
  virtual KeyStoreResult<void> write(std::string_view service, std::string_view user,
                                     std::span<const std::uint8_t> secret) = 0;
  // Removes the entry; an entry that did not exist counts as removed.
  virtual KeyStoreResult<void> remove(std::string_view service, std::string_view user) = 0;
};

// A store that could not be set up: every operation answers `NoBackend`.
std::shared_ptr<SecretStoreBackend> unavailable_secret_store();

class SecretCache {
 public:
  // A copy of the cached bytes, or none.
  std::optional<SecretBytes> get(std::string_view user) const;
  // Keeps `secret`, zeroing any value it replaces.
  void put(std::string_view user, SecretBytes secret);
  // Drops one entry (zeroed); nothing happens when there is none.
  void erase(std::string_view user);
  // Drops every entry (zeroed).
  void clear();
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SecretBytes, std::less<>> entries_;
};

}  // namespace qm
