// BackupSession: the state the backup, destination and encryption commands
// share for the life of the process — the application data folder, the
// passphrase-store policy, the two credential-store adapters, and the
// encryption set-up begun and not yet confirmed. Only the pending set-up and
// the adapters' caches change after start-up; each has its own mutex.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "backup/format/credential_store.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_bytes.h"
#include "platform/poisonable_mutex.h"

namespace qm {

// An encryption set-up between begin and confirm or cancel: the destination
// as the request named it and the new backup key. The key is zeroed when the
// set-up is dropped or replaced; nothing else in it is secret.
struct PendingEncryptionSetup {
  enum class DestinationKind { Path, Registered };

  DestinationKind destination_kind = DestinationKind::Path;
  std::string destination_text;  // folder path or registry entry id, byte for byte
  SecretBytes backup_key;
};

class BackupSession {
 public:
  // The native adapters, each with kBackupServiceName and an empty cache,
  // both over the one credential store `store`. `app_data_dir` is the empty
  // path when no folder was found.
  BackupSession(std::filesystem::path app_data_dir, PassphraseStorePolicy policy,
                std::shared_ptr<SecretStoreBackend> store = unavailable_secret_store());
  BackupSession(std::filesystem::path app_data_dir, PassphraseStorePolicy policy,
                std::unique_ptr<BackupKeyStore> key_store,
                std::unique_ptr<DestinationCredentialStore> credential_store);
  BackupSession(const BackupSession&) = delete;
  BackupSession& operator=(const BackupSession&) = delete;

  const std::filesystem::path& app_data_dir() const { return app_data_dir_; }
  const PassphraseStorePolicy& passphrase_store_policy() const { return policy_; }
  BackupKeyStore& key_store() const { return *key_store_; }
  DestinationCredentialStore& credential_store() const { return *credential_store_; }

  // A poisoned mutex is taken all the same; a holder that throws leaves it
  // marked.
  PoisonableMutex<std::optional<PendingEncryptionSetup>>& pending_encryption() {
    return pending_encryption_;
  }
  // Takes the pending set-up out, if any, and drops it (its key zeroed).
  void clear_pending_encryption();

 private:
  const std::filesystem::path app_data_dir_;
  const PassphraseStorePolicy policy_;
  const std::unique_ptr<BackupKeyStore> key_store_;
  const std::unique_ptr<DestinationCredentialStore> credential_store_;
  PoisonableMutex<std::optional<PendingEncryptionSetup>> pending_encryption_;
};

}  // namespace qm
