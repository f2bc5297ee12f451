#include "toolkit/audit_sink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "testing/small_filesystem.h"
#include "testing/test_support.h"
#include "toolkit/audit_emit.h"

namespace qm::audit_sink {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::ScopedEnv;
using testing::utc;

// Answers the given instants one read after the other, then stays on the last.
class ScriptedClock final : public Clock {
 public:
  explicit ScriptedClock(std::vector<std::chrono::system_clock::time_point> script)
      : script_(std::move(script)) {}
  std::chrono::system_clock::time_point now_utc() const override {
    std::lock_guard lock(mu_);
    const auto t = script_[next_];
    if (next_ + 1 < script_.size()) ++next_;
    return t;
  }
  std::chrono::steady_clock::time_point now_monotonic() const override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::system_clock::time_point> script_;
  mutable std::size_t next_ = 0;
};

namespace two_programs_test {

// Line `i` of writer `id`: its number, then a run of its own letter long
// enough that lines of both writers keep meeting a page's end.
std::string line(char id, int i) {
  return "writer=" + std::string(1, id) + " i=" + std::to_string(i) + " " +
         std::string(60 + i % 97, id) + "\n";
}

// The writer of a whole line (without its line feed), none for anything
// else.
std::optional<char> writer_of(std::string_view got) {
  static const std::regex whole("writer=([ab]) i=(\\d+) ([ab]+)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(got.begin(), got.end(), m, whole)) return std::nullopt;
  const char id = m.str(1)[0];
  const std::string pad = m.str(3);
  const int i = std::stoi(m.str(2));
  if (pad != std::string(60 + i % 97, id)) return std::nullopt;
  return id;
}

// Whether any of the children is still running.
bool running(const std::vector<pid_t>& children) {
  return std::ranges::any_of(children, [](pid_t child) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  });
}

// Children that are killed and reaped when the value goes, unless reaped
// before (their ids then set to 0).
struct Children {
  std::vector<pid_t> ids;
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  ~Children() {
    for (const pid_t child : ids) {
      if (child <= 0) continue;
      ::kill(child, SIGKILL);
      (void)::waitpid(child, nullptr, 0);
    }
  }
};

}  // namespace two_programs_test

// Runs each test with no process-wide logger and restores the previous one,
// since install() refuses to replace an installed logger.
class AuditSinkTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = log::replace_for_testing(nullptr); }
  void TearDown() override { log::replace_for_testing(previous_); }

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

TEST_F(AuditSinkTest, TheDayOfALineIsDecidedWhenItIsWritten) {
  // Reads: today at install (pruning and today's file), then the line's
  // timestamp, then the writer's day check just after midnight.
  ScriptedClock clock({utc(2024, 3, 11, 12),
                       utc(2024, 3, 11, 23, 59, 59, std::chrono::microseconds(999999)),
                       utc(2024, 3, 12)});
  const auto logs = install(dir_.path(), clock);
  ASSERT_TRUE(logs.has_value());
  audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
  EXPECT_EQ(testing::read_text(*logs / "audit-2024-03-11.log"), "");
  EXPECT_EQ(testing::read_text(*logs / "audit-2024-03-12.log"),
            "2024-03-11T23:59:59.999999Z  INFO quillmark.tag_mutation: op=\"tag_created\" "
            "fields=\n");
}

