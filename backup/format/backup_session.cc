#include "backup/format/backup_session.h"

#include <utility>

namespace qm {

BackupSession::BackupSession(std::filesystem::path app_data_dir, PassphraseStorePolicy policy,
                             std::shared_ptr<SecretStoreBackend> store)
    : BackupSession(
          std::move(app_data_dir), std::move(policy),
          std::make_unique<NativeKeyStore>(std::string(kBackupServiceName), store),
          // A copy, not a move: the arguments are evaluated in
          // no fixed order, and the key store needs `store` too.
          std::make_unique<NativeCredentialStore>(std::string(kBackupServiceName), store)) {}

BackupSession::BackupSession(std::filesystem::path app_data_dir, PassphraseStorePolicy policy,
                             std::unique_ptr<BackupKeyStore> key_store,
                             std::unique_ptr<DestinationCredentialStore> credential_store)
    : app_data_dir_(std::move(app_data_dir)),
      policy_(std::move(policy)),
      key_store_(std::move(key_store)),
      credential_store_(std::move(credential_store)) {}

void BackupSession::clear_pending_encryption() {
  auto pending = pending_encryption_.lock();
  pending->reset();
}

}  // namespace qm
