// A folder object replaced over and over by a process killed at random
// moments: whatever the moment, the object holds one whole body, the old or
// the new, never a mixture or a truncation.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "backup/transport/folder_transport.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"
#include "testing/test_support.h"

namespace qm::backup::folder_kill_test {

namespace fs = std::filesystem;

// Two bodies of several write buffers that differ in every byte.
std::string body(char fill) { return std::string(300'000, fill); }

// In a forked child: replaces the object with the two bodies in turn until
// killed; it never returns into the test.
[[noreturn]] void replace_forever(const fs::path& root) {
  FolderTransport folder(root, "destination-id");
  const auto key = qm::testing::key_of("generations/object");
  const std::string bodies[] = {body('a'), body('b')};
  for (unsigned i = 0;; ++i) {
    if (!folder.put(key, qm::testing::byte_span(bodies[i % 2]))) ::_exit(3);
  }
}

TEST(FolderKill, AKilledWriterLeavesTheOldOrTheNewBytes) {
  qm::testing::TempDir tmp;
  FolderTransport folder(tmp.path(), "destination-id");
  const auto key = qm::testing::key_of("generations/object");
  ASSERT_TRUE(folder.put(key, qm::testing::byte_span(body('a'))).has_value());

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30'000);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) replace_forever(tmp.path());
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;

    auto got = folder.get(key);
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    const std::string text(got->begin(), got->end());
    EXPECT_TRUE(text == body('a') || text == body('b')) << text.size() << " bytes";
  }
  // Only temporary files of killed writes may lie beside the object.
  for (const auto& entry : fs::directory_iterator(tmp / "generations")) {
    const auto name = entry.path().filename().string();
    EXPECT_TRUE(name == "object" || name.starts_with(filesystem::kObjectTempPrefix)) << name;
  }
}

}  // namespace qm::backup::folder_kill_test
