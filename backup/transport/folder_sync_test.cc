// A folder whose file system cannot flush folders (fsync answers EINVAL, as
// several removable-disk and network file systems do) still takes objects;
// any other failure of the folder flush still fails the put.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "backup/transport/folder_transport.h"
#include "platform/fs.h"
#include "testing/backup/object_text.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::backup::folder_sync_test {

namespace fs = std::filesystem;
using qm::testing::byte_span;
using qm::testing::key_of;

// Arms the injected folder-fsync failure for the scope.
class FailingFolderSyncs {
 public:
  explicit FailingFolderSyncs(int error) { fail_folder_syncs_with(error); }
  ~FailingFolderSyncs() { fail_folder_syncs_with(0); }
  FailingFolderSyncs(const FailingFolderSyncs&) = delete;
  FailingFolderSyncs& operator=(const FailingFolderSyncs&) = delete;
};

TEST(FolderSync, EinvalFromAFolderFlushIsNotSupportedHereAndThePutLands) {
  struct Case {
    int error;
    bool lands;
  };
  for (const Case c : {Case{EINVAL, true}, Case{EIO, false}, Case{ENOSPC, false}}) {
    SCOPED_TRACE(c.error);
    qm::testing::TempDir tmp;
    const fs::path root = tmp / "destination";
    fs::create_directory(root);
    FolderTransport folder(root, "destination-id");
    SvcResult<void> put;
    {
      FailingFolderSyncs failing(c.error);
      put = folder.put(key_of("generations/g1/manifest.json"), byte_span("{}"));
    }
    EXPECT_EQ(put.has_value(), c.lands) << (put ? "" : put.error().debug());
    // The object landed either way: the flush comes after the rename.
    auto back = folder.get(key_of("generations/g1/manifest.json"));
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(std::string(back->begin(), back->end()), "{}");
  }
}

TEST(FolderSync, FsyncDirReadsEinvalAsSuccess) {
  qm::testing::TempDir tmp;
  FailingFolderSyncs failing(EINVAL);
  EXPECT_TRUE(fsync_dir(tmp.path()).has_value());
  fail_folder_syncs_with(EIO);
  auto failed = fsync_dir(tmp.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, EIO);
}

}  // namespace qm::backup::folder_sync_test
