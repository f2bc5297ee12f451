// The verify and list handlers over an encrypted bucket of the tests' real
// object store (moto_server over TLS), which tells no free space.
#include <gtest/gtest.h>

#include "testing/backup/moto_destination.h"
#include "testing/backup/saved_kinds.h"
#include "testing/backup/sealed_command_suite.h"

namespace qm::testing {

struct MotoCommands {
  using Saved = MotoSaved;
  static std::vector<std::string> secrets(const MotoSaved&) {
    return {MotoStore::shared().secret_access_key};
  }
  static void check(ObjectStoreTransport&, const SpaceEstimateDto& space) {
    EXPECT_EQ(space.available, std::nullopt);
    EXPECT_EQ(space.sufficient, SpaceVerdict::unknown);
    EXPECT_EQ(space.reserved, 0.0);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(ObjectStore, SealedCommands, MotoCommands);

// This program runs the commands' suite, not the open's it builds on.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpenEncryptedRegistered);

}  // namespace qm::testing
