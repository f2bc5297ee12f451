/*
 * Drives a FolderTransport against real folders in a temporary directory and compares both its
 * answers and the files left on disk. Tests plant files, links and empty folders straight through
 * the file system, call the transport, then list the tree again, so a leftover temporary file or a
 * write through a link shows up as an extra or missing entry. Failures are flattened to short
 * strings so that one comparison covers both kind and text. A second fixture puts a chosen free
 * space in place of the volume's answer for the reserve tests. The last tests check the failure
 * texts, a really full small volume and the refusal of destinations inside a notebook.
 */
#include "backup/transport/folder_transport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "backup/format/lease.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"
#include "platform/owned_temp.h"
#include "testing/backup/streams.h"
#include "testing/backup/transport_conformance.h"
#include "testing/owned_temp_names.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::backup::folder_transport_test {

namespace fs = std::filesystem;
using qm::testing::byte_span;
using qm::testing::key_of;
using qm::testing::TestSink;
using qm::testing::TestSource;

// Goes round the transport on purpose, so a test can plant names and contents that a put would
// refuse or would write differently. Missing parent folders are made first, because an ofstream
// cannot create them.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // bytes are on disk before the next call looks. Opening it also truncates, which lets a test
  // plant the same path again with a shorter body.
  std::ofstream(path, std::ios::binary) << text;
}

// An unreadable file becomes a marker string, so a comparison fails with a visible value instead
// of ending the test on an empty result.
std::string read_text(const fs::path& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : "(unreadable)";
}

// Every entry below `dir`, as paths relative to it (a link as itself).
std::set<std::string> entries_below(const fs::path& dir) {
  std::set<std::string> out;
  // By default this iterator lists a link to a folder but does not descend into it, so what lies
  // behind a link stays out of the set.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The relative path is worked out from the text alone. fs::relative would resolve links first
    // and report a link's target in place of the link.
    out.insert(entry.path().lexically_relative(dir).string());
  }
  return out;
}

// Keeps the listing's own order, in a vector rather than a set, so that comparing the result also
// checks the sorting.
std::vector<std::string> keys_of(const std::vector<ObjectMeta>& listing) {
  std::vector<std::string> out;
  for (const auto& meta : listing) out.push_back(meta.key);
  return out;
}

// Turns any result into one comparable string: "step: reason" for BackupIo, "unavailable: reason"
// for DestinationUnavailable, and the debug form for other errors. A success gives "(succeeded)",
// so a test that expected a failure shows at once what happened instead.
template <class T>
std::string reason_of(const SvcResult<T>& result) {
  if (result) return "(succeeded)";
  if (const auto* io = result.error().template get<svc_error::BackupIo>()) {
    return std::string(io->step.text) + ": " + io->reason;
  }
  if (const auto* gone = result.error().template get<svc_error::DestinationUnavailable>()) {
    return "unavailable: " + gone->reason;
  }
  return result.error().debug();
}

// Members are initialised in the order they are declared: root is built from tmp and folder from
// root, so the order must stay. The transport is constructed before SetUp creates the directory,
// which works because the constructor only has to keep the path.
class FolderTransportTest : public ::testing::Test {
 protected:
  qm::testing::TempDir tmp;
  fs::path root = tmp / "destination";
  FolderTransport folder{root, "destination-id"};

  void SetUp() override { fs::create_directory(root); }
};

