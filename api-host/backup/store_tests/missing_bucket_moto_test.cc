// A saved object-store destination whose bucket was removed after it was
// saved and backed up to (moto_server over TLS): every command that opens it
// says the bucket is missing, never that an object of the destination is,
// and none of them changes the destination or the registry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api-host/backup/backup_dispatch_restore.h"
#include "api-host/backup/backup_dispatch_run.h"
#include "testing/backup/moto_destination.h"
#include "testing/backup/saved_kinds.h"
#include "testing/backup/sealed_command_suite.h"

namespace qm::testing {

struct MissingBucketKind {
  using Saved = MotoSaved;
};

class MissingBucket : public SealedCommands<MissingBucketKind> {};

TEST_F(MissingBucket, EveryCommandSaysTheBucketIsMissing) {
  back_up(generation_id(1));
  remove_bucket(kind_.bucket);
  handle_.active.lock()->emplace(notebook_.open_bundle());
  const auto registry = saved_.registry_state();
  TempDir parent;
  auto parts = this->parts();

  std::vector<std::pair<std::string, std::optional<BackupCommandError>>> answers;
  const auto take = [&](std::string name, const auto& reply) {
    answers.emplace_back(std::move(name), reply ? std::nullopt : std::optional(reply.error()));
  };
  const auto backed_up = backup_dispatch::back_up_now(request(), parts);
  take("back_up_now", backed_up);
  const auto listed = backup_dispatch::list_generations(request(), parts);
  take("list_backup_generations", listed);
  const auto verified = backup_dispatch::verify_backup(request(), parts);
  take("verify_backup", verified);
  const auto named = backup_dispatch::verify_backup_generation({ref(), generation_id(1)}, parts);
  take("verify_backup_generation", named);
  const auto restored = backup_dispatch::restore_backup_generation(
      RestoreRequest{ref(), generation_id(1), std::filesystem::canonical(parent.path()).string(),
                     "Copy"},
      parts);
  take("restore_backup", restored);
  for (const auto& [name, error] : answers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(step_word(error->step), "destination_unavailable") << error->message;
    EXPECT_NE(error->message.find("s3_no_such_bucket"), std::string::npos) << error->message;
  }

  EXPECT_EQ(saved_.registry_state(), registry);
  auto owner = moto_transport(kind_.bucket, ObjectStoreAddressing::Path);
  EXPECT_EQ(reason_of(owner.list("")), "s3_no_such_bucket") << "the bucket came back";
  EXPECT_TRUE(std::filesystem::is_empty(parent.path()));
}

}  // namespace qm::testing
