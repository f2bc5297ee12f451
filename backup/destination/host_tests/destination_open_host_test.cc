// Opening saved paired hosts against the real quillmark-host on loopback,
// each case with a host of its own and an empty storage folder: the
// encrypted cases of the shared suite.
#include <gtest/gtest.h>

#include <string>

#include "testing/backup/host_destination.h"
#include "testing/backup/open_suite.h"
#include "testing/backup/registered_destination.h"

namespace qm::destination_dispatch::destination_open_host_test {

// A host of its own saved as its pairing showed it, its shared secret stored.
struct HostSaved {
  using Transport = HostTransport;

  std::string save(qm::testing::RegisteredDestinations& saved, BackupSession& session) {
    const std::string id =
        saved.add(destination::HostLocation{own.host().address(), own.host().pin_hex()});
    EXPECT_TRUE(session.credential_store().set_host_secret(
        id, own.host().details().shared_secret().bytes()));
    return id;
  }
  HttpAgentSeams seams() const { return {}; }

  qm::testing::OwnHost own;
};

}  // namespace qm::destination_dispatch::destination_open_host_test

namespace qm::testing {
INSTANTIATE_TYPED_TEST_SUITE_P(Host, OpenEncryptedRegistered,
                               destination_dispatch::destination_open_host_test::HostSaved);
}  // namespace qm::testing
