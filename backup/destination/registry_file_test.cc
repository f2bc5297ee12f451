// The registry file under several writers, killed writers and files that
// are not what they should be.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/destination/destination_registry.h"
#include "backup/objects/errors/destination.h"
#include "platform/owned_temp.h"
#include "testing/owned_temp_names.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm::destination::registry_file_test {

namespace fs = std::filesystem;

// Only the bucket varies. No test here sends a request to the location, so region and host are
// fixed short texts that merely have to pass the registry's checks.
ObjectStoreLocation store(std::string bucket) {
  return {std::move(bucket), "r", "h", ObjectStoreAddressing::Path};
}

std::vector<std::string> nicknames(const DestinationRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& entry : registry.destinations()) out.push_back(entry.nickname);
  return out;
}

// One text for success and failure alike, so a single comparison with kIoFault catches both an
// unexpected read and the wrong error.
std::string display(const SvcResult<DestinationRegistry>& r) {
  return r ? "read" : r.error().display();
}

// The text of RegistryFault::Io, which load gives both when there is no path and when the file's
// bytes cannot be read.
constexpr std::string_view kIoFault = "the backup destination registry could not be read: Io";

// edit_file holds the save lock from its load to its write, so each change starts from the
// previous writer's rows. Were the lock taken for the write alone, two threads could load the same
// rows and the later write would drop the other's addition.
TEST(RegistryFile, ConcurrentEditsLoseNothing) {
  testing::TempDir app_data;
  constexpr int kWriters = 8;
  constexpr int kEach = 2;
  // Guards the test's own set, so that recording ids does not depend on the lock under test.
  std::mutex ids_mu;
  std::set<std::string> added;
  std::atomic<int> writers_done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = DestinationRegistry::edit_file(app_data.path(), [&](DestinationRegistry& r) {
          auto id = r.add("writer " + std::to_string(t), store("b" + std::to_string(i)));
          // Answering false makes edit_file skip the write and answer false, which the expectation
          // below reports as a failed save.
          if (!id) return false;
          std::lock_guard lock(ids_mu);
          added.insert(*id);
          return true;
        });
        EXPECT_TRUE(saved.has_value() && *saved) << (saved ? "" : saved.error().display());
      }
      // Counted only after this thread's last edit has returned: at 8, all the rows are in the
      // file.
      ++writers_done;
    });
  }
  // A ninth records a destination id on every row it finds, until the
  // writers are done and it has seen every row.
  threads.emplace_back([&] {
    int rounds_after = 0;  // rounds once the writers are done: a few suffice
    while (rounds_after < 50) {
      // Read before the edit, not after: once the count is complete, this round's load is sure to
      // see every row, so finding nothing to change proves that all of them have their id.
      if (writers_done == kWriters) ++rounds_after;
      bool changed = false;
      auto saved = DestinationRegistry::edit_file(app_data.path(), [&](DestinationRegistry& r) {
        for (const auto& entry : r.destinations()) {
          // A copy, so that the id handed to the setter does not refer into the row being changed.
          const std::string id = entry.id;
          if (entry.cached_destination_id == "cached " + id) continue;
          r.set_cached_destination_id(id, "cached " + id);
          changed = true;
        }
        // With nothing changed the file is not rewritten and edit_file answers false, which is no
        // error; hence only has_value is checked below.
        return changed;
      });
      EXPECT_TRUE(saved.has_value());
      if (rounds_after > 0 && !changed) break;
    }
  });
  for (auto& thread : threads) thread.join();

  auto registry = DestinationRegistry::load(app_data.path());
  ASSERT_TRUE(registry.has_value());
  std::set<std::string> found;
  for (const auto& entry : registry->destinations()) {
    found.insert(entry.id);
    EXPECT_EQ(entry.cached_destination_id, "cached " + entry.id);
  }
  // 8 writers with 2 edits each make 16 ids; an id given out twice would leave the set smaller.
  EXPECT_EQ(added.size(), static_cast<std::size_t>(kWriters * kEach));
  EXPECT_EQ(found, added);
}

