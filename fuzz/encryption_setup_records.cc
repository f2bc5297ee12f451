// Taking the encryption set-up commands' arguments from the JSON text of a
// call, as the program does (CallBody::parse, then each key by name): the
// `req` of the state, begin and confirm commands, and confirm's top-level
// `passphrase`, whose secrets are read into secure memory. Any text either
// reads or gives the command's failure text.
#include <string>
#include <string_view>

#include "api-host/backup/backup_records.h"
#include "api-host/backup/encryption_records.h"
#include "fuzz/fuzz_support.h"
#include "records/arguments.h"

namespace qm::fuzz::encryption_setup_records_fuzz {

using namespace qm;

template <class T>
void take(std::string_view command, std::string_view key, const records::CallBody& body) {
  auto value = records::extract_argument<T>(command, key, body);
  if (!value) {
    fuzz::expect(value.error().starts_with("invalid args `" + std::string(key) + "` for command `"),
                 "failures name the key and the command");
  }
}

}  // namespace qm::fuzz::encryption_setup_records_fuzz

int qm::fuzz::encryption_setup_records_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  auto body = records::CallBody::parse(fuzz::as_text(data, size));
  if (!body) return 0;
  take<BackupRequest>("backup_encryption_state", "req", *body);
  take<BeginEncryptionRequest>("begin_backup_encryption", "req", *body);
  take<ConfirmEncryptionRequest>("confirm_backup_encryption", "req", *body);
  take<SecretBytes>("confirm_backup_encryption", "passphrase", *body);
  return 0;
}
