/*
 * Exercises the allow-list with real files in a temporary folder. The fixture gives the list a
 * clock that moves only when a test advances it, so expiry can be probed to the nanosecond without
 * waiting. A typical test drops files and then calls take to see whether an import would be
 * granted, a second take showing that the entry is spent. The logging tests capture the output and
 * count the warning lines.
 */
#include "api-host/drop_allow_list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
namespace fs = std::filesystem;

// Must stay in step with the log target and event name used by the list's lock().
constexpr std::string_view kPoisonEvent =
    "WARN quillmark_api_host::drop_allow_list: event=\"drop_allow_list_mutex_poison_recovered\"";

class DropAllowListTest : public ::testing::Test {
 protected:
  // A file in the temporary folder, in canonical form.
  fs::path file(const std::string& name) {
    testing::write_text(dir_ / name, "x");
    // The temporary folder may itself lie behind a link, and take compares with the stored
    // canonical path, so tests need the resolved form. The file must exist by now, hence the write
    // first.
    return *canonicalize(dir_ / name);
  }
  void drop(std::vector<fs::path> paths) { drop_allow_list::admit_dropped_paths(list_, paths); }
  // Takes the mutex, so on a poisoned list each call adds one warning.
  std::size_t entry_count() { return list_.lock().entries().size(); }

  testing::TempDir dir_;
  testing::ManualClock clock_;
  // Keeps a pointer to `clock_`, so it must be declared after it.
  DropEventAllowList list_{clock_};
};

TEST_F(DropAllowListTest, ADroppedFileIsGoodForOneImport) {
  const fs::path photo = file("photo.png");
  drop({photo});
  EXPECT_TRUE(list_.take(photo));
  EXPECT_FALSE(list_.take(photo));
}

TEST_F(DropAllowListTest, TwoDropsOfOneFileAdmitTwoImports) {
  const fs::path photo = file("photo.png");
  drop({photo});
  clock_.advance(seconds(1));
  drop({photo});
  EXPECT_TRUE(list_.take(photo));
  EXPECT_TRUE(list_.take(photo));
  EXPECT_FALSE(list_.take(photo));
}

TEST_F(DropAllowListTest, AnEntryLivesThirtySecondsExactly) {
  const fs::path photo = file("photo.png");
  // Two entries with one arrival: the first is spent at exactly 30 s, the second is left to expire
  // one nanosecond later.
  drop({photo, photo});
  clock_.advance(seconds(30));
  EXPECT_TRUE(list_.take(photo));
  clock_.advance(nanoseconds(1));
  EXPECT_FALSE(list_.take(photo));
  EXPECT_EQ(entry_count(), 0u) << "the expired entry is pruned by the take";
}

TEST_F(DropAllowListTest, PruningStopsAtTheFirstLiveEntry) {
  const fs::path old_file = file("old.ics");
  const fs::path new_file = file("new.ics");
  drop({old_file});
  clock_.advance(seconds(20));
  drop({new_file});
  clock_.advance(seconds(15));  // old is 35 s old, new 15 s
  auto locked = list_.lock();
  // Pruned directly rather than through take, so that the survivor can be inspected under the same
  // lock.
  locked.prune_expired(clock_.now_monotonic());
  ASSERT_EQ(locked.entries().size(), 1u);
  EXPECT_EQ(locked.entries().front().path, new_file);
}

TEST(DropAllowListExpiry, BoundaryAndClockGoingBack) {
  const auto t0 = std::chrono::steady_clock::time_point(seconds(1000));
  const DropAllowEntry entry{"/f", t0};
  EXPECT_FALSE(drop_allow_list::is_expired(entry, t0));
  EXPECT_FALSE(drop_allow_list::is_expired(entry, t0 + seconds(30)));
  EXPECT_TRUE(drop_allow_list::is_expired(entry, t0 + seconds(30) + nanoseconds(1)));
  EXPECT_FALSE(drop_allow_list::is_expired(entry, t0 - seconds(100)));
}

TEST_F(DropAllowListTest, AFileThatCannotBeCanonicalisedIsSkippedWithOneWarning) {
  testing::LogCapture capture;
  const fs::path a = file("a.csv");
  const fs::path gone = file("gone.csv");
  const fs::path c = file("c.csv");
  // Removed only after its canonical path was formed, so the failure arises inside the drop,
  // between two files that succeed.
  fs::remove(gone);
  drop({a, gone, c});

  EXPECT_EQ(entry_count(), 2u);
  const auto warnings = capture.lines_with("drop_allow_list_canonicalize_failed");
  ASSERT_EQ(warnings.size(), 1u);
  // Only the end of the line is compared, leaving out whatever the logger puts before the level.
  EXPECT_TRUE(warnings[0].ends_with(
      "WARN quillmark.attachment_mutation_failed: op=\"drop_allow_list_canonicalize_failed\" "
      "fields=error_kind=NotFound\n"))
      << warnings[0];
  EXPECT_TRUE(list_.take(a));
  EXPECT_TRUE(list_.take(c));
}

