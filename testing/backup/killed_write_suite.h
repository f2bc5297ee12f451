// What a killed object write leaves at a destination whose objects are
// files (a folder, a paired host's storage), plain and sealed: its
// temporary file, empty, beside the object it was writing, in any folder of
// the layout. Neither a listing, a backup, a verify nor a read of a
// generation takes it for an object, and the next backup's lease removes it
// once its writer has ended; a live writer's file and another computer's
// stay. Instantiate the suite with a ScriptedDestination over a test
// destination whose `stored_folder()` names the folder its objects lie in:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, KilledWriteLeftovers,
//                                  ScriptedDestination<FolderDestination>);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "backup/engine/backup_run.h"
#include "backup/engine/generations.h"
#include "backup/engine/verify.h"
#include "backup/transport/folder_files.h"
#include "platform/owned_temp.h"
#include "testing/backup/engine_case.h"
#include "testing/owned_temp_names.h"

namespace qm::testing {

template <class Destination>
class KilledWriteLeftovers : public BackupRunCase<Destination> {
 public:
  // The folder that holds the destination's objects as files.
  static std::filesystem::path folder_of(Destination& destination) {
    if constexpr (Destination::kSealed) {
      return destination.destination().plain().stored_folder();
    } else {
      return destination.destination().stored_folder();
    }
  }

  // The folders holding an object, by path below `root` ("" the top).
  static std::set<std::string> object_folders(const std::filesystem::path& root) {
    std::set<std::string> folders{""};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      folders.insert(std::filesystem::relative(entry.path().parent_path(), root).string());
    }
    folders.erase(".");
    return folders;
  }

  // The temporary files of object writes below `root`, by path below it.
  static std::set<std::string> temporary_files(const std::filesystem::path& root) {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(filesystem::kObjectTempPrefix)) {
        found.insert(std::filesystem::relative(entry.path(), root).string());
      }
    }
    return found;
  }
};

TYPED_TEST_SUITE_P(KilledWriteLeftovers);

TYPED_TEST_P(KilledWriteLeftovers, AreNoObjectsAndTheNextLeaseRemovesThoseOfEndedWriters) {
  namespace fs = std::filesystem;
  auto destination = this->fresh();
  auto& transport = destination->transport();
  auto first = this->run(*destination);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  const std::string generation = *first->generation_id;
  const auto source = this->notebook().source_files();

  // An empty temporary file of an ended writer of this computer beside
  // every object, as a kill just after its creation leaves it; in the
  // generation's own folder also a live writer's and another computer's.
  const fs::path root = this->folder_of(*destination);
  const std::string prefix(filesystem::kObjectTempPrefix);
  const std::string stale = stale_temp_name(prefix);
  const std::string beside_manifest = "generations/" + generation + "/";
  const std::string live = beside_manifest + owned_temp::name(prefix);
  const std::string foreign = beside_manifest + foreign_temp_name(prefix);
  const std::set<std::string> folders = this->object_folders(root);
  ASSERT_TRUE(folders.contains("generations/" + generation)) << ::testing::PrintToString(folders);
  for (const std::string& folder : folders) {
    write_text(root / folder / stale, "");
  }
  write_text(root / live, "");
  write_text(root / foreign, "");

  auto listed = generations::list_with_unreadable(transport);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  ASSERT_EQ(listed->readable.size(), 1u);
  EXPECT_TRUE(listed->unreadable.empty());
  auto stored = this->stored(*destination).list("");
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  for (const ObjectMeta& meta : *stored) {
    EXPECT_EQ(meta.key.find(prefix), std::string::npos) << meta.key;
  }
  auto verified =
      verify::verify_generation(transport, generation, destination_kind::naming_of(transport));
  ASSERT_TRUE(verified.has_value()) << verified.error().debug();
  EXPECT_EQ(this->transfer(*destination, generation).files, source);

  // The next backup's lease removes the ended writer's files; they were no
  // orphans of its reclaim either.
  auto second = this->run(*destination);
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(second->reclaimed, 0u);
  EXPECT_FALSE(second->reclaim_refused_stale_listing);
  EXPECT_EQ(this->temporary_files(root), (std::set<std::string>{live, foreign}));
  auto relisted = generations::list_with_unreadable(transport);
  ASSERT_TRUE(relisted.has_value()) << relisted.error().debug();
  EXPECT_EQ(relisted->readable.size(), 2u);
  EXPECT_TRUE(relisted->unreadable.empty());
}

REGISTER_TYPED_TEST_SUITE_P(KilledWriteLeftovers,
                            AreNoObjectsAndTheNextLeaseRemovesThoseOfEndedWriters);

}  // namespace qm::testing
