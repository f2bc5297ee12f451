// The sweep at open: the program's own temporary names go, and nothing else,
// however close its name; nothing is reached through a link.
#include "svc-file/bundle_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::bundle::bundle_sweep_test {

namespace fs = std::filesystem;

// The names under `root`, relative to it, sorted.
std::vector<std::string> names_under(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    names.push_back(entry.path().lexically_relative(root).string());
  }
  std::ranges::sort(names);
  return names;
}

TEST(BundleSweep, RemovesTheProgramsOwnTemporaryFilesAndNothingElse) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "blobs" / "sha256" / "ab");
  fs::create_directories(root / ".archive");
  const struct {
    std::string name;
    bool swept;
  } cases[] = {
      {"blobs/sha256/.tmpAb3dE9", true},
      {"blobs/sha256/.tmpAb3dE", false},      // five characters
      {"blobs/sha256/.tmpAb3dE9x", false},    // seven
      {"blobs/sha256/.tmpAb-dE9", false},     // not a letter or digit
      {"blobs/sha256/ab/.tmpAb3dE9", false},  // not where a put writes
      {"blobs/sha256/tmpAb3dE9", false},
      {"blobs/.tmpAb3dE9", false},
      {".archive/.tmpZZZZZZ", true},
      {".archive/n.tar.gz", false},
      {".tmpAb3dE9", false},  // the bundle's root: the manifest's, not swept
      {"notebook.db.bak-repair.tmp-12-345-0", true},
      {"notebook.db.bak-repair.tmp-12-345-0-journal", true},
      {"notebook.db.bak-v9.tmp-12-345-1", true},
      {"notebook.db.bak-repair", false},
      {"notebook.db.bak-v9", false},
      {"notebook.db", false},
      {"user.db.bak-repair.tmp-1-2-3", false},
  };
  for (const auto& c : cases) testing::write_text(root / c.name, "x");
  // A folder and a link with one of the names: neither is a file of ours.
  fs::create_directory(root / ".archive" / ".tmpDIRDIR");
  fs::create_symlink(root / "notebook.db", root / "blobs" / "sha256" / ".tmpLINKED");

  EXPECT_EQ(sweep_temporary_files(root), 5u);

  std::vector<std::string> kept{".archive",     ".archive/.tmpDIRDIR",     "blobs",
                                "blobs/sha256", "blobs/sha256/.tmpLINKED", "blobs/sha256/ab"};
  for (const auto& c : cases) {
    if (!c.swept) kept.push_back(c.name);
  }
  std::ranges::sort(kept);
  EXPECT_EQ(names_under(root), kept);
}

TEST(BundleSweep, ASideFolderThatIsALinkIsNotEntered) {
  testing::TempDir dir;
  testing::TempDir elsewhere;
  testing::write_text(elsewhere.path() / ".tmpAb3dE9", "someone else's");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / ".archive");
  fs::create_directory(dir.path() / "blobs");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "blobs" / "sha256");
  EXPECT_EQ(sweep_temporary_files(dir.path()), 0u);
  EXPECT_TRUE(fs::exists(elsewhere.path() / ".tmpAb3dE9"));
}

TEST(BundleSweep, AMissingFolderSweepsNothing) {
  testing::TempDir dir;
  EXPECT_EQ(sweep_temporary_files(dir.path() / "gone"), 0u);
}

}  // namespace qm::bundle::bundle_sweep_test
