// A paired host whose disk writes far slower than the line: the real
// quillmark-host writing a put's file through its fault plan's slowed disk
// (host_slow_disk.h), reached by the product's client, whose exchange gives
// up after 15 s without a byte. The host writes the object out as it
// receives it, so the line slows to the disk's pace and the answer after the
// last byte waits for the last few MiB alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "backup/transport/folder_write_out.h"
#include "platform/hex.h"
#include "platform/sha256.h"
#include "testing/backup/host_destination.h"
#include "testing/backup/host_process.h"
#include "testing/backup/object_store_support.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"

namespace qm::host::host_slow_disk_hooks_test {

using filesystem::WriteOut;
using testing::key_of;
using testing::reason_of;

constexpr std::uint64_t kMiB = 1'048'576;

// What the slowed disk's log line says of the put.
struct Seen {
  std::uint64_t written_out = 0;
  std::uint64_t most_unflushed = 0;
  std::uint64_t last_flush = 0;
};

std::optional<Seen> seen_in(const std::string& log) {
  const auto at = log.rfind("slowed disk: ");
  if (at == std::string::npos) return std::nullopt;
  unsigned long long out = 0, most = 0, last = 0;
  if (std::sscanf(log.c_str() + at,
                  "slowed disk: %llu bytes written out, at most %llu unflushed, %llu at the last "
                  "flush",
                  &out, &most, &last) != 3) {
    return std::nullopt;
  }
  return Seen{out, most, last};
}

TEST(SlowHostDisk, ALargeObjectIsStoredInOneRunAtTheDisksPace) {
  constexpr std::uint64_t kRate = 2'000'000;  // bytes a second
  constexpr std::uint64_t kSize = 40 * kMiB;
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  std::ofstream(dir / "plan.json") << nlohmann::json{
      {"rules", {{{"route", "/backup/object/put/"}, {"disk_bytes_per_second", kRate}}}}};
  testing::HostProcess host(
      {dir / "state", dir / "storage", {"--fault-plan", (dir / "plan.json").string()}});
  const HostTransport client = testing::paired_transport(host);

  // As a backup run uploads a picture's blob: spooled, then sent.
  auto picture = testing::TestSource::generated(kSize);
  const auto began = std::chrono::steady_clock::now();
  const auto stored = client.put_stream(key_of("blobs/ab/picture"), picture, kSize);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(reason_of(stored), "success") << host.log();

  const auto seen = seen_in(host.log());
  ASSERT_TRUE(seen.has_value()) << host.log();
  EXPECT_EQ(seen->written_out, kSize) << "every byte went out once";
  // Met at every wait: the stretch waited for and the one just started.
  EXPECT_EQ(seen->most_unflushed, WriteOut::kUnflushedBound);
  // The answer waited for these alone: at this rate about 2 s, well within
  // the client's 15 s without a byte.
  EXPECT_LE(seen->last_flush, WriteOut::kUnflushedBound);
  EXPECT_GE(took, std::chrono::milliseconds(kSize * 1000 / kRate)) << "the disk set the pace";

  const auto head = client.head(key_of("blobs/ab/picture"));
  ASSERT_TRUE(head.has_value() && head->has_value()) << host.log();
  EXPECT_EQ((*head)->size, kSize);
  EXPECT_EQ((*head)->sha256, to_hex(sha256(testing::TestSource::generated_text(kSize))));
}

}  // namespace qm::host::host_slow_disk_hooks_test
