// Verification over folder destinations, plain and sealed; the same cases
// run against the object store (store_tests/verify_moto_test.cc).
#include <gtest/gtest.h>

#include "testing/backup/folder_destination.h"
#include "testing/backup/verify_suite.h"

namespace qm::testing {

using VerifyFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                     ScriptedDestination<SealedFolderDestination>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, VerifyGeneration, VerifyFolderKinds);

}  // namespace qm::testing

namespace qm::verify::verify_test {

TEST(VerifyText, RowCountsAreWrittenInTableOrder) {
  EXPECT_EQ(verify_detail::row_counts_text({}), "{}");
  EXPECT_EQ(verify_detail::row_counts_text({{"nodes", 7}, {"canvas_instances", -1}}),
            "{\"canvas_instances\": -1, \"nodes\": 7}");
}

TEST(VerifyText, AnInputOutputFailureIsASnapshotGate) {
  EXPECT_EQ(snapshot_io_failure(IoError::from_errno(EACCES)).display(),
            "backup could not be verified after writing (snapshot): Permission denied (os error 13)");
}

}  // namespace qm::verify::verify_test
