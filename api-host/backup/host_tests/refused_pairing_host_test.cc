// A long pairing code saved on this computer whose first use the real
// quillmark-host cannot record (its state folder on a small file system of
// the test's own, filled to the last byte): the connection test and a
// command say so in their own words, and nothing of the pairing stays on
// this computer; once the host has room again its code pairs another
// computer, whose folder the first can no longer reach.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api-host/backup/backup_dispatch_list.h"
#include "api-host/backup/destination_dispatch.h"
#include "api-host/notebook_state.h"
#include "platform/app_data.h"
#include "testing/backup/host_process.h"
#include "testing/backup/registered_destination.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::destination_dispatch::refused_pairing_host_test {

// The code as a user pastes it, saved as a new entry by the command.
std::string save_code(BackupSession& session, const std::string& code) {
  auto saved = save_host({std::nullopt, "den", SecretBytes::from_text(code)}, session);
  if (!saved) throw std::runtime_error(saved.error().message);
  return saved->entry_id;
}

// Whether this computer keeps anything of the entry: its row, its secret.
void expect_nothing_kept(testing::RegisteredDestinations& saved, const std::string& id) {
  EXPECT_FALSE(saved.entry(id).has_value()) << "the registry entry stays";
  const auto secret = saved.session().credential_store().get_host_secret(id);
  ASSERT_TRUE(secret.has_value());
  EXPECT_FALSE(secret->has_value()) << "the shared secret stays";
}

TEST(RefusedPairing, ALongCodeTheHostCannotRecordLeavesNothingSaved) {
  auto small = testing::mount_small_filesystem(1'048'576);
  if (!small) GTEST_SKIP() << small.error();
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "storage");
  std::filesystem::create_directory_symlink(small->root(), dir / "state");
  testing::HostProcess host({dir / "state", dir / "storage", {}});
  ASSERT_TRUE(small->fill());

  testing::RegisteredDestinations first;
  const std::string tested = save_code(first.session(), host.code());
  auto answer = test_connection(first.session(), tested, {});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_FALSE(answer->reachable);
  ASSERT_TRUE(answer->problem.has_value());
  EXPECT_EQ(std::get<HostProblem>(*answer->problem).problem, HostProblemKind::pairing_not_recorded);
  EXPECT_EQ(answer->message,
            "That computer is out of space, so it could not record this pairing, and this "
            "computer has forgotten it. Pair again from its screen once it has space.");
  expect_nothing_kept(first, tested);

  // Saved again and used by a command: refused in that command's words.
  const std::string listed = save_code(first.session(), host.code());
  NotebookHandle notebook;
  const AppDataFolder app_data{first.app()};
  BackupCommandParts parts(first.session(), notebook, app_data, {});
  auto list = backup_dispatch::list_generations({RegisteredDestination{listed}}, parts);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().step, BackupErrorStep::destination_unavailable);
  EXPECT_EQ(list.error().message,
            "the backup host is out of space, so it could not record this pairing: pair again "
            "once it has space");
  expect_nothing_kept(first, listed);
  EXPECT_NE(host.log().find("a pairing could not be recorded"), std::string::npos) << host.log();

  // With room again the same code pairs another computer; the first keeps
  // nothing that reaches it.
  small->unfill();
  testing::RegisteredDestinations second;
  const std::string id = save_code(second.session(), host.code());
  auto reached = test_connection(second.session(), id, {});
  ASSERT_TRUE(reached.has_value()) << reached.error().message;
  EXPECT_TRUE(reached->reachable) << reached->message;
  auto kept = list_registered(first.session());
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_TRUE(kept->destinations.empty());
}

}  // namespace qm::destination_dispatch::refused_pairing_host_test