TEST_F(AuditSinkTest, LinesFromManyThreadsLandWhole) {
  testing::ManualClock clock(utc(2024, 6, 1, 9));
  const auto logs = install(dir_.path(), clock);
  ASSERT_TRUE(logs.has_value());
  constexpr int kThreads = 8, kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          audit_emit::emit_success("quillmark.blob_mutation", "blob_put",
                                   {{"thread", t}, {"i", i}, {"pad", std::string(300, 'x')}});
        }
      });
    }
  }
  const std::string text = testing::read_text(*logs / "audit-2024-06-01.log");
  const std::regex line(
      "2024-06-01T09:00:00\\.000000Z  INFO quillmark\\.blob_mutation: op=\"blob_put\" "
      "fields=thread=\\d+ i=\\d+ pad=x{300}");
  std::size_t count = 0, start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(std::regex_match(text.substr(start, end - start), line)) << count;
    ++count;
  }
  EXPECT_EQ(start, text.size());
  EXPECT_EQ(count, std::size_t{kThreads * kLines});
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
                           "audit-2020-01-01.log.bak", "audit-2099-01-01.log",
                           // not valid UTF-8, though its bytes sort before the cutoff
                           "audit-2020-01-0\xff.log"}) {
    testing::write_text(logs / name, "x\n");
  }
  fs::create_directories(logs / "audit-2001-01-01.log");  // a folder: its deletion fails
  testing::ManualClock clock(utc(2024, 3, 11, 10));       // cutoff 2024-02-10
  ASSERT_TRUE(install(dir_.path(), clock).has_value());
  EXPECT_EQ(names_in(logs),
            (std::vector<std::string>{
                "AUDIT-2020-01-01.log", "audit-2001-01-01.log", "audit-2020-01-01.log.bak",
                "audit-2020-01-0\xff.log", "audit-2020-1-1.log", "audit-2024-02-10.log",
                "audit-2024-03-11.log", "audit-2099-01-01.log", "audit-XXXXXXXXXX.log"}));
}

// A real logs folder read through readdir(3), with entries that cannot be
// read: the first of the listing, or every one. One odd entry is skipped and
// every other old day file still goes; a listing that never yields an entry
// ends the pruning instead of spinning.
TEST_F(AuditSinkTest, PruningSkipsAnEntryItCannotReadAndGoesOn) {
  struct Case {
    const char* what;
    int unreadable;  // how many entries fail before readdir(3) answers again
    bool stuck;      // the listing fails on and on without moving
  };
  const Case cases[] = {
      {"the first entry cannot be read", 1, false},
      {"a run of unreadable entries short of the limit", kMaxUnreadableEntriesInARow - 1, false},
      {"the listing fails on and on", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path logs = dir / "logs";
    fs::create_directories(logs);
    std::vector<std::string> old;
    for (int day = 1; day <= 20; ++day) {
      char name[32];
      std::snprintf(name, sizeof name, "audit-2024-01-%02d.log", day);
      old.emplace_back(name);
      testing::write_text(logs / name, "x\n");
    }
    testing::write_text(logs / "audit-2024-02-10.log", "kept\n");
    testing::write_text(logs / "odd", "x\n");

    int failures_left = c.unreadable;
    int reads = 0;
    std::vector<std::string> skipped;
    const ReadEntry flaky = [&](DIR* d) -> const dirent* {
      ++reads;
      if (c.stuck) {
        errno = EIO;
        return nullptr;
      }
      const dirent* entry = ::readdir(d);
      if (failures_left == 0 || entry == nullptr) return entry;
      --failures_left;
      skipped.emplace_back(entry->d_name);  // lost, as an entry that cannot be read is
      errno = EIO;
      return nullptr;
    };
    prune_old_day_files(logs, utc(2024, 3, 11, 10), flaky);  // cutoff 2024-02-10

    std::vector<std::string> expected{"audit-2024-02-10.log", "odd"};
    if (c.stuck) {
      EXPECT_EQ(reads, kMaxUnreadableEntriesInARow);
      expected.insert(expected.end(), old.begin(), old.end());
    } else {
      for (const std::string& name : skipped) {
        if (std::ranges::find(old, name) != old.end()) expected.push_back(name);
      }
    }
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(logs), expected);
  }
}

