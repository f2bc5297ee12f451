// The encryption declaration: the bytes of ".quillmark-backup-encryption.json"
// read, accepted and checked as an opening does, and its two base64 members
// decoded. A declaration read is written and reads back the same; bytes
// decoded encode to text that decodes to the same bytes.
#include "backup/format/encryption_declaration.h"

#include "backup/format/key_material.h"
#include "fuzz/fuzz_support.h"

int qm::fuzz::encryption_declaration_fuzz::one_input(const std::uint8_t* data, std::size_t size) {
  using namespace qm;
  const std::string_view text = fuzz::as_text(data, size);
  if (auto bytes = key_material::base64_decode(text)) {
    auto again = key_material::base64_decode(key_material::base64_encode(*bytes));
    fuzz::expect(again.has_value() && *again == *bytes, "base64 bytes encode and decode back");
  }
  auto declaration = EncryptionDeclaration::from_json(text);
  if (!declaration) return 0;
  (void)EncryptionDeclaration::accept(text);
  (void)AeadDeclaration::check(*declaration);
  (void)key_material::base64_decode(declaration->kdf.salt);
  (void)key_material::base64_decode(declaration->wrapped_dek);
  auto again = EncryptionDeclaration::from_json(declaration->to_json());
  fuzz::expect(again.has_value() && *again == *declaration,
               "a declaration written reads back the same");
  return 0;
}