TEST_F(FolderTransportTest, AThreeSegmentPutMakesItsFoldersAndLeavesNoTemporaryFile) {
  auto source = TestSource::generated(100'000);
  auto put = folder.put_stream(key_of("generations/0001/manifest.json"), source, 100'000);
  ASSERT_TRUE(put.has_value()) << put.error().debug();
  // The whole tree is compared, not just the object, so a temporary file left in any of the
  // folders would fail here.
  EXPECT_EQ(entries_below(root), (std::set<std::string>{"generations", "generations/0001",
                                                        "generations/0001/manifest.json"}));
  EXPECT_EQ(read_text(root / "generations/0001/manifest.json"),
            TestSource::generated_text(100'000));
}

// The temporary file exists while the reader is read: private, beside the
// target, named for the process that writes it.
TEST_F(FolderTransportTest, TheTemporaryFileIsPrivateAndBesideTheTarget) {
  // A reader that looks into the target's folder each time it is asked for bytes, since the
  // temporary file can be seen only while the put is still running.
  struct Peeking final : ByteReader {
    fs::path dir;
    std::vector<std::pair<std::string, fs::perms>> seen;
    bool done = false;
    IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
      for (const auto& entry : fs::directory_iterator(dir)) {
        seen.emplace_back(entry.path().filename().string(), entry.status().permissions());
      }
      // The first call finds done false, sets it and goes on to give one byte, which matches the
      // declared length of 1. The second call finds it true and reports the end.
      if (std::exchange(done, true)) return 0;
      buffer[0] = 'x';
      return 1;
    }
  } peeking;
  peeking.dir = root / "a";
  fs::create_directory(peeking.dir);
  ASSERT_TRUE(folder.put_stream(key_of("a/b"), peeking, 1).has_value());
  // Two reads with one entry seen in each: the temporary file was there both times, and the target
  // b had not yet appeared beside it.
  ASSERT_EQ(peeking.seen.size(), 2u);
  EXPECT_TRUE(peeking.seen[0].first.starts_with(filesystem::kObjectTempPrefix))
      << peeking.seen[0].first;
  // The process id sits between dashes in the name.
  EXPECT_NE(peeking.seen[0].first.find("-" + std::to_string(::getpid()) + "-"), std::string::npos)
      << peeking.seen[0].first;
  EXPECT_EQ(peeking.seen[0].second, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries_below(peeking.dir), std::set<std::string>{"b"});
}

// The count a put tells as it writes is the size of its temporary file at
// each telling, growing, and the object's length at the last: neither the
// bytes read and still buffered nor a guess at the writer's buffers.
TEST_F(FolderTransportTest, TheWrittenCountIsWhatTheTemporaryFileHolds) {
  // The lengths are 5, which fits in one buffer, and 200,003, which fills three buffers of 65,536
  // and leaves 3,395 bytes over. Neither is a multiple of the buffer size, so the last telling
  // covers a remainder.
  for (const std::uint64_t length : {std::uint64_t{5}, std::uint64_t{3 * 65'536 + 3'395}}) {
    SCOPED_TRACE(length);
    const fs::path dir = root / "w";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> told;  // (count, file size)
    // Measures the temporary file from outside at the moment of each telling. If no such file is
    // found the size stays 0, and the comparison with the count below fails.
    const filesystem::WrittenBytes written = [&](std::uint64_t count) {
      std::uint64_t size = 0;
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().starts_with(filesystem::kObjectTempPrefix)) {
          size = entry.file_size();
        }
      }
      told.emplace_back(count, size);
    };
    // Pieces of 1,000 bytes do not line up with the 65,536-byte buffer, so a count taken per read
    // would differ from the file's size.
    auto source = TestSource::generated(length).in_pieces_of(1'000);
    ASSERT_TRUE(folder.put_stream(key_of("w/object"), source, length, {}, written).has_value());
    ASSERT_FALSE(told.empty());
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_EQ(told[i].first, told[i].second) << "telling " << i;
      if (i > 0) {
        EXPECT_GT(told[i].first, told[i - 1].first) << "telling " << i;
      }
    }
    EXPECT_EQ(told.back().first, length);
    // For 5 bytes this is 0 + 1 = 1 telling; for 200,003 it is 3 + 1 = 4, although the source
    // hands over 201 pieces.
    EXPECT_EQ(told.size(), length / 65'536 + 1) << "once per buffer written, and the last";
  }
}

// Too few bytes and too many must both fail before the temporary file takes the key's place, so
// the earlier object survives whole and the temporary file is gone.
TEST_F(FolderTransportTest, AReaderOfAnotherLengthKeepsTheOldBytes) {
  struct Case {
    std::uint64_t given;
    std::uint64_t declared;
    std::string reason;
  } cases[] = {
      {10, 12, "write: 10 bytes arrived, not the 12 declared"},
      // The whole second read is counted: reading stops past the length.
      {70'000, 65'536, "write: 70000 bytes arrived, not the 65536 declared"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    write_text(root / "x/object", "old bytes");
    auto source = TestSource::generated(c.given);
    auto put = folder.put_stream(key_of("x/object"), source, c.declared);
    EXPECT_EQ(reason_of(put), c.reason);
    EXPECT_EQ(read_text(root / "x/object"), "old bytes");
    EXPECT_EQ(entries_below(root / "x"), std::set<std::string>{"object"});
  }
}

// Keys compare as whole byte strings: Z (0x5A) comes before a (0x61), and the dot (0x2E) before
// the slash (0x2F), so a.txt precedes a/b. Sorting names folder by folder would put the folder a
// ahead of a.txt.
TEST_F(FolderTransportTest, ListsInByteOrder) {
  write_text(root / "a.txt", "1");
  write_text(root / "a/b", "22");
  write_text(root / "Z", "333");
  auto listing = folder.list("");
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  EXPECT_EQ(keys_of(*listing), (std::vector<std::string>{"Z", "a.txt", "a/b"}));
  // The listing gives the size but no checksum, hence the empty optional.
  EXPECT_EQ((*listing)[1], (ObjectMeta{"a.txt", std::nullopt, 1}));
}

// Names no key could carry, and names that are not UTF-8, are left out or
// shown with the replacement character; the temporary files of object
// writes, a live writer's, an ended one's or another computer's, anywhere,
// are no objects.
TEST_F(FolderTransportTest, ListsOnlyFilesWhoseNamesAreKeys) {
  write_text(root / "back\\slash", "x");
  write_text(root / "c:drive", "x");
  write_text(root / "bad\xff", "x");
  fs::create_directory(root / "empty");
  // The name fifo would make a valid key; it is left out because a pipe is not a regular file.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  const std::string prefix(filesystem::kObjectTempPrefix);
  // Three writers at three depths: one that has ended at the top, this live process under
  // generations, and another computer under blobs. The listing hides them all by name, whoever
  // owns them.
  write_text(root / qm::testing::stale_temp_name(prefix), "");
  write_text(root / "generations/g1" / owned_temp::name(prefix), "x");
  write_text(root / "blobs/ab/cd" / qm::testing::foreign_temp_name(prefix), std::string(40, 'x'));
  auto listing = folder.list("");
  ASSERT_TRUE(listing.has_value()) << listing.error().debug();
  EXPECT_EQ(keys_of(*listing), (std::vector<std::string>{"bad\xEF\xBF\xBD"}));
}

// The link leads to a real folder with a real file, so following it would succeed and show. Reads
// and writes report the loop error, while head answers none, since a key behind a link is no
// object.
TEST_F(FolderTransportTest, ALinkAsAMiddleSegmentIsNeverFollowed) {
  const fs::path outside = tmp / "outside";
  fs::create_directory(outside);
  write_text(outside / "secret", "outside bytes");
  fs::create_directory_symlink(outside, root / "linked");

  auto put = folder.put(key_of("linked/planted"), byte_span("data"));
  EXPECT_EQ(reason_of(put),
            "unavailable: filesystem loop or indirection limit (e.g. symlink loop) (os error 40)");
  EXPECT_EQ(entries_below(outside), std::set<std::string>{"secret"});
  EXPECT_EQ(reason_of(folder.get(key_of("linked/secret"))),
            "unavailable: filesystem loop or indirection limit (e.g. symlink loop) (os error 40)");
  auto head = folder.head(key_of("linked/secret"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::nullopt);
  // Unlike an absent key, which deletes successfully, a key behind a link is an error, so the
  // caller does not take the object for removed.
  EXPECT_FALSE(folder.delete_object(key_of("linked/secret")).has_value());
  EXPECT_EQ(read_text(outside / "secret"), "outside bytes");
  auto listing = folder.list("");
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());
}

// Here the link is the last segment, and the operations differ: get and get_to_sink fail, head and
// list act as if nothing were there, and delete removes the link itself.
TEST_F(FolderTransportTest, ALinkAsTheObjectIsNeitherReadNorListedAndDeletedItself) {
  const fs::path target = tmp / "target";
  write_text(target, "outside bytes");
  fs::create_symlink(target, root / "object");

  EXPECT_EQ(reason_of(folder.get(key_of("object"))),
            "unavailable: filesystem loop or indirection limit (e.g. symlink loop) (os error 40)");
  TestSink sink;
  EXPECT_FALSE(folder.get_to_sink(key_of("object"), sink).has_value());
  // The link is refused at opening, so the sink has not been given a single byte.
  EXPECT_EQ(sink.bytes(), "");
  auto head = folder.head(key_of("object"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::nullopt);
  auto listing = folder.list("");
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(listing->empty());

  ASSERT_TRUE(folder.delete_object(key_of("object")).has_value());
  // symlink_status looks at the link itself and answers "not found" without throwing when it is
  // gone.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "object")));
  EXPECT_EQ(read_text(target), "outside bytes");
}

// The finished temporary file takes over the name, so the link's directory entry is replaced.
// Opening the key for writing would instead have gone through to the target.
TEST_F(FolderTransportTest, APutOverALinkReplacesTheLinkNotItsTarget) {
  const fs::path target = tmp / "target";
  write_text(target, "outside bytes");
  fs::create_symlink(target, root / "object");
  ASSERT_TRUE(folder.put(key_of("object"), byte_span("new")).has_value());
  EXPECT_EQ(read_text(target), "outside bytes");
  EXPECT_EQ(read_text(root / "object"), "new");
}

// A delete takes the folders it leaves empty with it, deepest first, and
// stops at the first that still holds something; the root always stays,
// and a link on the way is neither followed nor removed.
TEST_F(FolderTransportTest, ADeleteTakesTheFoldersItEmpties) {
  for (std::string_view key : {"generations/g1/manifest.json", "generations/g2/manifest.json",
                               "attachments/g1/trip/day-1/ticket.txt", "top"}) {
    ASSERT_TRUE(folder.put(key_of(std::string(key)), byte_span("x")).has_value()) << key;
  }
  // This empties generations/g1, which goes, but generations still holds g2 and stays. The next
  // delete empties a chain of four folders, from day-1 up to attachments, and all of them go.
  ASSERT_TRUE(folder.delete_object(key_of("generations/g1/manifest.json")).has_value());
  ASSERT_TRUE(folder.delete_object(key_of("attachments/g1/trip/day-1/ticket.txt")).has_value());
  ASSERT_TRUE(folder.delete_object(key_of("top")).has_value());
  EXPECT_EQ(entries_below(root), (std::set<std::string>{"generations", "generations/g2",
                                                        "generations/g2/manifest.json"}));
  ASSERT_TRUE(folder.delete_object(key_of("generations/g2/manifest.json")).has_value());
  EXPECT_EQ(entries_below(root), std::set<std::string>{});
  EXPECT_TRUE(fs::is_directory(root));

  // An absent object's empty folders go too: what a killed delete left.
  fs::create_directories(root / "blobs" / "ab");
  ASSERT_TRUE(folder.delete_object(key_of("blobs/ab/abcdef")).has_value());
  EXPECT_EQ(entries_below(root), std::set<std::string>{});

  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "empty");
  fs::create_directory_symlink(outside, root / "linked");
  // The folder behind the link is empty and would qualify for removal, so its survival shows that
  // the clean-up does not cross links either.
  EXPECT_FALSE(folder.delete_object(key_of("linked/empty/x")).has_value());
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "linked")));
}