TEST_F(AuditSinkTest, FallsBackToStandardErrorWhenNoFileCanBeUsed) {
  const fs::path old_day = dir_ / "data" / "logs" / "audit-2024-01-01.log";
  struct Case {
    const char* name;
    std::function<fs::path()> prepare;  // answers the base folder
    bool pruned;
  } cases[] = {
      {"no base", [] { return fs::path(); }, false},
      {"logs folder cannot be made",
       [&] {
         testing::write_text(dir_ / "blocker", "a file where the base folder should be");
         return dir_ / "blocker";
       },
       false},
      {"today's file cannot be opened",
       [&] {
         fs::create_directories(dir_ / "data" / "logs" / "audit-2024-05-06.log");
         testing::write_text(old_day, "x\n");
         return dir_ / "data";
       },
       true},
  };
  ScopedEnv no_color("NO_COLOR", "1");
  for (const auto& c : cases) {
    log::replace_for_testing(nullptr);
    const fs::path base = c.prepare();
    testing::ManualClock clock(utc(2024, 5, 6, 7, 8, 9));
    ::testing::internal::CaptureStderr();
    const auto result = install(base.empty() ? std::nullopt : std::optional(base), clock);
    audit_emit::emit_failure("quillmark.bundle_lifecycle_failed", "open_failed", {{"why", "x"}});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(err,
              "2024-05-06T07:08:09.000000Z  WARN quillmark.bundle_lifecycle_failed: "
              "op=\"open_failed\" fields=why=x\n")
        << c.name;
    if (c.pruned) {
      EXPECT_FALSE(fs::exists(old_day)) << c.name;
    }
  }
  log::replace_for_testing(nullptr);
}

TEST_F(AuditSinkTest, StandardErrorIsColouredUnlessNoColorIsNonEmpty) {
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const auto& [value, coloured] : cases) {
    log::replace_for_testing(nullptr);
    ScopedEnv no_color("NO_COLOR", value);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(install(std::nullopt).has_value());
    audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("\x1b[") != std::string::npos, coloured) << (value ? value : "unset");
    EXPECT_NE(err.find("INFO"), std::string::npos);
  }
  log::replace_for_testing(nullptr);
}

TEST_F(AuditSinkTest, ASecondInstallIsRefused) {
  testing::ManualClock clock(utc(2024, 1, 1));
  ASSERT_TRUE(install(dir_.path(), clock).has_value());
  testing::TempDir other;
  EXPECT_FALSE(install(other.path(), clock).has_value());
  audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
  EXPECT_NE(testing::read_text(dir_ / "logs" / "audit-2024-01-01.log"), "");
}

TEST_F(AuditSinkTest, ALineTheDiskCutShortIsTakenBackAndCounted) {
  auto small = testing::mount_small_filesystem(256 * 1024);
  if (!small) GTEST_SKIP() << small.error();
  const fs::path logs = small->root() / "logs";
  fs::create_directories(logs);
  testing::ManualClock clock(utc(2024, 3, 11, 12));
  RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
  // One page left: four lines of 1000 bytes fit, the fifth is cut short.
  ASSERT_TRUE(small->fill());
  ASSERT_TRUE(small->leave(1));
  std::vector<std::string> lines;
  for (char c : std::string("abcde")) lines.push_back(std::string(999, c) + "\n");
  for (const std::string& line : lines) EXPECT_EQ(writer.write_rolling(line), line.size());
  EXPECT_EQ(writer.lost_lines(), 1u);
  small->unfill();
  writer.write_rolling("after\n");
  EXPECT_EQ(testing::read_text(logs / "audit-2024-03-11.log"),
            lines[0] + lines[1] + lines[2] + lines[3] + "after\n");
  EXPECT_EQ(writer.lost_lines(), 1u);
}

