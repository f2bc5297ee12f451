// The listing of list_generations over a real folder destination whose
// free-space query the test answers, with manifests written as runs leave
// them and a real notebook bundle as the open notebook.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api-host/backup/backup_dispatch_list_listing.h"
#include "backup/format/encryption_declaration.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/upload_notebook.h"
#include "testing/backup/written_generation.h"
#include "testing/test_support.h"

namespace qm::backup_dispatch::backup_dispatch_list_test {

using destination::BackupManifest;
using destination::GenerationId;
using testing::generation_id;

// A manifest of `notebook` made at `created_at` with `entries` ({path,
// size}) and a snapshot of `snapshot_size` bytes named by `snapshot_digit`.
BackupManifest manifest(std::string notebook, std::int64_t created_at,
                        std::vector<std::pair<std::string, std::uint64_t>> entries,
                        char snapshot_digit, std::uint64_t snapshot_size) {
  BackupManifest m;
  m.notebook_id = std::move(notebook);
  m.created_at = created_at;
  m.source = {1, "test"};
  m.snapshot = {"notebook.db", snapshot_size, std::string(64, snapshot_digit)};
  for (auto& [path, size] : entries) m.entries.push_back({path, size, std::string(64, '0')});
  return m;
}

// Each generation's {id, apparent, reclaimable}, in reply order.
std::vector<std::string> figures(const std::vector<GenerationDto>& generations) {
  std::vector<std::string> lines;
  for (const GenerationDto& g : generations) {
    lines.push_back(g.id + " " + g.notebook_id + " " + std::to_string(g.apparent_size) + " " +
                    std::to_string(g.reclaimable_size) + (g.is_legacy ? " legacy" : ""));
  }
  return lines;
}

class ListDestination : public ::testing::Test {
 protected:
  void put(const GenerationId& id, const BackupManifest& m) {
    auto put = testing::put_manifest(folder_, id, m);
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  // Writes `text` as the manifest object of `id`, as it is.
  void put_raw(const GenerationId& id, std::string_view text) {
    auto put = testing::put_object(folder_, destination::manifest_object_key(id), text);
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  GenerationListDto list(const std::optional<NotebookScope>& scope = std::nullopt) {
    auto listed = list_destination(folder_, scope);
    EXPECT_TRUE(listed.has_value()) << listed.error().debug();
    return listed.value_or(GenerationListDto{});
  }
  NotebookScope scope() const { return {notebook_.root(), notebook_.notebook_id(), {}}; }

  testing::TempDir dir_;
  std::uint64_t free_bytes_ = std::uint64_t{1} << 40;
  FolderTransport folder_{
      dir_.path(), "destination-id",
      [this](const std::filesystem::path&) -> IoResult<std::uint64_t> { return free_bytes_; }};
  testing::UploadNotebook notebook_;
};

// Shared entries and snapshots count in every generation's apparent size and
// in no reclaimable size; a manifest that does not parse is listed apart
// and changes neither figure.
TEST_F(ListDestination, SharedObjectsAreApparentEverywhereAndReclaimableNowhere) {
  const std::string shared = "blobs/sha256/aa/bb/shared.bin";
  put(generation_id(1), manifest("nb-a", 100, {{shared, 1000}, {"format.json", 10}}, 'a', 100));
  put(generation_id(2), manifest("nb-a", 200, {{shared, 1000}, {"format.json", 20}}, 'a', 100));
  const std::vector<std::string> expected = {generation_id(2) + " nb-a 1120.000000 20.000000",
                                             generation_id(1) + " nb-a 1110.000000 10.000000"};
  const GenerationListDto before = list();
  EXPECT_EQ(figures(before.other_notebooks.generations), expected);

  put_raw(generation_id(3), "{\"notebook_id\": ");
  const GenerationListDto after = list();
  EXPECT_EQ(figures(after.other_notebooks.generations), expected);
  EXPECT_EQ(after.other_notebooks.disk_size, 1130.0);
  EXPECT_EQ(after.other_notebooks.generation_count, 2u);
  ASSERT_EQ(after.unreadable.size(), 1u);
  EXPECT_EQ(after.unreadable[0].id, generation_id(3));
  EXPECT_NE(after.unreadable[0].reason, "");
  EXPECT_TRUE(after.generations.empty());
  EXPECT_FALSE(after.scoped_to_open_notebook);
  EXPECT_FALSE(after.space.has_value());
  EXPECT_FALSE(after.encrypted);
}

// The open notebook's generations are split from the others; each list is
// newest first and, within one second, the greater id first; the legacy
// generation is listed by its word.
TEST_F(ListDestination, TheOpenNotebooksGenerationsAreSplitOffAndEachListIsNewestFirst) {
  const std::string mine = notebook_.notebook_id();
  put(generation_id(1), manifest(mine, 50, {}, 'a', 1));
  put(generation_id(2), manifest(mine, 50, {}, 'b', 2));
  put(generation_id(3), manifest(mine, 40, {}, 'c', 4));
  put(generation_id(4), manifest("other", 10, {}, 'd', 8));
  put(std::nullopt, manifest("other", 90, {}, 'e', 16));
  const GenerationListDto listed = list(scope());
  EXPECT_EQ(figures(listed.generations),
            (std::vector<std::string>{generation_id(2) + " " + mine + " 2.000000 2.000000",
                                      generation_id(1) + " " + mine + " 1.000000 1.000000",
                                      generation_id(3) + " " + mine + " 4.000000 4.000000"}));
  EXPECT_EQ(figures(listed.other_notebooks.generations),
            (std::vector<std::string>{"legacy other 16.000000 16.000000 legacy",
                                      generation_id(4) + " other 8.000000 8.000000"}));
  EXPECT_EQ(listed.other_notebooks.disk_size, 24.0);
  EXPECT_TRUE(listed.scoped_to_open_notebook);
  EXPECT_TRUE(listed.space.has_value());
}

// With nothing at the destination every bundle file is to upload: the
// next run needs them, the database files and a tenth of the uploads. Free
// space equal to that is enough, one byte less is not.
TEST_F(ListDestination, TheVerdictComparesTheFreeSpaceWithTheNextRunsNeed) {
  notebook_.put_blob(std::string(5000, 'x'));
  notebook_.put(testing::kSettingsKey, "{}");
  std::uint64_t uploads = 0;
  for (const char* folder : {"blobs", "attachments", ".settings"}) {
    if (!std::filesystem::exists(notebook_.root() / folder)) continue;
    for (const auto& file :
         std::filesystem::recursive_directory_iterator(notebook_.root() / folder)) {
      if (file.is_regular_file()) uploads += file.file_size();
    }
  }
  std::uint64_t database = std::filesystem::file_size(notebook_.root() / "notebook.db");
  if (std::filesystem::exists(notebook_.root() / "notebook.db-wal")) {
    database += std::filesystem::file_size(notebook_.root() / "notebook.db-wal");
  }
  const std::uint64_t required = uploads + database + uploads / 10;

  struct Case {
    std::uint64_t free_bytes;
    SpaceVerdict verdict;
  };
  for (const Case& c :
       {Case{required, SpaceVerdict::sufficient}, Case{required - 1, SpaceVerdict::insufficient},
        Case{required + 1, SpaceVerdict::sufficient}}) {
    SCOPED_TRACE(c.free_bytes);
    free_bytes_ = c.free_bytes;
    const GenerationListDto listed = list(scope());
    ASSERT_TRUE(listed.space.has_value());
    EXPECT_EQ(listed.space->available, static_cast<double>(c.free_bytes));
    EXPECT_EQ(listed.space->required_for_next_run, static_cast<double>(required));
    EXPECT_EQ(listed.space->sufficient, c.verdict);
  }
}

// The reserve counts only when it is whole.
TEST_F(ListDestination, TheReserveCountsOnlyAtItsExactSize) {
  const std::filesystem::path reserve = dir_.path() / FolderTransport::kReserveKey;
  struct Case {
    std::optional<std::uint64_t> size;
    double reserved;
  };
  for (const Case& c : {Case{std::nullopt, 0.0}, Case{67'108'864, 67'108'864.0},
                        Case{67'108'863, 0.0}, Case{67'108'865, 0.0}}) {
    SCOPED_TRACE(c.size.value_or(0));
    std::filesystem::remove(reserve);
    if (c.size) {
      testing::write_text(reserve, "");
      std::filesystem::resize_file(reserve, *c.size);
    }
    const GenerationListDto listed = list(scope());
    ASSERT_TRUE(listed.space.has_value());
    EXPECT_EQ(listed.space->reserved, c.reserved);
  }
}

// Listed through its plain transport, an encrypted destination shows its
// sealed generations as unreadable and itself as encrypted.
TEST_F(ListDestination, AnEncryptedDestinationWithoutItsKeyListsItsGenerationsAsUnreadable) {
  auto declared = testing::put_object(folder_, encryption_declaration::object_key(),
                                      testing::test_declaration());
  ASSERT_TRUE(declared.has_value()) << declared.error().debug();
  EnvelopeTransport<FolderTransport&> sealed{folder_, testing::test_backup_key(), 65'536};
  auto put = testing::put_manifest(sealed, generation_id(1), manifest("nb", 1, {}, 'a', 1));
  ASSERT_TRUE(put.has_value()) << put.error().debug();

  const GenerationListDto listed = list(scope());
  EXPECT_TRUE(listed.encrypted);
  EXPECT_TRUE(listed.generations.empty());
  EXPECT_TRUE(listed.other_notebooks.generations.empty());
  ASSERT_EQ(listed.unreadable.size(), 1u);
  EXPECT_EQ(listed.unreadable[0].id, generation_id(1));
  EXPECT_TRUE(listed.space.has_value());
}

}  // namespace qm::backup_dispatch::backup_dispatch_list_test