// Taking the lease sweeps every folder objects are written into, the top
// and the layout's folders at any depth, of what killed writes of this
// computer left: a live writer's file, another computer's, a name that is
// not of an object write, anything of the user's outside the layout and
// anything behind a link stay.
TEST_F(FolderTransportTest, TakingTheLeaseSweepsTheLayoutsStaleTemporaries) {
  const std::string prefix(filesystem::kObjectTempPrefix);
  const std::string stale = qm::testing::stale_temp_name(prefix);
  const std::string live = owned_temp::name(prefix);
  const std::string foreign = qm::testing::foreign_temp_name(prefix);
  std::set<std::string> kept;
  // Plants a file that must survive and records it together with each folder above it, because
  // entries_below reports folders too. For generations/g1/object that adds three entries: the
  // file, generations/g1 and generations.
  const auto keep = [&](const std::string& path) {
    write_text(root / path, "x");
    for (fs::path up = path; !up.empty(); up = up.parent_path()) kept.insert(up.string());
  };
  // A stale file at the top and in a folder of each layout folder, at its
  // depth, each beside what stays.
  for (const std::string folder : {"", "generations/g1/", "snapshots/ab/cd/", "blobs/ab/cd/",
                                   "attachments/g1/trip/day-1/", ".settings/g1/"}) {
    // Written without keep, so it is absent from the expected set and the test fails if the sweep
    // leaves it behind.
    write_text(root / (folder + stale), "");
    for (const std::string& name :
         {std::string("object"), live, foreign, std::string(".tmpabcDEF")}) {
      keep(folder + name);
    }
  }
  // These carry the same stale name but lie outside the layout, so they stay. Blobs differs from
  // the layout's blobs only in its capital, which shows that the folder names are matched by case.
  keep("Project scaffold/" + stale);
  keep("Blobs/" + stale);
  const fs::path outside = tmp / "outside";
  write_text(outside / stale, "x");
  fs::create_directory_symlink(outside, root / "blobs" / "linked");
  // Added by hand, since the link is an entry of its own and must outlive the sweep, as must the
  // stale file behind it.
  kept.insert("blobs/linked");

  // The sweep is reached through the lease rather than called directly, so this also checks that
  // taking a lease triggers it. The lease writes its own .lease object, which is therefore
  // expected afterwards.
  ASSERT_TRUE(lease::acquire(folder, "run-1").has_value());
  kept.insert(".lease");
  EXPECT_EQ(entries_below(root), kept);
  EXPECT_EQ(read_text(outside / stale), "x");
}