// Two programs write one day file on a disk that is full but for the page
// given back now and then, so that their lines meet the disk's edge again
// and again: every line in the file is whole, whoever wrote it.
TEST_F(AuditSinkTest, TwoProgramsOnAFullDiskNeverTearEachOthersLines) {
  auto small = testing::mount_small_filesystem(1 << 20);
  if (!small) GTEST_SKIP() << small.error();
  const fs::path logs = small->root() / "logs";
  fs::create_directories(logs);
  ASSERT_TRUE(small->fill());
  constexpr int kLines = 20'000;
  std::vector<pid_t> writers;
  for (const char id : {'a', 'b'}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      testing::ManualClock clock(utc(2024, 3, 11, 12));
      RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
      for (int i = 0; i < kLines; ++i) writer.write_rolling(two_programs_test::line(id, i));
      ::_exit(writer.lost_lines() > 0 ? 0 : 1);
    }
    writers.push_back(child);
  }
  // A page at a time, each given once the last is taken.
  for (int page = 0; page < 200 && two_programs_test::running(writers); ++page) {
    ASSERT_TRUE(small->leave(1));
    while (small->available() > 0 && two_programs_test::running(writers)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  for (const pid_t child : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer lost no line";
  }
  const std::string text = testing::read_text(logs / "audit-2024-03-11.log");
  ASSERT_TRUE(text.empty() || text.ends_with('\n'));
  std::map<char, int> whole;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view got(text.data() + start, end - start);
    const auto id = two_programs_test::writer_of(got);
    EXPECT_TRUE(id.has_value()) << "torn: " << got;
    if (id) ++whole[*id];
  }
  EXPECT_GT(whole['a'], 0);
  EXPECT_GT(whole['b'], 0);
}

TEST_F(AuditSinkTest, APieceOfALineIsLeftWhereTheFileMovedOnSinceItsWrite) {
  const fs::path file = dir_ / "day.log";
  testing::write_text(file, "whole\npart");
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The piece "pa" was ours, "rt" another writer's: nothing is cut.
  EXPECT_FALSE(cut_torn_line(fd.get(), LineWrite{2, 6}));
  EXPECT_FALSE(cut_torn_line(fd.get(), LineWrite{4, std::nullopt}));
  EXPECT_TRUE(cut_torn_line(fd.get(), LineWrite{4, 6}));
  EXPECT_EQ(testing::read_text(file), "whole\n");
}

// Another program that holds the day file's lock and does nothing more (it
// was stopped inside a line), until the value goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      const bool held = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
      (void)!::write(ready[1], held ? "h" : "x", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char said = 0;
    held_ = pid_ > 0 && ::read(ready[0], &said, 1) == 1 && said == 'h';
    ::close(ready[0]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }

  bool held() const { return held_; }
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// Installs a logger writing through `writer` (kept by the logger) and
// answers the writer.
RollingAuditWriter* install_writer(std::unique_ptr<RollingAuditWriter> writer, const Clock& clock) {
  RollingAuditWriter* kept = writer.get();
  log::replace_for_testing(
      std::make_shared<log::Logger>(log::LoggerOptions{std::move(writer), &clock, false}));
  return kept;
}

// The processor time this thread has spent.
std::chrono::microseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(t.tv_nsec));
}

// A program stopped while it holds the day file's lock costs this one a
// single bounded wait, spent asleep, not one a line: 200 commands of two
// audit events each answer within a second of what they take with the
// lock free. Their lines are counted lost and said, none is written
// without the lock; once the holder lets go, lines take the lock again
// and the count lost is said.
TEST_F(AuditSinkTest, AStoppedHolderOfTheLockCostsOneWaitNotOneALine) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const fs::path day = logs / "audit-2024-03-11.log";
  testing::ManualClock clock(utc(2024, 3, 11, 12));
  RollingAuditWriter* writer = install_writer(
      std::make_unique<RollingAuditWriter>(
          logs, AuditFileState{open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock),
      clock);
  constexpr int kCommands = 200;
  const auto run_commands = [] {
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
      audit_emit::emit_success("quillmark.hierarchy_mutation", "node_inserted", {{"i", i}});
      audit_emit::emit_success("quillmark.search_mutation", "node_indexed", {{"i", i}});
    }
    return std::chrono::steady_clock::now() - began;
  };
  const auto free_time = run_commands();
  const std::string before = testing::read_text(day);
  EXPECT_EQ(std::ranges::count(before, '\n'), 2 * kCommands);
  EXPECT_EQ(writer->lost_lines(), 0u);

  LockHolder holder(day);
  ASSERT_TRUE(holder.held());
  ::testing::internal::CaptureStderr();
  const auto cpu_before = thread_cpu_time();
  const auto held_time = run_commands();
  const auto cpu_spent = thread_cpu_time() - cpu_before;
  EXPECT_EQ(writer->lost_lines(), 2u * kCommands);
  EXPECT_EQ(testing::read_text(day), before) << "nothing written without the lock";
  EXPECT_GE(held_time, kLockWait) << "the holder was waited for";
  EXPECT_LE(held_time, free_time + std::chrono::seconds(1)) << "waited once, not once a line";
  EXPECT_LT(cpu_spent, std::chrono::milliseconds(300)) << "the wait sleeps";

  holder.release();
  audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "audit trail: another program keeps the day file's lock and has not written for a "
            "while; lines are lost until it lets go\n"
            "audit trail: 400 lines were lost while another program kept the day file's lock\n");
  EXPECT_EQ(writer->lost_lines(), 2u * kCommands);
  const std::string after = testing::read_text(day);
  ASSERT_TRUE(after.starts_with(before));
  EXPECT_TRUE(after.substr(before.size()).ends_with("op=\"tag_created\" fields=\n"))
      << after.substr(before.size());
  log::replace_for_testing(nullptr);
}

