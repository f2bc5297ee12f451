// The destination listing against a real Secret Service: secrets put in
// gnome-keyring through the credential store (as the save commands will),
// then read back by the real `quillmark --headless` on the same private bus.
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh).
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "backup/format/credential_store.h"
#include "backup/format/key_store.h"
#include "backup/format/secret_service_store.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_keyring_test {

using Json = nlohmann::ordered_json;

TEST(DestinationKeyring, TheListingShowsWhichSecretsTheKeyringHolds) {
  const std::string pin(64, 'a');
  NativeCredentialStore credentials(std::string(kBackupServiceName), secret_service_store());
  const std::uint8_t secret[32] = {7};
  ASSERT_TRUE(credentials.set_host_secret("host-held", secret).has_value());
  auto credential = ObjectStoreCredential::create("AKID", SecretBytes::from_text("s3cret"));
  ASSERT_TRUE(credential.has_value());
  ASSERT_TRUE(credentials.set_object_store_credential("store-held", *credential).has_value());
  // A host secret says nothing of an object store under the same id.
  ASSERT_TRUE(credentials.set_host_secret("store-other", secret).has_value());

  testing::TempDir data;
  testing::write_destination_registry(
      data.path(), Json::array({testing::registry_host_row("host-held", "10.0.0.5:9443", pin),
                                testing::registry_host_row("host-none", "10.0.0.6:9443", pin),
                                testing::registry_store_row("store-held", "s3.example"),
                                testing::registry_store_row("store-other", "s3.example")}));
  testing::Headless app(data.path());
  const Json list = app.ok("list_registered_destinations");
  std::string states;
  for (const Json& entry : list["destinations"]) {
    states += entry["entry_id"].get<std::string>() + "=" +
              entry["credential_state"].get<std::string>() + " ";
  }
  EXPECT_EQ(states, "host-held=held host-none=not_saved store-held=held store-other=not_saved ");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::destination_keyring_test
