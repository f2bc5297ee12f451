// The dataset copies of page copies as they stand until table copies are
// built: a source without a dataset copies as none, one with a dataset is
// refused and nothing is written.
#include <gtest/gtest.h>

#include <string>

#include "svc-localdb/dataset_store.h"
#include "testing/notebook/instances.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::query_text;

class DatasetCopyTest : public ::testing::Test {
 protected:
  std::string spreadsheet() {
    instances::NewInstance canvas = db_.picture(db_.page.id);
    canvas.kind = "spreadsheet";
    return db_.place(canvas).id;
  }
  testing::CanvasDb db_;
};

TEST_F(DatasetCopyTest, ASourceWithoutADatasetCopiesAsNone) {
  const std::string source = spreadsheet();
  const std::string target = spreadsheet();
  auto guard = testing::lock_for_test(db_.conn());
  for (auto copy : {&dataset_store::copy_dataset, &dataset_store::copy_dataset_blank_rows}) {
    auto copied = copy(guard.db(), source, target);
    ASSERT_TRUE(copied.has_value()) << copied.error().display();
    EXPECT_EQ(*copied, std::nullopt);
  }
}

TEST_F(DatasetCopyTest, ASourceWithADatasetIsRefusedAndNothingIsWritten) {
  const std::string source = spreadsheet();
  const std::string target = spreadsheet();
  exec_sql(db_.conn(), testing::satellite_rows_sql(source));
  auto guard = testing::lock_for_test(db_.conn());
  for (auto copy : {&dataset_store::copy_dataset, &dataset_store::copy_dataset_blank_rows}) {
    auto copied = copy(guard.db(), source, target);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().display(),
              "invalid dataset input: table copies are not available yet");
  }
  EXPECT_EQ(query_text(guard.db(),
                       "SELECT (SELECT count(*) FROM datasets) || ' ' || "
                       "(SELECT count(*) FROM dataset_rows)"),
            "1 1");
}

}  // namespace
}  // namespace qm
