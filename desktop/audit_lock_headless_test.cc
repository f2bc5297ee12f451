// The real `quillmark --headless` while another program holds its audit
// day file's lock and never lets it go (as one stopped inside a line's
// write does): audited commands still answer, their lines are written
// whole without the lock, and the program says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "testing/lock_holder.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"

namespace qm::desktop::audit_lock_headless_test {

namespace fs = std::filesystem;
using testing::Headless;

class AuditLockHeadlessTest : public testing::TripNotebookTest {};

TEST_F(AuditLockHeadlessTest, CommandsAnswerWhileAnotherProgramHoldsTheDayFilesLock) {
  Headless app(data_.path());
  const std::string root = open_trip(app);
  const fs::path logs = data_.path() / "com.kestrelia.quillmark" / "logs";
  std::vector<fs::path> days;
  for (const auto& entry : fs::directory_iterator(logs)) days.push_back(entry.path());
  ASSERT_EQ(days.size(), 1u);
  testing::OtherProcessLockHolder holder(days.front());
  ASSERT_TRUE(holder.wait_until_held());

  const auto lines = [&] { return std::ranges::count(testing::audit_trail(data_.path()), '\n'); };
  const auto before = lines();
  for (const char* name : {"Day 1", "Day 2", "Day 3"})
    testing::append_node(app, "page", root, name);
  EXPECT_TRUE(
      app.await_stderr("audit trail: another program kept the day file's lock; a line "
                       "was written without it\n"))
      << app.stderr_text();
  EXPECT_GT(lines(), before) << "the commands' lines are there";
  EXPECT_TRUE(testing::audit_trail(data_.path()).ends_with('\n'));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name LIKE 'Day %'"), "3");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::audit_lock_headless_test
