/*
 * Forwards each read, write and remove to one SecretServiceConnection and translates its failures
 * into KeyStoreFailureKind. Every operation goes through connected() first, and a null pointer
 * from it ends the operation as NoBackend. The connection outcome is the only state; no lock is
 * held while an operation runs on the connection.
 */
#include "backup/format/secret_service_store.h"

#include <mutex>
#include <optional>
#include <utility>

#include "platform/secret_service.h"

namespace qm {
namespace backup::secret_service_store_detail {

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// one is added; a value without a case ends as BackendError.
KeyStoreFailureKind kind_of(SecretServiceFailure failure) {
  switch (failure) {
    case SecretServiceFailure::NoService:
      return KeyStoreFailureKind::NoBackend;
    case SecretServiceFailure::Refused:
      return KeyStoreFailureKind::BackendRefused;
    case SecretServiceFailure::Locked:
      return KeyStoreFailureKind::BackendLocked;
    case SecretServiceFailure::Error:
      break;
  }
  return KeyStoreFailureKind::BackendError;
}

class SecretServiceStore final : public SecretStoreBackend {
 public:
  KeyStoreResult<std::optional<SecretBytes>> read(std::string_view service,
                                                  std::string_view user) override {
    const SecretServiceConnection* connection = connected();
    if (connection == nullptr) return std::unexpected(KeyStoreFailureKind::NoBackend);
    auto value = connection->read(service, user);
    if (!value) return std::unexpected(kind_of(value.error()));
    // A missing entry is a success holding an empty optional, so callers can tell it from a failed
    // read.
    if (!*value) return std::optional<SecretBytes>();
    // The copy has to be finished before the reset below destroys the value it reads from.
    SecretBytes copy((*value)->bytes());
    value->reset();  // libsecret's copy goes now, not with the frame
    return std::optional<SecretBytes>(std::move(copy));
  }

  KeyStoreResult<void> write(std::string_view service, std::string_view user,
                             std::span<const std::uint8_t> secret) override {
    const SecretServiceConnection* connection = connected();
    if (connection == nullptr) return std::unexpected(KeyStoreFailureKind::NoBackend);
    if (auto written = connection->write(service, user, secret); !written) {
      return std::unexpected(kind_of(written.error()));
    }
    return {};
  }

  KeyStoreResult<void> remove(std::string_view service, std::string_view user) override {
    const SecretServiceConnection* connection = connected();
    if (connection == nullptr) return std::unexpected(KeyStoreFailureKind::NoBackend);
    if (auto removed = connection->remove(service, user); !removed) {
      return std::unexpected(kind_of(removed.error()));
    }
    return {};
  }

 private:
  // The connection made by the first operation of either adapter, or null
  // when it failed. Callers racing the first one wait for its outcome; later
  // ones only read it.
  const SecretServiceConnection* connected() {
    // A failed connect() still returns normally and so uses up the flag; only an exception would
    // leave it unset and let the next caller run this again.
    std::call_once(connect_once_, [this] {
      if (auto made = SecretServiceConnection::connect()) connection_.emplace(std::move(*made));
    });
    // Reading without a lock works because call_once orders this after the write, and nothing
    // changes connection_ later. The pointer stays valid as long as the store.
    return connection_ ? &*connection_ : nullptr;
  }

  std::once_flag connect_once_;
  std::optional<SecretServiceConnection> connection_;
};

}  // namespace backup::secret_service_store_detail

// Each call makes a separate store with its own connection attempt, so sharing one means passing
// this pointer around.
std::shared_ptr<SecretStoreBackend> secret_service_store() {
  return std::make_shared<backup::secret_service_store_detail::SecretServiceStore>();
}

}  // namespace qm
