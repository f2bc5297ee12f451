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
  // The host's storage folder changes little between the listing's reply
  // and this one: the available figures are compared within a megabyte.
  static void check(HostTransport& host, const SpaceEstimateDto& space) {
    auto told = host.space();
    ASSERT_TRUE(told.has_value()) << told.error().debug();
    ASSERT_TRUE(space.available.has_value());
    EXPECT_NEAR(*space.available, static_cast<double>(told->first), 1'048'576.0);
    EXPECT_EQ(space.reserved, static_cast<double>(told->second));
    EXPECT_EQ(space.sufficient, *space.available < space.required_for_next_run
                                    ? SpaceSufficiency::insufficient
                                    : SpaceSufficiency::sufficient);
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Host, SealedCommands, HostCommands);

// This program runs the commands' suite, not the open's it builds on.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(OpenEncryptedRegistered);

}  // namespace qm::testing