// In a forked child: saves the two registries in turn until killed; it
// never returns into the test.
[[noreturn]] void save_forever(const fs::path& app_data, const DestinationRegistry (&values)[2]) {
  // Even and odd rounds alternate the two registries, also across the counter's wrap, since its
  // range is even.
  for (unsigned i = 0;; ++i) {
    // Leaves without running the test program's exit handlers in the child. The parent then sees a
    // normal exit instead of a signal, and fails.
    if (!DestinationRegistry::save(app_data, values[i % 2])) ::_exit(3);
  }
}

TEST(RegistryFile, AKilledSaveLeavesTheOldOrTheNewFile) {
  testing::TempDir app_data;
  DestinationRegistry values[2];
  // Forty rows against one: the two texts differ greatly in length, so a truncated or mixed file
  // would match neither list of nicknames.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(values[0].add("old", store("b")).has_value());
  ASSERT_TRUE(values[1].add("new", store("b")).has_value());
  // Saved before the first fork because a child may be killed before it saves anything. A missing
  // file loads as an empty registry, which matches neither list.
  ASSERT_TRUE(DestinationRegistry::save(app_data.path(), values[0]).has_value());

  std::mt19937 random(std::random_device{}());
  // Up to 20 ms, so that the kills fall at different points of a save.
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) save_forever(app_data.path(), values);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // The child is reaped before the file is read, so no writer is still at work during the check.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;

    auto read = DestinationRegistry::load(app_data.path());
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_TRUE(nicknames(*read) == nicknames(values[0]) ||
                nicknames(*read) == nicknames(values[1]));
  }
  // A last save runs to its end and sweeps what the killed children left, so the registry file
  // must be the only name remaining.
  ASSERT_TRUE(DestinationRegistry::save(app_data.path(), values[1]).has_value());
  EXPECT_EQ(testing::names_in(app_data / "quillmark"),
            std::vector<std::string>{"backup-destinations.json"});
}

