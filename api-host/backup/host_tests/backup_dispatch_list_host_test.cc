// The verify and list handlers over an encrypted paired host of each
// case's own (the real quillmark-host on loopback), whose space is its own
// answer.
#include <gtest/gtest.h>

#include "testing/backup/host_destination.h"
#include "testing/backup/saved_kinds.h"
#include "testing/backup/sealed_command_suite.h"

namespace qm::testing {

struct HostCommands {
  using Saved = HostSaved;
  static std::vector<std::string> secrets(HostSaved& saved) {
    const auto bytes = saved.own.host().details().shared_secret().bytes();
    return {std::string(bytes.begin(), bytes.end())};
  }
  // The host tells the free space of its storage folder's volume, which
  // the other programs of a test run share: its answer to the listing and
  // this later one are compared within 256 MiB.
  static void check(HostTransport& host, const SpaceEstimateDto& space) {
    auto told = host.space();
    ASSERT_TRUE(told.has_value()) << told.error().debug();
    ASSERT_TRUE(space.available.has_value());
    EXPECT_NEAR(*space.available, static_cast<double>(told->first), 268'435'456.0);
    EXPECT_EQ(space.reserved, static_cast<double>(told->second));
    EXPECT_EQ(space.sufficient, *space.available < space.required_for_next_run
                                    ? SpaceVerdict::insufficient
                                    : SpaceVerdict::sufficient);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Host, SealedCommands, HostCommands);

// This program runs the commands' suite, not the open's it builds on.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpenEncryptedRegistered);

}  // namespace qm::testing
