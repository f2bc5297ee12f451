// Whether an opened destination carries a usable encryption declaration, as
// the backup and restore commands ask it: a fresh read of the declaration
// object, never the state the destination was opened in.
#pragma once

#include "backup/format/encryption_declaration.h"
#include "backup/objects/object_interface.h"

namespace qm::backup_dispatch {

// True when the declaration is present, accepted and its cipher checks.
// Absent answers false, and so does every failure to read or check it (the
// destination unreachable, the object malformed or of a retired version):
// the question is asked where "not known to be encrypted" is the safe
// answer (a registered destination is refused, a reply says false).
template <BackupTransport T>
bool destination_is_encrypted(T& transport) {
  const auto declaration = EncryptionDeclaration::read(transport);
  return declaration && *declaration && AeadDeclaration::check(**declaration).has_value();
}

}  // namespace qm::backup_dispatch
