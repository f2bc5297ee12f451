// Reading a secret request field (a secret access key, a pairing code, a
// passphrase) straight into SecretBytes: the field is a JSON string, taken
// raw, neither trimmed nor checked here.
//
// The codec has no writer, so no reply record can carry a secret: a record
// holding one does not compile into a reply. A value of the wrong JSON type
// is refused by its type alone ("invalid type: integer, expected a
// string"), never quoting what was sent, which may be the secret itself.
#pragma once

#include <string>
#include <string_view>

#include "backup/format/secret_bytes.h"
#include "records/codec.h"

namespace qm {
namespace secret_field {

// What an argument error says a value was: its JSON type, never its text.
std::string_view type_of(const records::JsonNode& value);

}  // namespace secret_field

template <>
struct records::Codec<SecretBytes> {
  static bool read(Reader& reader, const JsonNode& node, SecretBytes& out) {
    if (!node.is_string()) {
      return reader.fail(records::invalid_type(secret_field::type_of(node), "a string"),
                         fault_offset(node));
    }
    out = SecretBytes::from_text(node.as_string());
    return true;
  }
};

}  // namespace qm