// A delete killed after its last object and before its folders leaves
// empty folders anywhere in the layout; the next lease removes them, the
// layout's own included once empty, and no folder with a file in it. The
// user's folders beside the layout stay, empty or not, and nothing is
// removed through a link.
TEST_F(FolderTransportTest, TakingTheLeaseRemovesTheLayoutsEmptyFoldersAndNothingElse) {
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside / "empty");
  // The first five are empty parts of the layout and may go; the last four belong to the user and
  // must stay, even where they are empty or differ from a layout name only by a capital.
  for (const char* folder :
       {"generations/g1", "attachments/g1/pdf", "blobs/ab/cd", ".settings/g1", "snapshots",
        "Project scaffold/drafts/empty", "Tax 2026", "Generations/g1", "empty"}) {
    fs::create_directories(root / folder);
  }
  write_text(root / "generations/g2/manifest.json", "{}");
  write_text(root / "Tax 2026/receipts.txt", "receipts");
  fs::create_directory_symlink(outside, root / "blobs" / "linked");
  ASSERT_TRUE(lease::acquire(folder, "run-1").has_value());
  // blobs/ab/cd and blobs/ab are gone, but blobs itself stays because the link still occupies it.
  // snapshots, attachments and .settings held nothing else and went completely.
  EXPECT_EQ(entries_below(root),
            (std::set<std::string>{
                ".lease", "generations", "generations/g2", "generations/g2/manifest.json", "blobs",
                "blobs/linked", "Project scaffold", "Project scaffold/drafts",
                "Project scaffold/drafts/empty", "Tax 2026", "Tax 2026/receipts.txt", "Generations",
                "Generations/g1", "empty"}));
  EXPECT_TRUE(fs::is_directory(outside / "empty"));
  // With the link gone blobs is empty, so the next lease removes it as well.
  fs::remove(root / "blobs" / "linked");
  ASSERT_TRUE(lease::acquire(folder, "run-1").has_value());
  EXPECT_FALSE(fs::exists(root / "blobs"));
}

