// Reclaim over folder destinations, plain and sealed: the shared cases, and
// foreign files copied into the folder by hand, as a user leaves them there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/reclaim_suite.h"
#include "testing/notebook/sql.h"

namespace qm::testing {

using ReclaimFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                            ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, ReclaimOrphans, ReclaimFolderKinds);

namespace reclaim_test {

namespace fs = std::filesystem;

template <class Destination>
class ReclaimInAFolder : public ReclaimOrphans<Destination> {};
TYPED_TEST_SUITE(ReclaimInAFolder, ReclaimFolderKinds);

// The folder also holds the user's notes and a whole notebook bundle, with a
// blob store, a database and a manifest of its own: none of it is touched.
TYPED_TEST(ReclaimInAFolder, LeavesTheUsersFilesAndNotebooksAlone) {
  auto destination = this->fresh();
  const fs::path folder = destination->plain().root();
  this->generation(*destination, 1, 1);
  this->mark(*destination, reclaim_suite_detail::watermark(1, 1));

  NotebookDir notebook;
  fs::create_directories(notebook.blobs_root() / "ab");
  write_text(notebook.blobs_root() / "ab" / "abcdef0123", "a user's picture");
  write_text(notebook.dir() / "manifest.json", "{\"the user's\": true}");
  fs::copy(notebook.dir(), folder / "Work.quillmark", fs::copy_options::recursive);
  fs::create_directories(folder / "notes");
  write_text(folder / "notes" / "todo.txt", "milk");
  write_text(folder / "blobs.txt", "not the blob folder");
  const auto users_files = [&] {
    auto files = files_below(folder);
    std::erase_if(files, [](const auto& file) {
      return reclaim::in_backup_layout(file.first) || file.first.starts_with(".");
    });
    return files;
  };
  const auto before = users_files();
  ASSERT_TRUE(before.contains("Work.quillmark/blobs/ab/abcdef0123"));

  const ObjectKey blob = this->orphan(*destination, "blobs/cd/cdef01");
  const ObjectKey old_snapshot =
      this->snapshot_key(*destination, generation_id(3), std::string(64, 'e'));
  ASSERT_TRUE(put_object(this->writer(*destination), old_snapshot, "old"));

  auto tally = this->reclaim(*destination);
  ASSERT_TRUE(tally) << tally.error().debug();
  EXPECT_EQ(tally->objects_removed, 2u);
  EXPECT_FALSE(this->present(*destination, blob));
  EXPECT_FALSE(this->present(*destination, old_snapshot));
  EXPECT_EQ(users_files(), before);
}

}  // namespace reclaim_test
}  // namespace qm::testing
