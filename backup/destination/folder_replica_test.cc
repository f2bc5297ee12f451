/*
 * Runs open_folder_replica against real temporary folders and checks both the answer and what the
 * call left on disk. The table tests turn each result into one line of text through outcome, which
 * holds either the destination id or the displayed error, and compare it with the expected line.
 * They then look at the marker's bytes, the reserve file or the folder's names, so a refusal that
 * still changed something fails too. Error numbers in the expected texts are those of Linux.
 */
#include "backup/destination/folder_replica.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backup/objects/destination_marker.h"
#include "backup/objects/errors/destination.h"
#include "testing/test_support.h"

namespace qm::destination::folder_replica_test {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;

const std::string kMarker(DestinationMarker::kObjectKey);
const std::string kReserve(FolderTransport::kReserveKey);

// Success and failure share one string so a table can hold either. The "id " prefix marks success,
// and the stored-marker test relies on it to tell accepted cases from refused ones.
std::string outcome(const SvcResult<FolderTransport>& opened) {
  return opened ? "id " + opened->destination_id() : opened.error().display();
}

// The text has to match what a first open writes byte for byte: two-space indent, four lines, no
// newline at the end. The id goes in without JSON escaping, so it must hold no quote or backslash.
std::string marker_text(std::uint32_t version, std::string_view id) {
  return "{\n  \"format_version\": " + std::to_string(version) + ",\n  \"destination_id\": \"" +
         std::string(id) + "\"\n}";
}

// Index 14 is the version digit, the first character of the third group. Hex letters must be lower
// case, and the variant digit at index 19 is not checked.
bool is_uuid_v7_text(const std::string& id) {
  if (id.size() != 36 || id[14] != '7') return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both errors: a dash place without a dash, and a dash anywhere else.
    if (dash != (id[i] == '-')) return false;
    if (!dash && !std::isdigit(static_cast<unsigned char>(id[i])) && (id[i] < 'a' || id[i] > 'f')) {
      return false;
    }
  }
  return true;
}

