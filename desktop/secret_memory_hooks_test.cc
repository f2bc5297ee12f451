// The passphrases a call carries do not outlive the call in the program's
// memory: the real `quillmark --headless` unlocks, fails to unlock and
// rotates an encrypted folder, forgets every key, and its memory (read
// through /proc/<pid>/mem, which needs root once the program made itself
// not dumpable) and its threads' registers (in a core gcore takes of it)
// are searched for each passphrase while it still runs. No
// Secret Service answers here, so no copy is legitimately kept. The report
// hook says whether the program may be dumped.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backup/destination/folder_replica.h"
#include "backup/engine/encryption.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/sealed_destination.h"
#include "testing/process/core_scan.h"
#include "testing/process/headless.h"
#include "testing/process/memory_scan.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::secret_memory_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// Texts nothing else in the program or its libraries holds by chance.
constexpr std::string_view kRight = "quartz-heron-lantern-4417-memory";
constexpr std::string_view kWrong = "quartz-heron-lantern-9921-wrong";
constexpr std::string_view kNew = "quartz-heron-lantern-6034-rotated";

TEST(SecretMemory, NoPassphraseOfACallStaysInTheProgramsMemoryAndItCannotBeDumped) {
  testing::TempDir data;
  testing::TempDir place;
  const fs::path folder = place.path() / "sealed";
  {
    auto replica = destination::open_folder_replica(folder.string());
    ASSERT_TRUE(replica.has_value());
    auto sealed =
        encryption::establish_encryption(std::move(*replica), SecretBytes::from_text(kRight),
                                         testing::test_backup_key(), testing::kQuickCosts);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().debug();
  }
  const Json dest = {{"kind", "path"}, {"path", folder.string()}};
  Headless app(data.path(), Headless::Hooks{"report=process"});
  const Json unlocked = app.ok("unlock_backup_destination",
                               testing::req({{"destination", dest}, {"passphrase", kRight}}));
  EXPECT_EQ(unlocked["source"], "passphrase") << unlocked.dump();
  // A refused passphrase passes through the program's memory too.
  app.err("unlock_backup_destination",
          testing::req({{"destination", dest}, {"passphrase", kWrong}}));
  const Json rotated = app.ok(
      "rotate_backup_passphrase",
      testing::req(
          {{"destination", dest}, {"current_passphrase", kRight}, {"new_passphrase", kNew}}));
  EXPECT_EQ(rotated["source"], "passphrase") << rotated.dump();
  app.ok("forget_all_backup_keys");

  ASSERT_TRUE(testing::memory_readable(app.pid()))
      << "the test cannot read the program's memory (it needs root)";
  const std::vector<std::string> secrets{std::string(kRight), std::string(kWrong),
                                         std::string(kNew)};
  EXPECT_EQ(testing::memory_holding(app.pid(), secrets), std::vector<std::string>{});
  // Nor in a core of it: its threads' registers, which /proc does not show
  // (a sanitizer build's whole core would run to terabytes; its memory is
  // what the scan above read).
  const auto core = testing::core_holding(app.pid(), secrets, testing::CoreParts::registers);
  ASSERT_TRUE(core.has_value()) << core.error();
  EXPECT_EQ(*core, std::vector<std::string>{});
  // The scan does find what the program holds: a text of its own.
  EXPECT_EQ(testing::memory_holding(app.pid(), {"quillmark.bundle_lifecycle"}).size(), 1u);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(app.stderr_text().find("[quillmark] test hook: process dumpable=false\n"),
            std::string::npos)
      << app.stderr_text();
}

}  // namespace qm::desktop::secret_memory_hooks_test
