#include "toolkit/audit_sink.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "testing/test_support.h"
#include "toolkit/audit_emit.h"

namespace qm::audit_sink {
namespace {

namespace fs = std::filesystem;
using testing::utc;

// Runs each test with no process-wide logger and restores the previous one,
// since install() refuses to replace an installed logger.
class AuditSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::replace_for_testing(nullptr); }
  void TearDown() override { log::replace_for_testing(previous_); }

  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
  std::shared_ptr<log::Logger> previous_;
};

TEST_F(AuditSinkTest, WritesTheExactLineToTodaysFile) {
  testing::ManualClock clock(utc(2025, 3, 15, 8, 30, 0, std::chrono::microseconds(250000)));
  const auto logs = install(dir_.path(), clock);
  ASSERT_TRUE(logs.has_value());
  EXPECT_EQ(*logs, dir_ / "logs");
  audit_emit::emit_success("quillmark.hierarchy_mutation", "node_deleted",
                           {{"name", "Trip notes"}, {"count", 3}});
  EXPECT_EQ(testing::read_text(*logs / "audit-2025-03-15.log"),
            "2025-03-15T08:30:00.250000Z  INFO quillmark.hierarchy_mutation: op=\"node_deleted\" "
            "fields=name=\"Trip notes\" count=3\n");
}

TEST_F(AuditSinkTest, SwitchesDayAtTheFirstWriteAfterMidnight) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  testing::ManualClock clock(utc(2024, 3, 11, 23, 59, 59, std::chrono::microseconds(999999)));
  RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
  writer.write_rolling("before\n");
  clock.advance(std::chrono::microseconds(1));  // 2024-03-12T00:00:00Z
  EXPECT_EQ(writer.write_rolling("after\n"), 6u);
  EXPECT_EQ(testing::read_text(logs / "audit-2024-03-11.log"), "before\n");
  EXPECT_EQ(testing::read_text(logs / "audit-2024-03-12.log"), "after\n");

  // A clock set back across midnight appends to the earlier day's file.
  clock.set_utc(utc(2024, 3, 11, 12));
  writer.write_rolling("again\n");
  EXPECT_EQ(testing::read_text(logs / "audit-2024-03-11.log"), "before\nagain\n");
}

TEST_F(AuditSinkTest, DropsTheLinesOfADayWhoseFileCannotBeOpened) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  testing::ManualClock clock(utc(2024, 3, 11, 12));
  RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
  fs::remove_all(logs);
  clock.advance(std::chrono::hours(24));
  EXPECT_EQ(writer.write_rolling("lost\n"), 5u);
  fs::create_directories(logs);  // coming back during the day does not help
  writer.write_rolling("lost too\n");
  EXPECT_FALSE(fs::exists(logs / "audit-2024-03-12.log"));
  clock.advance(std::chrono::hours(24));
  writer.write_rolling("kept\n");
  EXPECT_EQ(testing::read_text(logs / "audit-2024-03-13.log"), "kept\n");
}

TEST_F(AuditSinkTest, PrunesOnlyDayFilesDatedBeforeTheCutoff) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  for (const char* name : {"audit-2024-02-10.log", "audit-2024-02-09.log", "audit-0000-00-00.log",
                           "audit-XXXXXXXXXX.log", "audit-2020-1-1.log", "AUDIT-2020-01-01.log",
                           "audit-2020-01-01.log.bak", "audit-2099-01-01.log"}) {
    testing::write_text(logs / name, "x\n");
  }
  fs::create_directories(logs / "audit-2001-01-01.log");  // a folder: its deletion fails
  testing::ManualClock clock(utc(2024, 3, 11, 10));     // cutoff 2024-02-10
  ASSERT_TRUE(install(dir_.path(), clock).has_value());
  EXPECT_EQ(names_in(logs),
            (std::vector<std::string>{"AUDIT-2020-01-01.log", "audit-2001-01-01.log",
                                      "audit-2020-01-01.log.bak", "audit-2020-1-1.log",
                                      "audit-2024-02-10.log", "audit-2024-03-11.log",
                                      "audit-2099-01-01.log", "audit-XXXXXXXXXX.log"}));
}

TEST_F(AuditSinkTest, FallsBackToStandardErrorWhenNoFileCanBeUsed) {
  testing::write_text(dir_ / "blocker", "a file where the base folder should be");
  ::setenv("NO_COLOR", "1", 1);
  ::testing::internal::CaptureStderr();
  testing::ManualClock clock(utc(2024, 5, 6, 7, 8, 9));
  EXPECT_FALSE(install(dir_ / "blocker", clock).has_value());
  audit_emit::emit_failure("quillmark.bundle_lifecycle_failed", "open_failed", {{"why", "x"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("NO_COLOR");
  EXPECT_EQ(err,
            "2024-05-06T07:08:09.000000Z  WARN quillmark.bundle_lifecycle_failed: "
            "op=\"open_failed\" fields=why=x\n");
}

TEST_F(AuditSinkTest, StandardErrorIsColouredUnlessNoColor) {
  ::unsetenv("NO_COLOR");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(install(std::nullopt).has_value());
  audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("\x1b["), std::string::npos);
}

TEST_F(AuditSinkTest, ASecondInstallIsRefused) {
  testing::ManualClock clock(utc(2024, 1, 1));
  ASSERT_TRUE(install(dir_.path(), clock).has_value());
  testing::TempDir other;
  EXPECT_FALSE(install(other.path(), clock).has_value());
  audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
  EXPECT_NE(testing::read_text(dir_ / "logs" / "audit-2024-01-01.log"), "");
}

TEST(DateText, IsTheUtcDate) {
  EXPECT_EQ(date_text(utc(2024, 2, 29, 23, 59, 59)), "2024-02-29");
  EXPECT_EQ(date_text(utc(1999, 12, 31) + std::chrono::hours(24)), "2000-01-01");
}

}  // namespace
}  // namespace qm::audit_sink
