// The real `quillmark --headless` while another program holds its audit
// day file's lock and never lets it go (as one stopped inside a line's
// write does): audited commands still answer, after a single bounded wait
// and not one a line; their lines are never written without the lock but
// counted lost, and the program says so, and how many once the lock is
// let go, or as it ends when it never is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/lock_holder.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"

namespace qm::desktop::audit_lock_headless_test {

namespace fs = std::filesystem;
using testing::Headless;

// The one audit day file the program wrote under `data`; empty when there
// is none, or more than one.
fs::path the_day_file(const fs::path& data) {
  std::vector<fs::path> days;
  for (const auto& entry : fs::directory_iterator(data / "com.kestrelia.quillmark" / "logs")) {
    days.push_back(entry.path());
  }
  return days.size() == 1 ? days.front() : fs::path();
}

class AuditLockHeadlessTest : public testing::TripNotebookTest {};

TEST_F(AuditLockHeadlessTest, AHolderOfTheDayFilesLockCostsTheCommandsOneWaitNotOneALine) {
  Headless app(data_.path());
  const std::string root = open_trip(app);
  const fs::path day = the_day_file(data_.path());
  ASSERT_FALSE(day.empty());

  constexpr int kInserts = 200;
  const auto insert_pages = [&](const std::string& prefix) {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kInserts; ++i) {
      testing::append_node(app, "page", root, prefix + std::to_string(i));
    }
    return std::chrono::steady_clock::now() - began;
  };
  const auto lines = [&] { return std::ranges::count(testing::audit_trail(data_.path()), '\n'); };
  const auto before = lines();
  const auto free_time = insert_pages("Free ");
  const auto lines_of_a_run = lines() - before;
  ASSERT_GE(lines_of_a_run, kInserts) << "each insert is audited";

  const std::string trail = testing::audit_trail(data_.path());
  std::optional<testing::OtherProcessLockHolder> holder(std::in_place, day);
  ASSERT_TRUE(holder->wait_until_held());
  const auto held_time = insert_pages("Held ");
  EXPECT_TRUE(
      app.await_stderr("audit trail: another program keeps the day file's lock and has "
                       "not written for a while; lines are lost until it lets go\n"))
      << app.stderr_text();
  EXPECT_EQ(testing::audit_trail(data_.path()), trail) << "nothing written without the lock";
  // A wait a line would take hundreds of times the bound; one wait takes
  // it once. Generous for a busy machine: a bound, not a measure.
  EXPECT_LT(held_time, 2 * free_time + std::chrono::seconds(3))
      << "free " << std::chrono::duration_cast<std::chrono::milliseconds>(free_time).count()
      << " ms, held " << std::chrono::duration_cast<std::chrono::milliseconds>(held_time).count()
      << " ms";

  holder.reset();
  testing::append_node(app, "page", root, "After");
  EXPECT_TRUE(app.await_stderr("audit trail: " + std::to_string(lines_of_a_run) +
                               " lines were lost while another program kept the day file's "
                               "lock\n"))
      << app.stderr_text();
  const std::string after = testing::audit_trail(data_.path());
  EXPECT_TRUE(after.starts_with(trail));
  EXPECT_GT(after.size(), trail.size()) << "the lock is taken again";
  EXPECT_TRUE(after.ends_with('\n'));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name LIKE 'Free %' OR name LIKE 'Held %'"),
            std::to_string(2 * kInserts));
  EXPECT_EQ(app.finish(), 0);
}

// A program that ends while the holder still keeps the lock says, as it
// ends, how many lines the stall lost: those of its commands and of its own
// end, as many as the same commands and end write with the lock free.
TEST_F(AuditLockHeadlessTest, AProgramThatEndsInsideAStallSaysHowManyLinesItLost) {
  constexpr int kInserts = 20;
  const auto lines = [&] { return std::ranges::count(testing::audit_trail(data_.path()), '\n'); };
  const auto insert_pages = [&](Headless& app, const std::string& root, const std::string& prefix) {
    for (int i = 0; i < kInserts; ++i) {
      testing::append_node(app, "page", root, prefix + std::to_string(i));
    }
  };
  std::ptrdiff_t lines_to_the_end = 0;
  {
    Headless app(data_.path());
    const std::string root = open_trip(app);
    const auto before = lines();
    insert_pages(app, root, "Free ");
    ASSERT_EQ(app.finish(), 0);
    lines_to_the_end = lines() - before;
  }
  ASSERT_GE(lines_to_the_end, kInserts) << "each insert is audited";

  Headless app(data_.path());
  const std::string root = open_trip(app);
  const fs::path day = the_day_file(data_.path());
  ASSERT_FALSE(day.empty());
  const std::string trail = testing::audit_trail(data_.path());
  testing::OtherProcessLockHolder holder(day);
  ASSERT_TRUE(holder.wait_until_held());
  insert_pages(app, root, "Held ");
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(app.stderr_text().find("audit trail: another program keeps the day file's lock and "
                                   "has not written for a while; lines are lost until it lets "
                                   "go\n"),
            std::string::npos)
      << app.stderr_text();
  EXPECT_NE(app.stderr_text().find("audit trail: " + std::to_string(lines_to_the_end) +
                                   " lines were lost while another program kept the day file's "
                                   "lock\n"),
            std::string::npos)
      << app.stderr_text();
  EXPECT_EQ(testing::audit_trail(data_.path()), trail) << "nothing written without the lock";
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE name LIKE 'Held %'"), std::to_string(kInserts));
}

}  // namespace qm::desktop::audit_lock_headless_test