namespace stall_end_test {

constexpr std::string_view kFirstLoss =
    "audit trail: another program keeps the day file's lock and has not written for a while; "
    "lines are lost until it lets go\n";

// Everything `fd` gives until its end.
std::string read_all(int fd) {
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

// The waits for the lock as a text, for comparisons that say what differs.
std::string waits_text(const RollingAuditWriter::LockWaits& waits) {
  return "waited=" + std::to_string(waits.waited) + " given_up=" + std::to_string(waits.given_up) +
         " holder_changes=" + std::to_string(waits.holder_changes);
}

}  // namespace stall_end_test

// A program that ends while another still holds the day file's lock says
// how many lines the stall lost: its exit says what no later line will.
// The program is a child process with its standard error on a pipe: it
// installs the trail, audits three events and ends as the program does.
TEST_F(AuditSinkTest, AProgramThatEndsInsideAStallSaysTheStallsCount) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const fs::path day = logs / "audit-2024-03-11.log";
  testing::write_text(day, "before\n");
  LockHolder holder(day);
  ASSERT_TRUE(holder.held());
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    testing::ManualClock clock(utc(2024, 3, 11, 12));
    if (!install(dir_.path(), clock)) ::_exit(2);
    for (int i = 0; i < 3; ++i) {
      audit_emit::emit_success("quillmark.tag_mutation", "tag_created", {{"i", i}});
    }
    say_unsaid_losses();  // as the program's exit does, before _Exit
    std::_Exit(0);
  }
  ::close(err[1]);
  const std::string said = stall_end_test::read_all(err[0]);
  ::close(err[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, std::string(stall_end_test::kFirstLoss) +
                      "audit trail: 3 lines were lost while another program kept the day file's "
                      "lock\n");
  EXPECT_EQ(testing::read_text(day), "before\n") << "nothing written without the lock";
}

// A count said at the end is said once: the stall goes on, a later line is
// still given up without a wait, and the stall's end says only the lines
// lost since.
TEST_F(AuditSinkTest, ACountSaidAtTheEndIsNotSaidAgain) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const fs::path day = logs / "audit-2024-03-11.log";
  testing::ManualClock clock(utc(2024, 3, 11, 12));
  RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
  LockHolder holder(day);
  ASSERT_TRUE(holder.held());
  ::testing::internal::CaptureStderr();
  writer.say_unsaid_losses();  // no stall: nothing to say
  writer.write_rolling("one\n");
  writer.write_rolling("two\n");
  writer.say_unsaid_losses();
  writer.say_unsaid_losses();
  writer.write_rolling("three\n");
  holder.release();
  writer.write_rolling("after\n");
  writer.say_unsaid_losses();  // the stall is over and said
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string(stall_end_test::kFirstLoss) +
                "audit trail: 2 lines were lost while another program kept the day file's lock\n"
                "audit trail: 1 line was lost while another program kept the day file's lock\n");
  EXPECT_EQ(writer.lost_lines(), 3u);
  EXPECT_EQ(stall_end_test::waits_text(writer.lock_waits()),
            "waited=1 given_up=1 holder_changes=0");
  EXPECT_EQ(testing::read_text(day), "after\n");
}

