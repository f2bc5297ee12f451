// Pairing by short code when the certificate changes under the client: a
// host whose fault plan presents another leaf on the confirm connection,
// or its leaf with an intermediate on the hello connection, as an intruder
// between the two would.
#include <gtest/gtest.h>

#include <fstream>

#include "backup/transport/host_pairing_channel.h"
#include "platform/fs.h"
#include "platform/hex.h"
#include "testing/backup/host_process.h"

namespace qm::host::host_pairing_fault_hooks_test {

using nlohmann::json;

TEST(ShortCodeHostFaults, AChangedLeafSealsNothingAndTheCodeStaysForTheRealHost) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  const auto plan = dir / "plan.json";
  const auto requests = dir / "requests.jsonl";
  const auto write_plan = [&](const json& rules) {
    std::ofstream(dir / "plan.next") << json{{"rules", rules}}.dump();
    std::filesystem::rename(dir / "plan.next", plan);
  };
  write_plan(json::array());
  testing::HostProcess host(
      {dir / "state",
       dir / "storage",
       {"--print-pairing", "--fault-plan", plan.string(), "--request-log", requests.string()}});

  // hello meets the host's own leaf, confirm another: the client sends no
  // confirmation, so nothing is sealed and the code is not spent.
  write_plan({{{"certificate", "own"}, {"count", 1}}, {{"certificate", "second"}, {"count", 1}}});
  EXPECT_EQ(host_pairing_short::pair(host.address(), host.code()),
            std::unexpected(PairingFailure::NotSecure));
  const auto log = read_file(requests);
  ASSERT_TRUE(log);
  EXPECT_NE(log->find(R"("path":"/pair/hello")"), std::string::npos) << *log;
  EXPECT_EQ(log->find("/pair/confirm"), std::string::npos) << *log;

  // A leaf sent with an intermediate is refused in the hello handshake.
  write_plan({{{"certificate", "chained"}, {"count", 1}}});
  EXPECT_EQ(host_pairing_short::pair(host.address(), host.code()),
            std::unexpected(PairingFailure::NoAnswer));

  write_plan(json::array());
  const auto paired = host_pairing_short::pair(host.address(), host.code());
  ASSERT_TRUE(paired.has_value()) << static_cast<int>(paired.error()) << host.log();
  EXPECT_EQ(to_hex(paired->pin().bytes), host.pin_hex());
}

}  // namespace qm::host::host_pairing_fault_hooks_test
