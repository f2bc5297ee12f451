#include "platform/folder_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm::platform::folder_listing_test {

namespace fs = std::filesystem;
using Kind = FolderEntry::Kind;

// Each entry as (name, kind, size), in name order.
std::vector<std::tuple<std::string, Kind, std::uint64_t>> sorted(std::vector<FolderEntry> entries) {
  std::vector<std::tuple<std::string, Kind, std::uint64_t>> out;
  for (FolderEntry& entry : entries) {
    out.emplace_back(std::move(entry.name), entry.kind, entry.size);
  }
  std::ranges::sort(out);
  return out;
}

// Both listings tell a file, a folder and the rest apart alike; a link is
// neither a file nor a folder, whatever it points to. Only the full one
// reads sizes.
TEST(FolderListing, BothListingsTellTheSameKindsAndOnlyOneReadsSizes) {
  testing::TempDir dir;
  testing::write_text(dir / "file", "12345");
  fs::create_directory(dir / "folder");
  fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
  fs::create_symlink(dir / "file", dir / "link-to-file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  auto full = list_folder(fd.get());
  auto kinds = list_folder_kinds(fd.get());
  ASSERT_TRUE(full.has_value());
  ASSERT_TRUE(kinds.has_value());
  EXPECT_EQ(sorted(*full), (std::vector<std::tuple<std::string, Kind, std::uint64_t>>{
                               {"fifo", Kind::Other, 0},
                               {"file", Kind::File, 5},
                               {"folder", Kind::Folder, 0},
                               {"link-to-file", Kind::Other, 0},
                               {"link-to-folder", Kind::Other, 0}}));
  EXPECT_EQ(sorted(*kinds), (std::vector<std::tuple<std::string, Kind, std::uint64_t>>{
                                {"fifo", Kind::Other, 0},
                                {"file", Kind::File, 0},
                                {"folder", Kind::Folder, 0},
                                {"link-to-file", Kind::Other, 0},
                                {"link-to-folder", Kind::Other, 0}}));
}

}  // namespace qm::platform::folder_listing_test