TEST(OpenFolderReplica, AMissingFolderIsMadeWithItsIdentityAndReserveAndKeepsThemOnTheNextOpen) {
  TempDir dir;
  // Three levels are missing below the temporary folder, so the open has to make the parents as
  // well.
  const fs::path folder = dir / "a" / "b" / "backups";
  auto first = open_folder_replica(folder.string());
  ASSERT_TRUE(first) << first.error().display();
  const std::string id = first->destination_id();
  EXPECT_TRUE(is_uuid_v7_text(id)) << id;
  EXPECT_EQ(first->root(), folder);
  const std::string marker = qm::testing::read_text(folder / kMarker);
  EXPECT_EQ(marker, marker_text(1, id));
  EXPECT_EQ(fs::file_size(folder / kReserve), FolderTransport::kReserveSize);

  // Equal text alone would not show that the second open only read the marker, since writing the
  // same bytes again gives the same text. A rewrite in place would move the modification time, and
  // a replacement by rename would change the inode, so both are compared.
  struct stat before{};
  ASSERT_EQ(::stat((folder / kMarker).c_str(), &before), 0);
  auto second = open_folder_replica(folder.string());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->destination_id(), id);
  EXPECT_EQ(qm::testing::read_text(folder / kMarker), marker);
  struct stat after{};
  ASSERT_EQ(::stat((folder / kMarker).c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(OpenFolderReplica, AStoredMarkerIsReadAndOneThatDoesNotReadIsRefusedAndLeftAlone) {
  const std::string malformed = "backup destination marker is unreadable: ";
  struct Case {
    std::string stored;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {marker_text(0, "old-id"), "id old-id"},
      {marker_text(1, "the-id"), "id the-id"},
      {marker_text(1, " spaced "), "id  spaced "},
      {marker_text(2, "new-id"),
       malformed + "marker format_version 2 is newer than this build supports (1)"},
      {marker_text(1, ""), malformed + "the marker carries no destination id"},
      {marker_text(1, "   "), malformed + "the marker carries no destination id"},
      {"{\"format_version\": 1, ", malformed + "EOF while parsing an object at line 1 column 22"},
      {marker_text(1, "x") + " {}", malformed + "trailing characters at line 4 column 3"},
      {std::string(kMaxMarkerBytes + 1, ' '), malformed + "the marker is larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters so that a failure in the oversized case does not print 65537 spaces.
    SCOPED_TRACE(c.stored.substr(0, 60));
    TempDir dir;
    qm::testing::write_text(dir / kMarker, c.stored);
    const std::string result = outcome(open_folder_replica(dir.path().string()));
    if (c.expected.starts_with(malformed) && c.expected.find(" at line ") != std::string::npos) {
      // The reader's own message is its own; its place is fixed.
      EXPECT_TRUE(result.starts_with(malformed)) << result;
      // Everything from " at line " to the end is compared, so the line and column must both
      // match.
      EXPECT_TRUE(result.ends_with(c.expected.substr(c.expected.find(" at line ")))) << result;
    } else {
      EXPECT_EQ(result, c.expected);
    }
    EXPECT_EQ(qm::testing::read_text(dir / kMarker), c.stored);
    // A marker that is refused ends the open before ensure_reserve, so no reserve file may appear
    // beside it.
    if (!c.expected.starts_with("id ")) {
      EXPECT_FALSE(fs::exists(dir / kReserve));
    }
  }
}

TEST(OpenFolderReplica, WhatIsRefusedBeforeAnythingIsMade) {
  TempDir dir;
  // A folder holding these two files stands in for a notebook bundle. The second case names a path
  // below it that does not exist yet, so the check has to recognise the bundle from a parent
  // folder.
  const fs::path bundle = dir / "Notes.quillmark";
  fs::create_directories(bundle);
  qm::testing::write_text(bundle / "format.json", "{}");
  qm::testing::write_text(bundle / "notebook.db", "");
  const std::string inside = "a backup destination cannot be inside a notebook folder";
  const std::string relative =
      "backup destination is unavailable: create the replica folder: the path is not absolute";
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {bundle.string(), inside},
      {(bundle / "backups" / "deep").string(), inside},
      {"relative/backups", relative},
      {"", relative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(open_folder_replica(c.path)), c.expected);
  }
  // A folder created before the refusal would show up here as a third name, "backups".
  EXPECT_EQ(qm::testing::names_in(bundle),
            (std::vector<std::string>{"format.json", "notebook.db"}));
  // A relative name resolves against the test's working folder, which is where a wrongly accepted
  // path would have been made.
  EXPECT_FALSE(fs::exists("relative"));
}

// Each marker here fails at a different point of read_marker. The directory opens and is refused
// after fstat, the FIFO opens at once because of O_NONBLOCK and is then found not to be a regular
// file, and the link and the socket already fail in openat. None of these is ENOENT, the one error
// that leads to a new identity.
TEST(OpenFolderReplica, AMarkerThatCannotBeReadIsAnErrorAtOnceNeverANewIdentity) {
  const std::string unreadable = "backup destination is unavailable: read the destination marker: ";
  TempDir dir;
  const fs::path folder_there = dir / "folder";
  fs::create_directories(folder_there / kMarker);
  const fs::path fifo_there = dir / "fifo";
  fs::create_directories(fifo_there);
  ASSERT_EQ(::mkfifo((fifo_there / kMarker).c_str(), 0600), 0);
  const fs::path link_there = dir / "link";
  fs::create_directories(link_there);
  // The link's target is a well-formed marker, so following the link would succeed and answer "id
  // borrowed" instead of an error.
  qm::testing::write_text(dir / "elsewhere.json", marker_text(1, "borrowed"));
  fs::create_symlink(dir / "elsewhere.json", link_there / kMarker);
  const fs::path socket_there = dir / "socket";
  fs::create_directories(socket_there);
  const UniqueFd socket = qm::testing::listening_unix_socket(socket_there / kMarker);
  ASSERT_TRUE(socket);

  struct Case {
    fs::path folder;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {folder_there, unreadable + "is a directory (os error 21)"},
      {fifo_there, unreadable + "not a regular file"},
      {link_there,
       unreadable + "filesystem loop or indirection limit (e.g. symlink loop) (os error 40)"},
      {socket_there, unreadable + "uncategorized error (os error 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.filename().string());
    EXPECT_EQ(outcome(open_folder_replica(c.folder.string())), c.expected);
    EXPECT_FALSE(fs::exists(c.folder / kReserve));
  }
}

// A regular file stands where a parent folder is needed, so create_directories fails with ENOTDIR,
// number 20. The history is left at New, which skips the missing-drive refusal and lets the call
// reach the create step.
TEST(OpenFolderReplica, AFolderThatCannotBeMadeIsUnavailable) {
  TempDir dir;
  qm::testing::write_text(dir / "file", "x");
  EXPECT_EQ(outcome(open_folder_replica((dir / "file" / "backups").string())),
            "backup destination is unavailable: create the replica folder: not a directory (os "
            "error 20)");
}

}  // namespace
}  // namespace qm::destination::folder_replica_test
