#include "platform/durable_replace.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm::platform::durable_replace_test {

namespace fs = std::filesystem;

constexpr std::string_view kTempPrefix = ".writer-tmp-";

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// The writer's temporary names: the prefix and a number.
std::string next_temp_name() {
  static int counter = 0;
  return std::string(kTempPrefix) + std::to_string(++counter);
}

// The process's umask for the length of a test.
class Umask {
 public:
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

class DurableReplaceTest : public ::testing::Test {
 protected:
  DurableReplace how(WhenPresent when_present = WhenPresent::replace) const {
    return {.folder = dir_.path(),
            .file_name = "state.json",
            .temp_names = next_temp_name,
            .when_present = when_present};
  }
  fs::path target() const { return dir_ / "state.json"; }

  testing::TempDir dir_;
};

TEST_F(DurableReplaceTest, WritesTheFileWholeUnderItsNameAndLeavesNoTemporary) {
  ASSERT_TRUE(durable_replace(how(), "first"));
  EXPECT_EQ(testing::read_text(target()), "first");
  ASSERT_TRUE(durable_replace(how(), "second"));
  EXPECT_EQ(testing::read_text(target()), "second");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});
}

// The mode is the new file's, whatever the replaced file had: less the
// umask, or exactly as asked.
TEST_F(DurableReplaceTest, TheNewFileHasTheModeAsked) {
  const Umask mask(0077);
  testing::write_text(target(), "old");
  fs::permissions(target(), fs::perms(0644));

  DurableReplace shared = how();
  shared.mode = 0644;
  ASSERT_TRUE(durable_replace(shared, "shared"));
  EXPECT_EQ(mode_of(target()), 0600u) << "0644 less the umask 0077";

  DurableReplace exact = how();
  exact.mode = 0640;
  exact.mode_rule = ModeRule::exact;
  ASSERT_TRUE(durable_replace(exact, "exact"));
  EXPECT_EQ(mode_of(target()), 0640u);
  EXPECT_EQ(testing::read_text(target()), "exact");
}

TEST_F(DurableReplaceTest, AFileThatIsKeptStaysAndTheTemporaryGoes) {
  testing::write_text(target(), "existing");
  auto kept = durable_replace(how(WhenPresent::keep), "new");
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().stage, ReplaceStage::rename);
  EXPECT_EQ(kept.error().error.code, EEXIST);
  EXPECT_EQ(testing::read_text(target()), "existing");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});

  fs::remove(target());
  ASSERT_TRUE(durable_replace(how(WhenPresent::keep), "new"));
  EXPECT_EQ(testing::read_text(target()), "new");
}

// A name another file holds is passed over for the next the writer gives.
TEST_F(DurableReplaceTest, ATakenTemporaryNameIsPassedOver) {
  testing::write_text(dir_ / ".writer-tmp-taken", "someone's");
  std::vector<std::string> given = {".writer-tmp-taken", ".writer-tmp-free"};
  DurableReplace clashing = how();
  clashing.temp_names = [&given] {
    std::string name = given.front();
    given.erase(given.begin());
    return name;
  };
  ASSERT_TRUE(durable_replace(clashing, "new"));
  EXPECT_EQ(testing::read_text(dir_ / ".writer-tmp-taken"), "someone's");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{".writer-tmp-taken", "state.json"}));
}

// Each stage that fails before the rename leaves the old file as it was and
// no temporary file, and names the stage and the temporary's name.
TEST_F(DurableReplaceTest, AFailedStageLeavesTheOldFileAndNoTemporary) {
  const struct {
    std::string_view what;
    ReplaceStage stage;
    int code;
    std::function<ReplaceFailure()> fail;
  } cases[] = {
      {"a folder that is not there", ReplaceStage::open_folder, ENOENT,
       [&] {
         DurableReplace elsewhere = how();
         elsewhere.folder = dir_ / "absent";
         return durable_replace(elsewhere, "new").error();
       }},
      {"a folder that cannot be written", ReplaceStage::create, EACCES,
       [&] {
         fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
         ReplaceFailure failure{ReplaceStage::open_folder, IoError::other(""), ""};
         (void)testing::run_without_permission_override([&] {
           failure = durable_replace(how(), "new").error();
           return std::string();
         });
         fs::permissions(dir_.path(), fs::perms::owner_all);
         return failure;
       }},
      {"a file size limit", ReplaceStage::write, EFBIG,
       [&] {
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         const rlimit tiny{2, old.rlim_max};
         const auto previous = ::signal(SIGXFSZ, SIG_IGN);
         ::setrlimit(RLIMIT_FSIZE, &tiny);
         auto failure = durable_replace(how(), "longer than two bytes").error();
         ::setrlimit(RLIMIT_FSIZE, &old);
         ::signal(SIGXFSZ, previous);
         return failure;
       }},
      {"a folder in the file's place", ReplaceStage::rename, EISDIR,
       [&] {
         const fs::path aside = dir_ / "aside";
         fs::rename(target(), aside);
         fs::create_directory(target());
         auto failure = durable_replace(how(), "new").error();
         fs::remove(target());
         fs::rename(aside, target());
         return failure;
       }},
  };
  for (const auto& c : cases) {
    testing::write_text(target(), "old");
    const ReplaceFailure failure = c.fail();
    EXPECT_EQ(failure.stage, c.stage) << c.what;
    EXPECT_EQ(failure.error.code, c.code) << c.what << ": " << failure.error.display();
    if (c.stage == ReplaceStage::write || c.stage == ReplaceStage::rename) {
      EXPECT_TRUE(failure.temp_name.starts_with(kTempPrefix))
          << c.what << ": " << failure.temp_name;
    }
    EXPECT_EQ(testing::read_text(target()), "old") << c.what;
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"}) << c.what;
  }
}

// A failed folder sync comes after the rename: the new file is in place,
// and the failure says so by its stage.
TEST_F(DurableReplaceTest, AFailedFolderSyncLeavesTheNewFileInPlace) {
  testing::write_text(target(), "old");
  fail_folder_syncs_with(EIO);
  auto synced = durable_replace(how(), "new");
  fail_folder_syncs_with(0);
  ASSERT_FALSE(synced);
  EXPECT_EQ(synced.error().stage, ReplaceStage::sync_folder);
  EXPECT_EQ(synced.error().error.code, EIO);
  EXPECT_EQ(testing::read_text(target()), "new");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"state.json"});
}

}  // namespace qm::platform::durable_replace_test