TEST(RegistryFile, ASaveClearsOnlyItsOwnLeftoverTemporaryFiles) {
  testing::TempDir app_data;
  const fs::path folder = app_data / "quillmark";
  fs::create_directories(folder);
  testing::write_text(folder / ".tmpBBBBBB", "{\n  \"schema_version\": 2,\n  \"destina");
  // Longer than the beginning the sweep compares. It reads only that many bytes, so a file that
  // got as far as its rows is still recognized and removed.
  testing::write_text(folder / ".tmpCCCCCC", "{\n  \"schema_version\": 2,\n  \"destinations\": [");
  // A save of this build killed midway, and one still running.
  const std::string live = owned_temp::name(".quillmark-tmp-registry-");
  testing::write_text(folder / testing::stale_temp_name(".quillmark-tmp-registry-"),
                      "{\n  \"schema");
  // The same text as the stale file above; only the name, made for this running process, keeps it.
  testing::write_text(folder / live, "{\n  \"schema");
  // Another kind's save in progress (an empty file may be one only just
  // made), a save holding its file, and names that are not temporary
  // files: left alone.
  testing::write_text(folder / ".tmpAAAAAA", "");
  // Departs from a registry text at the version number, so it is not a beginning of one.
  testing::write_text(folder / ".tmpDDDDDD", "{\n  \"schema_version\": 1,\n  \"payload\": {");
  testing::write_text(folder / ".tmpEEEEEE", "");
  UniqueFd held(::open((folder / ".tmpEEEEEE").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  testing::write_text(folder / ".tmpFFFFFFF", "");
  testing::write_text(folder / "app-settings.json", "{}");
  // The name fits the older pattern, but a directory is not a regular file.
  fs::create_directory(folder / ".tmpGGGGGG");

  ASSERT_TRUE(DestinationRegistry::save(app_data.path(), DestinationRegistry{}).has_value());
  EXPECT_EQ(
      testing::names_in(folder),
      (std::vector<std::string>{live, ".tmpAAAAAA", ".tmpDDDDDD", ".tmpEEEEEE", ".tmpFFFFFFF",
                                ".tmpGGGGGG", "app-settings.json", "backup-destinations.json"}));
}

TEST(RegistryFile, WhatIsNotARegularFileIsAnIoFault) {
  testing::TempDir app_data;
  const fs::path file = app_data / "quillmark" / "backup-destinations.json";
  fs::create_directories(file.parent_path());

  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(display(DestinationRegistry::load(app_data.path())), kIoFault);  // at once, no writer
  // save reads the current file first and passes on its error, so what stands at the path is not
  // replaced.
  EXPECT_EQ(DestinationRegistry::save(app_data.path(), {}).error().display(), kIoFault);
  fs::remove(file);

  fs::create_directory(file);
  EXPECT_EQ(display(DestinationRegistry::load(app_data.path())), kIoFault);
  fs::remove(file);

  // One byte over the limit: 16 × 1,048,576 + 1 = 16,777,217.
  testing::write_sized_file(file, "{\"schema_version\": 2, \"destinations\": []}",
                            (off_t{16} << 20) + 1);
  EXPECT_EQ(display(DestinationRegistry::load(app_data.path())), kIoFault);
}

TEST(RegistryFile, WithoutAnApplicationDataFolderNothingIsWritten) {
  testing::TempDir cwd;
  const fs::path previous = fs::current_path();
  // In an empty working directory, an empty application data path wrongly taken as relative would
  // leave a visible folder here.
  fs::current_path(cwd.path());
  DestinationRegistry registry;
  ASSERT_TRUE(registry.add("n", store("b")).has_value());
  const auto load = DestinationRegistry::load({});
  const auto save = DestinationRegistry::save({}, registry);
  // The change would ask for a write, but the load fails before it is called.
  const auto edit = DestinationRegistry::edit_file({}, [](DestinationRegistry&) { return true; });
  fs::current_path(previous);
  EXPECT_EQ(display(load), kIoFault);
  EXPECT_EQ(save.error().display(), kIoFault);
  EXPECT_EQ(edit.error().display(), kIoFault);
  EXPECT_TRUE(testing::names_in(cwd.path()).empty());
}

TEST(RegistryFile, SaveFailuresNameTheirStage) {
  testing::TempDir tmp;
  DestinationRegistry registry;
  ASSERT_TRUE(registry.add("n", store("b")).has_value());

  // Folders this process cannot write in: the application data folder's
  // parent (nothing can be made) and the registry's own folder.
  const fs::path unmade = tmp / "read-only" / "app data";
  const fs::path app_data = tmp / "locked";
  fs::create_directories(tmp / "read-only");
  fs::create_directories(app_data / "quillmark");
  // Reading and searching stay allowed, so looking up the current file still works and only making
  // new entries is refused.
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec;
  fs::permissions(tmp / "read-only", read_only);
  fs::permissions(app_data / "quillmark", read_only);
  // Only mismatches are added to the text, so an empty report means that both saves failed as
  // expected.
  const std::string report = testing::run_without_permission_override([&]() -> std::string {
    std::string out;
    const auto expect = [&](const fs::path& where, const std::string& expected) {
      auto saved = DestinationRegistry::save(where, registry);
      if (saved) {
        out += "saved into " + where.string() + "; ";
      } else if (saved.error().display() != expected) {
        out += saved.error().display() + "; ";
      }
    };
    expect(unmade,
           "settings io error during create the registry directory: Permission denied (os error "
           "13)");
    // Here the folder already exists, so the save gets one stage further, to making its temporary
    // file, and the error names the folder.
    expect(app_data,
           "settings io error during create the registry temp file: Permission denied (os error "
           "13) at path \"" +
               (app_data / "quillmark").string() + "\"");
    return out;
  });
  // Write permission is given back so that the temporary tree can be deleted.
  fs::permissions(tmp / "read-only", fs::perms::owner_all);
  fs::permissions(app_data / "quillmark", fs::perms::owner_all);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(testing::names_in(app_data / "quillmark").empty());
}

}  // namespace qm::destination::registry_file_test
