// Writing the recovery code into the one reply that shows it
// (`begin_backup_encryption`): from its secure memory, as a JSON string, as
// a shown secret (records/codec.h), so that the reply's text is written at
// its final size and wiped once delivered. The code is never read from a
// call: a typed code is a secret request field (secret_field.h).
#pragma once

#include "backup/format/recovery_code.h"
#include "records/codec.h"

namespace qm {

template <>
inline constexpr bool records::kShownSecret<RecoveryCode> = true;

template <>
struct records::Codec<RecoveryCode> {
  static void write(JsonWriter& writer, const RecoveryCode& code) {
    writer.shown_secret(code.text());
  }
};

}  // namespace qm
