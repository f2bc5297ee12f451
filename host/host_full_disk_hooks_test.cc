// A disk that fills while the host writes: the real quillmark-host with its
// storage folder on a small file system of the test's own, filled to the
// last byte, and a fault plan that shows it more free space than it has, so
// that the write itself runs out. The client is told the disk is full, with
// the figures the host has, and nothing half-written is left.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/objects/errors/destination.h"
#include "host/host_server.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/host_process.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"
#include "testing/small_filesystem.h"

namespace qm::host::host_full_disk_hooks_test {

using testing::byte_span;
using testing::key_of;
using testing::reason_of;

constexpr std::uint64_t kSeenFree = 1'073'741'824;

TEST(FillingStorage, AWriteThatRunsOutOfSpaceIsRefusedAsSuch) {
  auto small = testing::mount_small_filesystem(1'048'576);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(small->root() / "storage");
  std::ofstream(dir / "plan.json")
      << nlohmann::json{{"rules", {{{"route", "/backup/object/put/"}, {"free_space", kSeenFree}}}}};
  testing::HostProcess host(
      {dir / "state", small->root() / "storage", {"--fault-plan", (dir / "plan.json").string()}});
  const HostTransport client = testing::paired_transport(host);
  ASSERT_EQ(reason_of(client.put(key_of("notes/first"), byte_span("first"))), "success");
  ASSERT_TRUE(small->fill());

  struct Case {
    std::string key;
    std::uint64_t available;  // what the plan lets such an object take
  };
  const std::string body(65'536, 'x');
  for (const Case& c :
       {Case{"blobs/cd/large", kSeenFree - HostServer::kSpaceMargin}, Case{".lease", kSeenFree}}) {
    const auto refused = client.put(key_of(c.key), byte_span(body));
    ASSERT_FALSE(refused.has_value()) << c.key;
    const auto* space = refused.error().get<svc_error::DestinationInsufficientSpace>();
    ASSERT_NE(space, nullptr) << refused.error().debug();
    EXPECT_EQ(space->required, body.size()) << c.key;
    EXPECT_EQ(space->available, c.available) << c.key;
  }
  EXPECT_NE(host.log().find("no storage space"), std::string::npos) << host.log();
  EXPECT_EQ(host.log().find(" 500\n"), std::string::npos) << host.log();
  // Only the object that was whole is there, and no temporary file.
  std::vector<std::string> files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(small->root() / "storage")) {
    if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::vector<std::string>{"first"});
}

}  // namespace qm::host::host_full_disk_hooks_test
