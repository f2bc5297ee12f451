// Reading a secret request field (a secret access key, a pairing code, a
// passphrase) straight into SecretBytes: the field is a JSON string, taken
// raw, neither trimmed nor checked here.
//
// The codec has no writer, so no reply record can carry a secret: a record
// holding one does not compile into a reply. A value of the wrong JSON type
// is refused by its type alone ("invalid type: integer, expected a
// string"), never quoting what was sent, which may be the secret itself;
// so is a wrong value in any other field of a record that holds a secret.
#pragma once

#include "backup/format/secret_bytes.h"
#include "records/codec.h"

namespace qm {

// A record holding a secret names every value sent to it by its kind alone
// in its errors, whichever field it was sent in.
template <>
inline constexpr bool records::kSecretValue<SecretBytes> = true;

template <>
struct records::Codec<SecretBytes> {
  static bool read(Reader& reader, const JsonNode& node, SecretBytes& out) {
    if (!node.is_string()) {
      return reader.fail(records::invalid_type(records::kind_of(node), "a string"),
                         fault_offset(node));
    }
    out = SecretBytes::from_text(node.as_string());
    return true;
  }
};

}  // namespace qm