namespace attribute_change_test {

// The change time of `file`, in nanoseconds.
std::int64_t changed_ns(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

}  // namespace attribute_change_test

// A stopped holder whose day file has its mode or owner changed every 0.3 s
// (as each program's start changes its mode) costs one wait within the
// bound: such a change says nothing of the holder's line, so it never
// counts the bound again, and the lines after the wait are given up
// without one, however long the changes go on.
TEST_F(AuditSinkTest, ChangesOfModeOrOwnerNeverStretchTheWaitForAStoppedHolder) {
  const struct {
    const char* what;
    std::function<int(const fs::path&, int turn)> change;
  } cases[] = {
      {"mode",
       [](const fs::path& f, int turn) { return ::chmod(f.c_str(), turn % 2 ? 0640 : 0600); }},
      {"owner", [](const fs::path& f, int) { return ::chown(f.c_str(), ::getuid(), ::getgid()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path logs = dir_ / c.what / "logs";
    fs::create_directories(logs);
    const fs::path day = logs / "audit-2024-03-11.log";
    testing::ManualClock clock(utc(2024, 3, 11, 12));
    RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
    writer.write_rolling("first\n");
    LockHolder holder(day);
    ASSERT_TRUE(holder.held());
    const std::int64_t changed_before = attribute_change_test::changed_ns(day);
    // Four changes, 0.3 s apart: they go on well past the bound.
    std::atomic<int> changes{0};
    std::atomic<bool> failed{false};
    std::jthread changer([&] {
      for (int turn = 0; turn < 4; ++turn) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (c.change(day, turn) != 0) failed = true;
        ++changes;
      }
    });
    ::testing::internal::CaptureStderr();
    int lines = 0;
    while (changes.load() < 4) {
      writer.write_rolling("ours\n");
      ++lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    changer.join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(failed.load()) << "the day file's " << c.what << " could not be changed";
    EXPECT_NE(attribute_change_test::changed_ns(day), changed_before) << "the changes were made";
    // One wait, given up on the bound counted from its start.
    EXPECT_EQ(stall_end_test::waits_text(writer.lock_waits()),
              "waited=1 given_up=1 holder_changes=0")
        << lines << " lines";
    EXPECT_EQ(writer.lost_lines(), static_cast<std::uint64_t>(lines));
    EXPECT_EQ(said, stall_end_test::kFirstLoss);
    EXPECT_EQ(testing::read_text(day), "first\n");
  }
}

namespace cut_back_test {

// Another program's line broken off by a full disk, taken back as the
// writer does: under the day file's lock, the file checked to end with the
// piece, then cut. The program stops between the check and the cut, and
// makes the cut once it is continued.
pid_t break_a_line_and_stop(const fs::path& day) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int fd = ::open(day.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
  const LineWrite piece = append_line(fd, std::string(64 * 1024, 'z') + "\n");
  struct stat st{};
  if (piece.written == 0 || !piece.start || ::fstat(fd, &st) != 0 ||
      st.st_size != *piece.start + static_cast<off_t>(piece.written)) {
    ::_exit(3);
  }
  ::raise(SIGSTOP);
  ::_exit(::ftruncate(fd, *piece.start) == 0 ? 0 : 4);
}

}  // namespace cut_back_test

// Another program stopped inside the cut-back of a line the disk broke
// off: a line of ours is never written meanwhile, where the cut would take
// it away. Stopped past the wait, our line is counted lost; continued
// during it, the holder's cut is waited for and our line follows it. A
// line counted written is in the file either way.
TEST_F(AuditSinkTest, ALineIsNeverWrittenWhileAnotherProgramCutsBackItsOwn) {
  struct Case {
    const char* what;
    std::chrono::milliseconds lock_wait;
    bool continued_during_the_wait;
  };
  const Case cases[] = {
      {"the holder stays stopped past the wait", kLockWait, false},
      {"the holder is continued during the wait", std::chrono::minutes(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto small = testing::mount_small_filesystem(256 * 1024);
    if (!small) GTEST_SKIP() << small.error();
    const fs::path logs = small->root() / "logs";
    fs::create_directories(logs);
    const fs::path day = logs / "audit-2024-03-11.log";
    testing::ManualClock clock(utc(2024, 3, 11, 12));
    RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock,
                              c.lock_wait);
    writer.write_rolling("first\n");
    ASSERT_TRUE(small->fill());
    ASSERT_TRUE(small->leave(1));
    two_programs_test::Children children;
    const pid_t other = cut_back_test::break_a_line_and_stop(day);
    ASSERT_GT(other, 0);
    children.ids.push_back(other);
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, WUNTRACED), other);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the other program broke a line and stopped";
    small->unfill();  // our line has room

    ::testing::internal::CaptureStderr();
    std::jthread ours([&] { writer.write_rolling("ours\n"); });
    if (c.continued_during_the_wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::kill(other, SIGCONT);
    }
    ours.join();
    if (!c.continued_during_the_wait) ::kill(other, SIGCONT);
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    children.ids.clear();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the piece was cut back";
    if (c.continued_during_the_wait) {
      EXPECT_EQ(writer.lost_lines(), 0u);
      EXPECT_EQ(testing::read_text(day), "first\nours\n");
    } else {
      EXPECT_EQ(writer.lost_lines(), 1u);
      EXPECT_EQ(testing::read_text(day), "first\n");
    }
    writer.write_rolling("after\n");
    EXPECT_EQ(testing::read_text(day),
              std::string("first\n") + (c.continued_during_the_wait ? "ours\n" : "") + "after\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              c.continued_during_the_wait
                  ? ""
                  : "audit trail: another program keeps the day file's lock and has not written "
                    "for a while; lines are lost until it lets go\n"
                    "audit trail: 1 line was lost while another program kept the day file's "
                    "lock\n");
  }
}

// A holder at work keeps the lock longer than the wait's bound, writing
// all the while: the bound counts from its last write, so our line waits
// for it and follows its lines, none lost.
TEST_F(AuditSinkTest, AHolderAtWorkIsWaitedForPastTheBound) {
  const fs::path logs = dir_ / "logs";
  fs::create_directories(logs);
  const fs::path day = logs / "audit-2024-03-11.log";
  testing::ManualClock clock(utc(2024, 3, 11, 12));
  RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const auto work = 2 * kLockWait;
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int fd = ::open(day.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(ready[1], "h", 1);
    const auto until = std::chrono::steady_clock::now() + work;
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
      const std::string line = "holder i=" + std::to_string(i) + "\n";
      if (append_line(fd, line).written != line.size()) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::_exit(0);  // the lock goes with the process
  }
  ::close(ready[1]);
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  const auto began = std::chrono::steady_clock::now();
  writer.write_rolling("ours\n");
  const auto waited = std::chrono::steady_clock::now() - began;
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Waited for past the bound: the holder's work outlasts it twice over.
  EXPECT_EQ(writer.lost_lines(), 0u)
      << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
      << " ms";
  const std::string text = testing::read_text(day);
  EXPECT_TRUE(text.starts_with("holder i=0\n")) << text;
  EXPECT_TRUE(text.ends_with("\nours\n")) << "after every line of the holder";
}

namespace busy_test {

// Keeps the calling process on one processor.
bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The first processor this process may run on.
int first_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// A child that spins on `cpu` until it is killed.
pid_t spin_on(int cpu) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  (void)pin_to(cpu);
  std::atomic<std::uint64_t> turns{0};
  for (;;) turns.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace busy_test

// Two programs write one day file at the last bytes of a small disk, each
// sharing one processor with the other and two busy loops, and stopped and
// continued now and then: every line of the file is whole, and each
// program's lines are in its order, however long a holder of the lock is
// kept off the processor inside its line.
TEST_F(AuditSinkTest, TwoProgramsDescheduledInsideTheirLinesNeverTearThem) {
  auto small = testing::mount_small_filesystem(512 * 1024);
  if (!small) GTEST_SKIP() << small.error();
  const int cpu = busy_test::first_cpu();
  constexpr int kRepetitions = 20, kLines = 150;
  std::mt19937 random(157);
  two_programs_test::Children spinners;
  for (int n = 0; n < 2; ++n) spinners.ids.push_back(busy_test::spin_on(cpu));
  ASSERT_TRUE(std::ranges::all_of(spinners.ids, [](pid_t id) { return id > 0; }));
  for (int rep = 0; rep < kRepetitions; ++rep) {
    SCOPED_TRACE(rep);
    const fs::path logs = small->root() / ("logs" + std::to_string(rep));
    fs::create_directories(logs);
    ASSERT_TRUE(small->fill());
    for (const pid_t spinner : spinners.ids) ::kill(spinner, SIGCONT);
    two_programs_test::Children writers;
    for (const char id : {'a', 'b'}) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (!busy_test::pin_to(cpu)) ::_exit(2);
        testing::ManualClock clock(utc(2024, 3, 11, 12));
        RollingAuditWriter writer(logs, {open_day_file(logs, "2024-03-11"), "2024-03-11"}, clock);
        for (int i = 0; i < kLines; ++i) writer.write_rolling(two_programs_test::line(id, i));
        ::_exit(0);
      }
      ASSERT_GT(child, 0);
      writers.ids.push_back(child);
    }
    // A page at a time, each given once the last is taken; right after, a
    // writer stopped wherever it is, for a moment or now and then far
    // longer than a line takes, while the other is given a page to write.
    using std::chrono::microseconds;
    for (int step = 0; step < 20 && two_programs_test::running(writers.ids); ++step) {
      if (small->available() == 0) {
        ASSERT_TRUE(small->leave(1));
      }
      std::this_thread::sleep_for(microseconds(random() % 300));
      const pid_t victim = writers.ids[random() % 2];
      ::kill(victim, SIGSTOP);
      const bool long_stop = random() % 3 == 0;
      std::this_thread::sleep_for(microseconds(long_stop ? 25'000 : random() % 2000));
      if (small->available() == 0) {
        ASSERT_TRUE(small->leave(1));
      }
      if (long_stop) std::this_thread::sleep_for(microseconds(20'000 + random() % 15'000));
      ::kill(victim, SIGCONT);
    }
    // The rest of the lines go without the busy loops, which only slow them.
    for (const pid_t spinner : spinners.ids) ::kill(spinner, SIGSTOP);
    small->unfill();
    for (pid_t& child : writers.ids) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      child = 0;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = testing::read_text(logs / "audit-2024-03-11.log");
    ASSERT_TRUE(text.empty() || text.ends_with('\n'));
    std::map<char, int> last{{'a', -1}, {'b', -1}};
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view got(text.data() + start, end - start);
      char id = 0;
      int i = -1;
      const bool whole = std::sscanf(std::string(got).c_str(), "writer=%c i=%d ", &id, &i) == 2 &&
                         (id == 'a' || id == 'b') && i >= 0 &&
                         two_programs_test::line(id, i) == std::string(got) + "\n";
      ASSERT_TRUE(whole) << "torn or merged: " << got;
      EXPECT_GT(i, last[id]) << "out of order: " << got;
      last[id] = i;
    }
    fs::remove_all(logs);
  }
}

TEST(DateText, IsTheUtcDate) {
  EXPECT_EQ(date_text(utc(2024, 2, 29, 23, 59, 59)), "2024-02-29");
  EXPECT_EQ(date_text(utc(1999, 12, 31) + std::chrono::hours(24)), "2000-01-01");
}

}  // namespace
}  // namespace qm::audit_sink