// A monotonic clock that moves one second at every reading.
class SteppingClock final : public Clock {
 public:
  std::chrono::system_clock::time_point now_utc() const override { return {}; }
  // With a reading per file the three arrivals would be 1, 2 and 3 s; equal arrivals prove that
  // the drop read the clock once. The counter is mutable because this override is const.
  std::chrono::steady_clock::time_point now_monotonic() const override {
    return std::chrono::steady_clock::time_point(seconds(++readings_));
  }

 private:
  mutable int readings_ = 0;
};

TEST_F(DropAllowListTest, TheFilesOfOneDropShareOneArrival) {
  SteppingClock stepping;
  DropEventAllowList list(stepping);
  const std::vector<fs::path> paths = {file("a.png"), file("b.png"), file("c.png")};
  drop_allow_list::admit_dropped_paths(list, paths);
  auto locked = list.lock();
  ASSERT_EQ(locked.entries().size(), 3u);
  for (const auto& entry : locked.entries()) {
    EXPECT_EQ(entry.arrived_at, locked.entries().front().arrived_at) << entry.path;
  }
}

TEST_F(DropAllowListTest, APickedPathIsAdmittedLikeADrop) {
  const fs::path picked = file("picked.jpg");
  drop_allow_list::admit_picked_path(list_, picked);
  EXPECT_TRUE(list_.take(picked));
  EXPECT_FALSE(list_.take(picked)) << "a later import of the same path is refused";
}

TEST_F(DropAllowListTest, ALinkIsAdmittedByItsTarget) {
  const fs::path target = file("target.png");
  const fs::path link = dir_ / "link.png";
  fs::create_symlink(target, link);
  drop({link});
  // take does not resolve the link, so its name differs from the stored target. The failed take
  // removes nothing, and the next one still succeeds.
  EXPECT_FALSE(list_.take(link)) << "callers hand canonical paths";
  EXPECT_TRUE(list_.take(target));
}

TEST_F(DropAllowListTest, AFileNameThatIsNotUtf8IsAdmittedAndTaken) {
  // Neither byte forms valid UTF-8 here, so any conversion to text on the way would change the
  // name.
  const fs::path odd = file("caf\xe9-\xff.png");
  drop({odd});
  // The path is copied out because the temporary lock is released at the end of this statement,
  // before take locks again.
  auto locked_path = list_.lock().entries().front().path;
  EXPECT_EQ(locked_path.native(), odd.native());
  EXPECT_TRUE(list_.take(odd));
}

TEST_F(DropAllowListTest, TakeIgnoresRepeatedAndTrailingSeparators) {
  const fs::path photo = file("photo.png");
  drop({photo});
  // For "/t/photo.png" this asks for "//t/photo.png//": both are rooted and split into the same
  // two components.
  EXPECT_TRUE(list_.take("/" + photo.native() + "//"));
}

TEST(DropAllowListPaths, SamePathComparesComponentsByteForByte) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/a/b", "/a/b", true},    {"/a//b", "/a/b", true},     {"/a/b/", "/a/b", true},
      {"//a/b", "/a/b", true},   {"/a/B", "/a/b", false},     {"a/b", "/a/b", false},
      {"/a/b/c", "/a/b", false}, {"/a/b\xff", "/a/b", false},
  };
  // Among the unequal pairs are a change of case, a missing root, an extra component and a
  // trailing byte outside ASCII.
  for (const auto& c : cases) {
    EXPECT_EQ(drop_allow_list::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST_F(DropAllowListTest, APoisonedMutexIsTakenWithAWarningEveryTime) {
  testing::LogCapture capture;
  const fs::path photo = file("photo.png");
  drop({photo});
  EXPECT_TRUE(capture.lines_with("poison_recovered").empty());

  try {
    // The exception unwinds through the held lock, and that poisons the mutex; the entry dropped
    // earlier stays in the list.
    auto locked = list_.lock();
    throw std::runtime_error("holder failed midway");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(entry_count(), 1u);    // one taking
  EXPECT_TRUE(list_.take(photo));  // another
  drop({photo});                   // and a third
  const auto warnings = capture.lines_with("poison_recovered");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& line : warnings) EXPECT_TRUE(line.ends_with(std::string(kPoisonEvent) + "\n"));
  // This locks a fourth time, after the warnings were collected, so the count of three stands. The
  // one entry is from the last drop, the first having been taken.
  EXPECT_EQ(entry_count(), 1u);
}

TEST_F(DropAllowListTest, ExplicitPoisonAlsoWarns) {
  testing::LogCapture capture;
  // The first lock finds a clean mutex and logs nothing; its temporary releases the mutex at the
  // end of the statement, so the next line can lock it and give the single warning.
  list_.lock().poison();
  list_.lock();
  EXPECT_EQ(capture.lines_with("poison_recovered").size(), 1u);
}

}  // namespace
}  // namespace qm
