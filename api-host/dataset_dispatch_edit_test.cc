// The two decisions of the table edits that need no notebook: the key of a
// new column, and the edit error table. The edits themselves are tested
// end to end in desktop/dataset_edit_headless_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api-host/dataset_dispatch.h"

namespace qm::dataset_dispatch_edit_test {
namespace {

// Each record gets a key and nothing else, in the order given, so the answers asserted below can
// rest on the keys alone.
std::vector<DatasetColumnRecord> columns(const std::vector<std::string>& keys) {
  std::vector<DatasetColumnRecord> out;
  for (const std::string& key : keys) {
    DatasetColumnRecord column;
    column.col_key = key;
    out.push_back(column);
  }
  return out;
}

// A key counts only if it is a lowercase `c` followed by digits alone, with a value that fits a
// signed 64-bit integer. Gaps are not filled: c0, c1 and c5 give c6 in whatever order they come.
// Leading zeros are read as a number, so c007 makes the next key c8. c9223372036854775808 is too
// large to count, which leaves c2 and gives c3, while c9223372036854775807 counts but has no
// successor, hence no key.
TEST(NextColumnKeyTest, OneMoreThanTheLargestCountedNumber) {
  const struct {
    std::vector<std::string> keys;
    std::optional<std::string> next;
  } cases[] = {
      {{}, "c0"},
      {{"c0", "c1", "c5"}, "c6"},
      {{"c5", "c1", "c0"}, "c6"},
      {{"c0", "c007"}, "c8"},
      {{"name", "c", "c1a"}, "c0"},
      {{"C3", "c-1", "c+1", "c 1", "3", "cc1"}, "c0"},
      {{"c00"}, "c1"},
      {{"c9223372036854775806"}, "c9223372036854775807"},
      {{"c9223372036854775807", "c0"}, std::nullopt},
      {{"c9223372036854775808", "c2"}, "c3"},
      {{"c000000000000000000000000000001"}, "c2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dataset_dispatch::next_column_key(columns(c.keys)), c.next)
        << ::testing::PrintToString(c.keys);
  }
}

TEST(EditFailureTest, EveryStoreErrorHasItsReasonAndFixedMessage) {
  using namespace localdb_error;
  // The detail an error carries, such as the key 'c1' or the disk error's text, does not show in
  // the expected message. Two kinds of error may share one answer, as NotTabular and NotEditable
  // do.
  const struct {
    LocaldbError error;
    std::string reason, message;
  } cases[] = {
      {Sqlite{"disk I/O error"}, "internal", "internal: dataset edit failed"},
      {InvalidInput{"duplicate col_key 'c1'"}, "invalid_input", "invalid edit input"},
      {InstanceNotFound{"i"}, "not_found", "edit target not found"},
      {NotTabular{"i", "picture"}, "not_editable", "instance is not editable"},
      {NotEditable{"i", "database"}, "not_editable", "instance is not editable"},
      {NotFound{Missing::Column, "c9"}, "not_found", "edit target not found"},
      {DatasetExists{"i"}, "dataset_exists", "a dataset already exists for this instance"},
  };
  for (const auto& c : cases) {
    const command_failure::CommandFailure failure = dataset_dispatch::edit_failure(c.error);
    EXPECT_EQ(failure.reason, c.reason) << c.error.display();
    EXPECT_EQ(failure.message, c.message) << c.error.display();
  }
}

}  // namespace
}  // namespace qm::dataset_dispatch_edit_test
