// The key witness over a real gnome-keyring on a private bus, with
// secret-tool as the outside reader: a recorded passphrase is in the
// keyring and never in the witness file, and forgetting every key takes it
// out again.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh), as one CTest test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "backup/destination/destination_registry.h"
#include "backup/destination/key_witness.h"
#include "backup/format/secret_service_store.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::destination::key_witness_scenarios {

constexpr std::string_view kService = kBackupServiceName;

// `secret-tool lookup`: the value as printed, or none when it finds no item.
std::optional<std::string> lookup(std::string_view user) {
  const auto run = testing::run_program(
      {"secret-tool", "lookup", "service", std::string(kService), "user", std::string(user)});
  if (run.status != 0) return std::nullopt;
  return run.out;
}

TEST(KeyWitnessKeyring, ARecordedPassphraseIsInTheKeyringUntilEveryKeyIsForgotten) {
  const char* fixture = std::getenv("QM_SECRET_SERVICE_FIXTURE");
  ASSERT_TRUE(fixture != nullptr && std::string_view(fixture) == "keyring")
      << "run this under testing/secret_service/with-secret-service.sh (ctest does)";
  testing::TempDir app;
  const auto store = secret_service_store();
  NativeKeyStore keys(std::string(kService), store);
  NativeCredentialStore credentials(std::string(kService), store);
  const std::string passphrase = "correct horse \xc3\xa9t\xc3\xa9";

  KeyWitness witness = key_witness::load(app.path());
  const auto recorded = key_witness::record_key_holder(app.path(), witness, keys, "dest-kw",
                                                       SecretBytes::from_text(passphrase));
  EXPECT_EQ(recorded.status, KeyHolderOutcome::Status::stored);
  EXPECT_EQ(lookup("dest-kw"), passphrase);
  const auto file = app / "quillmark" / "backup-key-witness.json";
  const std::string text = testing::read_text(file);
  EXPECT_NE(text.find("\"dest-kw\""), std::string::npos);
  EXPECT_EQ(text.find("correct horse"), std::string::npos);

  // A fresh adapter reads the keyring, through the witness's check.
  NativeKeyStore fresh(std::string(kService), store);
  const auto looked = key_witness::check_destination(PassphraseStorePolicy::automatic(), fresh,
                                                     "dest-kw", key_witness::load(app.path()));
  ASSERT_TRUE(looked.has_value());
  EXPECT_TRUE(std::holds_alternative<KeyLookup::Found>(looked->value));

  witness = key_witness::load(app.path());
  const auto forgotten = key_witness::forget_all(app.path(), witness, keys, credentials);
  EXPECT_EQ(forgotten.keys_forgotten, 1u);
  EXPECT_EQ(forgotten.witness_condition, ForgetAllOutcome::WitnessCondition::intact);
  EXPECT_EQ(lookup("dest-kw"), std::nullopt);
  EXPECT_EQ(testing::read_text(file).find("correct horse"), std::string::npos);
  EXPECT_TRUE(key_witness::load(app.path()).entries.empty());
}

}  // namespace qm::destination::key_witness_scenarios
