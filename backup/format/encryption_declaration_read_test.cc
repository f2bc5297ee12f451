/*
 * Checks what EncryptionDeclaration::read tells about a destination, with a real folder and with
 * the same folder behind a sealing transport. A table pairs stored bytes with the text expected
 * from the read. The bytes go straight into the folder, the read goes through the destination's
 * own transport, and its result is flattened to one string so that both kinds can share one table.
 * The last test takes the folder away after the destination is built.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/format/encryption_declaration.h"
#include "testing/backup/folder_destination.h"

namespace qm::backup::encryption_declaration_read_test {
namespace {

using qm::testing::FolderDestination;
using qm::testing::SealedFolderDestination;

const std::string kUnreadable = "backup destination encryption declaration is unreadable: ";

EncryptionDeclaration valid() {
  // 24 base64 characters with two of padding make a 16-byte salt, and 96 without padding make a
  // 72-byte wrapped key, the sizes the declaration names.
  return EncryptionDeclaration::established(19456, 2, 1,
                                            "c2FsdHNhbHRzYWx0c2FsdA==", std::string(96, 'A'));
}

std::string with(void (*change)(EncryptionDeclaration&)) {
  EncryptionDeclaration declaration = valid();
  change(declaration);
  return declaration.to_json();
}

// What the read tells: "not encrypted", "kdf {id} aead {id}" for a
// declaration, or the error's display text.
template <class Transport>
std::string read_outcome(Transport& transport) {
  auto read = EncryptionDeclaration::read(transport);
  // The result has two layers: an error in the outer one, and an empty optional inside a success
  // for an absent declaration.
  if (!read) return read.error().display();
  if (!*read) return "not encrypted";
  return "kdf " + (*read)->kdf.id + " aead " + (*read)->aead.id;
}

struct Case {
  std::string name;
  std::optional<std::string> stored;  // none: no declaration object
  std::string expected;
};

std::vector<Case> cases() {
  return {
      {"absent", std::nullopt, "not encrypted"},
      {"valid", valid().to_json(), "kdf argon2id aead xchacha20poly1305"},
      {"not json", "{\"declaration_version\": 2,\n  oops", kUnreadable + "*at line 2 column 3"},
      {"version 1", with([](auto& d) { d.declaration_version = 1; }),
       "this backup destination uses format v1, which this version of Quillmark no longer reads "
       "(it reads v2 and newer)"},
      {"version 3", with([](auto& d) { d.declaration_version = 3; }),
       kUnreadable + "declaration_version 3 is newer than this build supports (2)"},
      {"scheme in other case",
       with([](auto& d) { d.key_naming.scheme = "FORM-II-HMAC-SHA256-CONTENT-LEAVES"; }),
       kUnreadable +
           "unsupported key_naming scheme 'FORM-II-HMAC-SHA256-CONTENT-LEAVES' \u2014 this build "
           "implements 'form-ii-hmac-sha256-content-leaves' and will not guess at another, because "
           "deriving object keys in the wrong domain makes every stored object unfindable"},
      {"unknown kdf and aead", with([](auto& d) {
         // Reading judges the version and the key naming, so foreign KDF and cipher ids come
         // through; the unwrap and AeadDeclaration::check refuse them later.
         d.kdf.id = "scrypt";
         d.aead.id = "aes-256-gcm";
       }),
       "kdf scrypt aead aes-256-gcm"},
  };
}

template <class Destination>
void check_cases() {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Destination destination;
    // Reaches the bare folder under either fixture, so the declaration is stored in clear even
    // where the outer transport seals.
    auto& plain = [&]() -> FolderTransport& {
      if constexpr (requires { destination.inner(); }) {
        return destination.inner();
      } else {
        return destination.transport();
      }
    }();
    if (c.stored) {
      qm::testing::write_text(plain.root() / std::string(EncryptionDeclaration::kObjectKey),
                              *c.stored);
    }
    const std::string outcome = read_outcome(destination.transport());
    // The asterisk marks a row whose middle is left open: the prefix and the position are
    // compared, not the parser's wording. Column 3 is the first letter after the two spaces.
    if (c.expected.ends_with("*at line 2 column 3")) {
      EXPECT_TRUE(outcome.starts_with(kUnreadable)) << outcome;
      EXPECT_TRUE(outcome.ends_with(" at line 2 column 3")) << outcome;
    } else {
      EXPECT_EQ(outcome, c.expected);
    }
  }
}

TEST(EncryptionDeclarationRead, EachStoredFormIsToldTheSameWayPlainAndSealed) {
  check_cases<FolderDestination>();
  check_cases<SealedFolderDestination>();
}

TEST(EncryptionDeclarationRead, AFolderThatHasGoneIsUnavailableNeverNotEncrypted) {
  const std::string gone =
      "backup destination is unavailable: destination directory is no longer present.";
  FolderDestination plain;
  // With its folder gone the object merely looks absent, so this depends on confirm_present asking
  // the folder itself; the sealed case reaches it through inner().
  std::filesystem::remove_all(plain.transport().root());
  EXPECT_EQ(read_outcome(plain.transport()), gone);
  SealedFolderDestination sealed;
  std::filesystem::remove_all(sealed.inner().root());
  EXPECT_EQ(read_outcome(sealed.transport()), gone);
}

}  // namespace
}  // namespace qm::backup::encryption_declaration_read_test