// Links are refused below the root only; the root itself may be one, so a user can choose a
// destination through a link.
TEST_F(FolderTransportTest, ARootThatIsALinkWorks) {
  const fs::path link = tmp / "link-to-destination";
  fs::create_directory_symlink(root, link);
  FolderTransport linked(link, "destination-id");
  ASSERT_TRUE(linked.put(key_of("a/b"), byte_span("bytes")).has_value());
  auto got = linked.get(key_of("a/b"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, qm::testing::bytes_of("bytes"));
  auto listing = linked.list("");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(keys_of(*listing), std::vector<std::string>{"a/b"});
  EXPECT_EQ(read_text(root / "a/b"), "bytes");
}

// Reads and deletes treat the key as absent, while list, put and the space query report the
// missing folder. The last check makes sure that none of these calls created the folder again,
// which could put objects on the wrong volume when a mount is missing.
TEST_F(FolderTransportTest, AGoneRootIsAbsentForReadsAndUnavailableForWrites) {
  fs::remove(root);
  const std::string gone = "unavailable: destination directory is no longer present.";
  EXPECT_EQ(reason_of(folder.list("")), gone);
  EXPECT_EQ(reason_of(folder.put(key_of("a"), byte_span("x"))), gone);
  EXPECT_EQ(reason_of(folder.available_space()), gone);
  auto got = folder.get(key_of("a"));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is<svc_error::DestinationObjectMissing>()) << got.error().debug();
  auto head = folder.head(key_of("a"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::nullopt);
  EXPECT_TRUE(folder.delete_object(key_of("a")).has_value());
  EXPECT_FALSE(fs::exists(root));
}

// head answers none, but get reports the system's "is a directory" error rather than a missing
// object.
TEST_F(FolderTransportTest, AFolderAtTheKeyIsNoObject) {
  fs::create_directories(root / "a/b");
  auto head = folder.head(key_of("a/b"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::nullopt);
  EXPECT_EQ(reason_of(folder.get(key_of("a/b"))), "unavailable: is a directory (os error 21)");
}

// Of the 200,000 bytes the first chunk of 65,536 is accepted and the second fails. The text has
// the step "stream" and the kind alone, without an error number, unlike the failures of the
// folder's own files.
TEST_F(FolderTransportTest, ASinkFailingOnItsSecondChunkStopsTheStream) {
  write_text(root / "object", TestSource::generated_text(200'000));
  TestSink sink;
  sink.failing_after(65'536, IoError::from_errno(ENOSPC));
  EXPECT_EQ(reason_of(folder.get_to_sink(key_of("object"), sink)), "stream: no storage space");
  EXPECT_EQ(sink.bytes().size(), 65'536u);
}

// The reserve, against a volume that answers a chosen free space.
class FolderReserveTest : public FolderTransportTest {
 protected:
  std::uint64_t free_bytes = 1ull << 40;
  int queries = 0;
  // Works on the same root as folder, but its free space comes from free_bytes at the time of each
  // call, so a test can change it between calls. The counter shows whether the volume was asked at
  // all.
  FolderTransport spaced{root, "destination-id",
                         [this](const fs::path&) -> IoResult<std::uint64_t> {
                           ++queries;
                           return free_bytes;
                         }};
  fs::path reserve = root / ".quillmark-backup-reserve";
};

TEST_F(FolderReserveTest, AShortReserveIsRewrittenWhenThereIsRoom) {
  // One byte short and filled with ones: the size makes it count as not intact, and the ones would
  // show up below if the file were merely extended instead of written anew.
  write_text(reserve, std::string(FolderTransport::kReserveSize - 1, '\1'));
  EXPECT_FALSE(spaced.reserve_intact());
  ASSERT_TRUE(spaced.ensure_reserve().has_value());
  EXPECT_TRUE(spaced.reserve_intact());
  const std::string body = read_text(reserve);
  EXPECT_EQ(body.size(), FolderTransport::kReserveSize);
  EXPECT_EQ(body.find_first_not_of('\0'), std::string::npos);
  // Intact: the volume is not even asked.
  queries = 0;
  ASSERT_TRUE(spaced.ensure_reserve().has_value());
  EXPECT_EQ(queries, 0);
}

TEST_F(FolderReserveTest, NothingIsWrittenWithoutRoomOrAnAnswer) {
  // One byte less than the reserve needs is the nearest case that must write nothing. The call
  // still succeeds, because a folder without a reserve remains usable.
  free_bytes = FolderTransport::kReserveSize - 1;
  ASSERT_TRUE(spaced.ensure_reserve().has_value());
  EXPECT_EQ(queries, 1);
  EXPECT_TRUE(fs::is_empty(root));

  // A failing space query is treated like too little room by ensure_reserve, which succeeds and
  // writes nothing, while available_space passes the same failure on to its caller.
  FolderTransport unanswered(root, "id", [](const fs::path&) -> IoResult<std::uint64_t> {
    return std::unexpected(IoError::from_errno(EIO));
  });
  ASSERT_TRUE(unanswered.ensure_reserve().has_value());
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(reason_of(unanswered.available_space()),
            "unavailable: uncategorized error (os error 5)");
  EXPECT_FALSE(unanswered.reserve_intact());
}

// A full volume is known by the failure's kind, not by its words; and only
// work that frees space has the reserve's room.
TEST_F(FolderReserveTest, TheReserveGivesWayOnlyToAFullVolume) {
  const SvcFileError full = filesystem::unavailable(IoError::from_errno(ENOSPC));
  const SvcFileError over_quota = filesystem::unavailable(IoError::from_errno(EDQUOT));
  const SvcFileError denied = filesystem::unavailable(IoError::from_errno(EACCES));
  const SvcFileError gone =
      svc_error::DestinationUnavailable{std::string(FolderTransport::kRootGone)};
  // Has exactly the words of a full volume but no recorded cause, so code that matched on the text
  // would wrongly give up the reserve.
  const SvcFileError full_in_words_alone =
      svc_error::DestinationUnavailable{filesystem::io_failure(IoError::from_errno(ENOSPC))};
  constexpr LeaseWork kFrees = LeaseWork::frees_space;
  // Each row gives a failure, the lease's work and the reserve's size. Only a full volume or spent
  // quota, space-freeing work and an intact reserve together make it give way; the other rows each
  // break one of these conditions.
  struct Case {
    const char* name;
    const SvcFileError& failure;
    LeaseWork work;
    std::uint64_t reserve_size;  // 0: none
    bool gives_way;
  };
  const Case cases[] = {
      {"full volume", full, kFrees, FolderTransport::kReserveSize, true},
      {"over quota", over_quota, kFrees, FolderTransport::kReserveSize, true},
      {"a backup's lease", full, LeaseWork::brings_objects, FolderTransport::kReserveSize, false},
      {"a restore's lease", full, LeaseWork::reads_only, FolderTransport::kReserveSize, false},
      {"another failure", denied, kFrees, FolderTransport::kReserveSize, false},
      {"folder gone", gone, kFrees, FolderTransport::kReserveSize, false},
      {"words without the kind", full_in_words_alone, kFrees, FolderTransport::kReserveSize, false},
      {"short reserve", full, kFrees, FolderTransport::kReserveSize - 1, false},
      {"no reserve", full, kFrees, 0, false},
  };
  for (const Case& c : cases) {
    // An earlier row may have left its reserve behind. Removing a file that is not there is no
    // error, so this also works after a row that gave way.
    fs::remove(reserve);
    if (c.reserve_size > 0) write_text(reserve, std::string(c.reserve_size, '\0'));
    EXPECT_EQ(spaced.give_way_for(c.failure, c.work), c.gives_way) << c.name;
    // The file must be gone exactly when the answer was true. A refusal leaves even a short
    // reserve in place, and the row without one must not create it.
    EXPECT_EQ(fs::exists(reserve), c.reserve_size > 0 && !c.gives_way) << c.name;
  }
  // Room again: the next look makes it anew.
  ASSERT_TRUE(spaced.ensure_reserve().has_value());
  EXPECT_TRUE(spaced.reserve_intact());
}

TEST_F(FolderReserveTest, AvailableSpaceIsTheVolumesAnswer) {
  free_bytes = 12'345;
  auto space = spaced.available_space();
  ASSERT_TRUE(space.has_value());
  EXPECT_EQ(*space, 12'345u);
  EXPECT_EQ(spaced.destination_id(), "destination-id");
}

// An error made from an errno shows its category and number. One made from a kind alone has no
// number to show, and its own message, "short write", does not appear.
TEST(FolderIoFailure, NamesTheCategoryAndTheCode) {
  EXPECT_EQ(filesystem::io_failure(IoError::from_errno(EACCES)), "permission denied (os error 13)");
  EXPECT_EQ(filesystem::io_failure(IoError::of_kind(IoErrorKind::WriteZero, "short write")),
            "write zero");
}

// A full volume travels as the failure's kind beside the same words.
TEST(FolderIoFailure, AFullVolumeIsKnownByItsKind) {
  // A volume of 1 MiB is small enough to fill for real, so the error comes from the system and not
  // from a stub. Where such a volume cannot be mounted, the test is skipped.
  auto small = qm::testing::mount_small_filesystem(1 << 20);
  if (!small) GTEST_SKIP() << small.error();
  FolderTransport folder(small->root(), "id");
  ASSERT_TRUE(small->fill());
  const std::string body(10'000, 'x');
  auto put = folder.put(key_of("generations/g/manifest.json"), byte_span(body));
  ASSERT_FALSE(put);
  const auto* unavailable = put.error().get<svc_error::DestinationUnavailable>();
  ASSERT_NE(unavailable, nullptr) << put.error().debug();
  // The cause is checked apart from the text, because is_destination_full and the reserve's
  // give_way_for depend on the kind surviving the way up through put.
  EXPECT_EQ(unavailable->cause, svc_error::UnavailableCause(IoErrorKind::StorageFull));
  EXPECT_TRUE(unavailable->out_of_space());
  EXPECT_TRUE(is_destination_full(put.error()));
  EXPECT_EQ(put.error().display(),
            "backup destination is unavailable: no storage space (os error 28)");

  // The counterpart: another error also records its kind, but does not count as a full
  // destination.
  const SvcFileError denied = filesystem::unavailable(IoError::from_errno(EACCES));
  EXPECT_FALSE(is_destination_full(denied));
  EXPECT_EQ(denied.debug(),
            "DestinationUnavailable { reason: \"permission denied (os error 13)\", "
            "io_kind: PermissionDenied }");
}

// A folder counts as a notebook when it holds both format.json and notebook.db as files; empty or
// minimal contents are enough. The check also looks at the folders above the given path, so a
// destination deep inside is refused.
TEST(EnsureOutsideNotebook, RefusesAnyFolderInsideABundle) {
  qm::testing::TempDir tmp;
  const fs::path bundle = tmp / "Notes.quillmark";
  write_text(bundle / "format.json", "{}");
  write_text(bundle / "notebook.db", "");
  const fs::path other = tmp / "Other";
  // Here format.json is a folder, not a file, so Other is no notebook despite its notebook.db.
  fs::create_directories(other / "format.json");
  write_text(other / "notebook.db", "");
  fs::create_directory_symlink(bundle, tmp / "linked-bundle");
  const fs::path only_format = tmp / "OnlyFormat";
  write_text(only_format / "format.json", "{}");

  // The not/yet paths do not exist, so a refusal has to come from an existing folder further up,
  // in one case reached through a link. A path that exists nowhere and the empty path are
  // accepted.
  const struct {
    fs::path path;
    bool refused;
  } cases[] = {
      {bundle, true},
      {bundle / "not/yet", true},
      {tmp / "linked-bundle" / "not/yet", true},
      {other / "backups/here", false},
      {only_format / "backups", false},
      {tmp / "elsewhere", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto checked = filesystem::ensure_outside_notebook(c.path);
    if (c.refused) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().display(),
                "a backup destination cannot be inside a notebook folder");
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().debug();
    }
  }
}

}  // namespace qm::backup::folder_transport_test
