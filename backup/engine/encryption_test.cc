#include "backup/engine/encryption.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/format/key_material.h"
#include "testing/backup/establish_suite.h"
#include "testing/backup/folder_destination.h"

namespace qm::encryption::encryption_test {
namespace {


TEST(DeclarationJsonError, TheMessageWithItsPlaceWhenItHasOne) {
  EXPECT_EQ(declaration_json_error({"expected value", 3, 14}).display(),
            "backup destination encryption declaration is unreadable: expected value at line 3 "
            "column 14");
  EXPECT_EQ(declaration_json_error({"not UTF-8", 0, 0}).display(),
            "backup destination encryption declaration is unreadable: not UTF-8");
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const auto byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
  }
  return out;
}

// Debian's Argon2 and libsodium bindings, not ours, open the wrap.
constexpr std::string_view kIndependentUnwrap = R"(
import base64, json, sys
from argon2.low_level import hash_secret_raw, Type
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt
d = json.load(open(sys.argv[1]))
k = d["kdf"]
assert (k["id"], k["version"]) == ("argon2id", "0x13")
kek = hash_secret_raw(sys.argv[2].encode(), base64.b64decode(k["salt"]), k["t_cost"],
                      k["m_cost_kib"], k["p_cost"], 32, Type.ID, 19)
w = base64.b64decode(d["wrapped_dek"])
assert len(w) == 72
print(crypto_aead_xchacha20poly1305_ietf_decrypt(w[24:], b"", w[:24], kek).hex())
)";

TEST(EstablishEncryptionAtAFolder, AnOpenedFolderIsSealedAndItsWrapOpensWithoutThisProgram) {
  qm::testing::TempDir dir;
  const auto folder = dir / "backups";
  auto opened = destination::open_folder_replica(folder.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  const std::string id = opened->destination_id();
  const qm::testing::LogCapture log;
  auto sealed = establish_encryption(std::move(*opened), qm::testing::test_passphrase(),
                                     qm::testing::test_backup_key(), {19'456, 2, 1});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().display();
  EXPECT_EQ(log.lines_with("destination_id=" + id).size(), 1u);

  const auto script = dir / "unwrap.py";
  qm::testing::write_text(script, kIndependentUnwrap);
  const auto run = qm::testing::run_program(
      {"/usr/bin/python3", script.string(),
       (folder / std::string(EncryptionDeclaration::kObjectKey)).string(), "correct horse battery"});
  ASSERT_EQ(run.status, 0);
  EXPECT_EQ(run.out, hex(qm::testing::test_backup_key().bytes()) + "\n");
}

}  // namespace
}  // namespace qm::encryption::encryption_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, EstablishEncryption, FolderDestination);
}  // namespace qm::testing
