// Connecting saved destinations whose credentials are in a real
// gnome-keyring on a private bus, or on a bus where no Secret Service
// answers. The paired host is the real quillmark-host, started by the case.
//
// This program runs only under the Secret Service fixture
// (testing/secret_service/with-secret-service.sh), one CTest test a suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backup/destination/destination_dispatch_connect.h"
#include "backup/format/secret_service_store.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/registered_destination.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::destination_connect_scenarios {

using qm::testing::destination_events;

void require_fixture(std::string_view mode) {
  const char* fixture = std::getenv("QM_SECRET_SERVICE_FIXTURE");
  ASSERT_TRUE(fixture != nullptr && std::string_view(fixture) == mode)
      << "run this under testing/secret_service/with-secret-service.sh (ctest does)";
}

// The run id the open named.
std::string run_of(const std::string& event) {
  const std::size_t at = event.find("run_id=") + 7;
  return event.substr(at, event.find(' ', at) - at);
}

TEST(ConnectWithoutSecretService, BothKindsReportTheStoreAndFindNoCredential) {
  require_fixture("bare");
  qm::testing::RegisteredDestinations saved(secret_service_store());
  const std::string store_id = saved.add(destination::ObjectStoreLocation{
      "bkt", "us-east-1", "127.0.0.1:9", ObjectStoreAddressing::Path});
  const std::string host_id = saved.add(destination::HostLocation{
      "127.0.0.1:9", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"});
  const struct {
    std::string id;
    std::string open;
    std::string unavailable;
  } cases[] = {
      {store_id,
       " entry_id=" + store_id +
           " bucket=bkt host=127.0.0.1:9 kind=object_store location=127.0.0.1:9/bkt"
           " operation=backup",
       "WARN backup_key_store_unavailable entry_id=" + store_id +
           " backend=windows-native-credential reason=no_backend"},
      {host_id,
       " entry_id=" + host_id +
           " host=127.0.0.1:9 kind=quillmark_host location=127.0.0.1:9 operation=backup",
       "WARN backup_key_store_unavailable entry_id=" + host_id +
           " backend=windows-native-credential reason=no_backend namespace=quillmark_host"},
  };
  for (const auto& c : cases) {
    qm::testing::LogCapture log;
    auto connector = connect_transport(saved.session(), c.id, "backup");
    ASSERT_FALSE(connector.has_value());
    EXPECT_TRUE(connector.error().is<svc_error::BackupCredentialMissing>())
        << connector.error().debug();
    const auto events = destination_events(log);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0],
              "INFO backup_destination_open_intent run_id=" + run_of(events[0]) + c.open);
    EXPECT_EQ(events[1], c.unavailable);
    EXPECT_EQ(qm::testing::transport_events(log), std::vector<std::string>{});
  }
}

// The shared secret is read from the keyring under the entry id, for the
// first connection and again for each transport.
TEST(ConnectWithKeyring, AHostWhoseSecretIsInTheKeyringConnects) {
  require_fixture("keyring");
  qm::testing::OwnHost own;
  qm::testing::RegisteredDestinations saved(secret_service_store());
  const std::string id =
      saved.add(destination::HostLocation{own.host().address(), own.host().pin_hex()});

  qm::testing::LogCapture log;
  auto missing = connect_transport(saved.session(), id, "backup");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<svc_error::BackupCredentialMissing>()) << missing.error().debug();
  EXPECT_EQ(destination_events(log).size(), 1u) << "a keyring that answers none says nothing";

  // Stored by another adapter, so that the connect reads the keyring.
  NativeCredentialStore writer(std::string(kBackupServiceName), secret_service_store());
  ASSERT_TRUE(writer.set_host_secret(id, own.host().details().shared_secret().bytes()));
  const auto item =
      qm::testing::run_program({"secret-tool", "lookup", "service", std::string(kBackupServiceName),
                                "user", credential_user::host_peer(id)});
  EXPECT_EQ(item.status, 0) << "the secret is kept under the entry id";

  auto connector = connect_transport(saved.session(), id, "backup");
  ASSERT_TRUE(connector.has_value()) << connector.error().debug();
  auto made = connector->connect();
  ASSERT_TRUE(made.has_value()) << made.error().debug();
  EXPECT_EQ(std::get<HostTransport>(*made).destination_id(), saved.cached_id(id));
  EXPECT_TRUE(std::get<HostTransport>(*made).space().has_value());
}

}  // namespace qm::destination_dispatch::destination_connect_scenarios
