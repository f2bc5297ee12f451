/*
 * Exercises the private temporary files and folders on a real scratch folder, then the mapping
 * from errno values to error kinds and their texts. The lifetime tests keep the path in a variable
 * outside an inner scope, let the owning object go at the closing brace, and then look at the
 * disk. The clash tests pass their own name source, so that a taken name comes up on demand
 * instead of by chance. The last test needs no files and checks the words that the failure tests
 * also compare against.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/fs.h"
#include "testing/test_support.h"

namespace qm::platform::fs_temp_test {

namespace fs = std::filesystem;

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the file
// type, so a plain 0600 or 0700 can be compared. A failed stat is reported but does not stop the
// test; the zeroed struct then gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Ten characters are the four of ".tmp" plus six random ones. The cast to unsigned char matters
// because isalnum is undefined for negative values, which a plain char can hold for bytes above
// 127.
bool is_temp_name(const std::string& name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (const char c : name.substr(4)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

TEST(PrivateTempFile, IsPrivateReadableAndGoneWhenDropped) {
  testing::TempDir dir;
  fs::path where;
  {
    auto file = create_private_temp_file(dir.path());
    ASSERT_TRUE(file.has_value()) << file.error().display();
    where = file->path();
    EXPECT_EQ(where.parent_path(), dir.path());
    EXPECT_TRUE(is_temp_name(where.filename())) << where;
    EXPECT_EQ(mode_of(where), 0600);
    ASSERT_TRUE(write_all(file->fd(), "spooled").has_value());
    // Writing left the offset at 7, just past "spooled", and reading uses the same descriptor;
    // without the seek the read would start at the end and return nothing.
    ASSERT_EQ(::lseek(file->fd(), 0, SEEK_SET), 0);
    auto back = read_at_most(file->fd(), 100);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, "spooled");
    // Moving empties the path held in `file`, so only `moved` still owns the name. The file must
    // survive the move itself and vanish once, when `moved` is destroyed at the end of the scope.
    PrivateTempFile moved = std::move(*file);
    EXPECT_TRUE(fs::exists(where));
  }
  EXPECT_FALSE(fs::exists(where));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PrivateTempFile, PersistKeepsTheFileInPlace) {
  testing::TempDir dir;
  const auto target = dir / "settled";
  testing::write_text(target, "old");
  {
    auto file = create_private_temp_file(dir.path());
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_all(file->fd(), "new").has_value());
    ASSERT_TRUE(file->persist(target).has_value());
  }
  EXPECT_EQ(testing::read_text(target), "new");
  // Exactly one entry may remain: the target. A second one would mean that the temporary name
  // outlived the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(PrivateTempFolder, IsPrivateAndRemovedWithItsContents) {
  testing::TempDir dir;
  fs::path where;
  {
    auto folder = create_temp_folder(dir.path());
    ASSERT_TRUE(folder.has_value()) << folder.error().display();
    where = folder->path();
    EXPECT_TRUE(is_temp_name(where.filename())) << where;
    EXPECT_EQ(mode_of(where), 0700);
    // A file inside a nested folder makes the removal prove itself recursive, since removing a
    // single non-empty folder would fail.
    fs::create_directories(where / "inner");
    testing::write_text(where / "inner" / "copy.db", "bytes");
  }
  EXPECT_FALSE(fs::exists(where));
}

// Every name offered is taken: the creation gives up after exactly
// kTempNameAttempts names with an AlreadyExists failure of its own words.
TEST(PrivateTemp, GivesUpWhenEveryNameIsTaken) {
  testing::TempDir dir;
  testing::write_text(dir / ".tmpAAAAAA", "");
  int asked = 0;
  // Captures the counter by reference, so `asked` ends up as the number of names the creation
  // requested.
  const TempNameSource same = [&asked] {
    ++asked;
    return std::string(".tmpAAAAAA");
  };
  auto file = create_private_temp_file(dir.path(), same);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(asked, kTempNameAttempts);
  EXPECT_EQ(file.error().kind(), IoErrorKind::AlreadyExists);
  EXPECT_EQ(file.error().kind_text(), "entity already exists");
  EXPECT_EQ(file.error().display(), "too many temporary files exist");
  // The file that caused the clashes must still be there and still be empty: a creation that never
  // succeeded owns nothing and may remove nothing.
  EXPECT_EQ(testing::read_text(dir / ".tmpAAAAAA"), "");

  fs::create_directory(dir / ".tmpBBBBBB");
  auto folder = create_temp_folder(dir.path(), [] { return std::string(".tmpBBBBBB"); });
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().display(), "too many temporary files exist");
  EXPECT_TRUE(fs::exists(dir / ".tmpBBBBBB"));
}

// A taken name is passed over, not reported.
TEST(PrivateTemp, TakesTheNextNameAfterAClash) {
  testing::TempDir dir;
  testing::write_text(dir / ".tmpAAAAAA", "taken");
  int asked = 0;
  // The post-increment makes the first call offer the taken name and each later call the free one,
  // so success needs exactly one retry.
  auto file = create_private_temp_file(
      dir.path(), [&asked] { return std::string(asked++ == 0 ? ".tmpAAAAAA" : ".tmpCCCCCC"); });
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path(), dir / ".tmpCCCCCC");
  EXPECT_EQ(testing::read_text(dir / ".tmpAAAAAA"), "taken");
}

// Only a name clash is worth another attempt. A plain file used as the parent gives ENOTDIR and a
// missing parent gives ENOENT, and no other name could cure either.
TEST(PrivateTemp, OtherFailuresEndAtOnce) {
  testing::TempDir dir;
  testing::write_text(dir / "plain", "");
  auto file = create_private_temp_file(dir / "plain");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind_text(), "not a directory");
  auto folder = create_temp_folder(dir / "absent");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind_text(), "entity not found");
}

TEST(IoErrorKind, CategoryTextsFollowErrno) {
  struct Case {
    int code;
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {ENOENT, "NotFound", "entity not found"},
      {EPERM, "PermissionDenied", "permission denied"},
      {EACCES, "PermissionDenied", "permission denied"},
      {EEXIST, "AlreadyExists", "entity already exists"},
      {ENOTDIR, "NotADirectory", "not a directory"},
      {EROFS, "ReadOnlyFilesystem", "read-only filesystem or storage medium"},
      {ELOOP, "FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
      {ENOSPC, "StorageFull", "no storage space"},
      {EDQUOT, "FilesystemQuotaExceeded", "quota exceeded"},
      {EXDEV, "CrossesDevices", "cross-device link or rename"},
      {EHOSTUNREACH, "HostUnreachable", "host unreachable"},
      {EINTR, "Interrupted", "operation interrupted"},
      {EWOULDBLOCK, "WouldBlock", "operation would block"},
      {ENOSYS, "Unsupported", "unsupported"},
      {EPROTO, "Uncategorized", "uncategorized error"},
  };
  // EPROTO stands for the codes without a row of their own, which fall back to Uncategorized.
  // EPERM and EACCES share one kind.
  for (const auto& c : cases) {
    const IoError error = IoError::from_errno(c.code);
    EXPECT_EQ(error.kind_name(), c.name) << c.code;
    EXPECT_EQ(error.kind_text(), c.text) << c.code;
  }
  EXPECT_EQ(IoError::other("short").kind_text(), "other error");
  // An error built from a kind carries no errno, so its kind is the one given, and debug prints
  // the "Custom" form with the description in quotes.
  const IoError zero = IoError::of_kind(IoErrorKind::WriteZero, "failed to write whole buffer");
  EXPECT_EQ(zero.kind_text(), "write zero");
  EXPECT_EQ(zero.debug(), "Custom { kind: WriteZero, error: \"failed to write whole buffer\" }");
  EXPECT_EQ(io_error_kind_text(IoErrorKind::InvalidData), "invalid data");
  EXPECT_EQ(io_error_kind_text(IoErrorKind::UnexpectedEof), "unexpected end of file");
}

}  // namespace qm::platform::fs_temp_test
