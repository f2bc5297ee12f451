// Whether a destination counts as encrypted, asked of a real folder: only a
// declaration that reads, is of this build's version and whose cipher
// checks says yes; every other state, failures included, says no.
#include "api-host/backup/backup_dispatch_encrypted.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "backup/transport/folder_transport.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch {
namespace backup_dispatch_encrypted_test {

std::string declaration_text(std::uint32_t version, std::optional<std::uint32_t> chunk) {
  EncryptionDeclaration d = EncryptionDeclaration::established(
      64, 1, 1, "c2FsdHNhbHRzYWx0c2FsdA==", std::string(96, 'A'));
  d.declaration_version = version;
  d.aead.chunk_bytes = chunk;
  return d.to_json();
}

TEST(DestinationIsEncrypted, OnlyAReadableDeclarationOfThisBuildCounts) {
  const struct {
    std::string_view name;
    std::optional<std::string> declaration;  // none: no declaration object
    bool encrypted;
  } cases[] = {
      {"absent", std::nullopt, false},
      {"this build's", declaration_text(EncryptionDeclaration::kVersion, 1'048'576), true},
      {"a retired version", declaration_text(1, 1'048'576), false},
      {"a newer version", declaration_text(3, 1'048'576), false},
      {"a chunk size the cipher refuses", declaration_text(EncryptionDeclaration::kVersion, 1000),
       false},
      {"no chunk size", declaration_text(EncryptionDeclaration::kVersion, std::nullopt), false},
      {"not JSON", "{\"declaration_version\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FolderTransport folder(dir.path(), "destination-id");
    if (c.declaration) {
      testing::write_text(dir.path() / EncryptionDeclaration::kObjectKey, *c.declaration);
    }
    EXPECT_EQ(destination_is_encrypted(folder), c.encrypted);
  }
}

}  // namespace backup_dispatch_encrypted_test
}  // namespace qm::backup_dispatch
