// The object-store agents' test seams as the program reads them from
// QUILLMARK_TEST_HOOKS.
#include <gtest/gtest.h>

#include "desktop/test_hooks.h"

namespace qm::desktop::agent_seams_hooks_test {

TEST(AgentSeamsHooksTest, TheTwoClausesGiveTheCaFileAndTheResolveEntries) {
  struct Case {
    std::string_view setting;
    std::string ca_file;
    std::vector<std::string> resolve;
  };
  const Case cases[] = {
      {"objectstore_ca=/tmp/t/ca.pem;objectstore_resolve=b.s3.test:4431:127.0.0.1,"
       "c.s3.test:4431:127.0.0.1",
       "/tmp/t/ca.pem",
       {"b.s3.test:4431:127.0.0.1", "c.s3.test:4431:127.0.0.1"}},
      {"hold=health_check", "", {}},
      {"objectstore_resolve=b.s3.test:1:127.0.0.1", "", {"b.s3.test:1:127.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const HttpAgentSeams seams = TestHooks::parse(c.setting)->http_agent_seams();
    EXPECT_EQ(seams.ca_file, c.ca_file);
    EXPECT_EQ(seams.resolve, c.resolve);
  }
}

}  // namespace qm::desktop::agent_seams_hooks_test
