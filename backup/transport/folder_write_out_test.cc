// An object's file is written out as it is written: each byte started out
// once, in order, and never more than the bound of them waiting for the
// disk, through the folder destination's own write; a failed write-out
// fails the write and leaves nothing behind.
#include "backup/transport/folder_write_out.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "backup/objects/errors/destination.h"
#include "backup/transport/folder_files.h"
#include "backup/transport/folder_transport.h"
#include "testing/backup/streams.h"
#include "testing/test_support.h"

namespace qm::filesystem::folder_write_out_test {

using qm::testing::key_of;
using qm::testing::TestSource;

constexpr std::uint64_t kMiB = 1'048'576;

// A disk that only notes what it is asked, the bytes of the file at each
// call (so the most that waited for it), and fails its `fail_at`th call.
class NotingDisk final : public DiskWrites {
 public:
  IoResult<void> start(int fd, std::uint64_t from, std::uint64_t length) override {
    if (auto failed = call(fd)) return std::unexpected(*failed);
    EXPECT_EQ(from, started) << "stretches are started in order, each once";
    started = from + length;
    return {};
  }
  IoResult<void> wait(int fd, std::uint64_t from, std::uint64_t length) override {
    if (auto failed = call(fd)) return std::unexpected(*failed);
    EXPECT_LE(from + length, started) << "a stretch is started before it is waited for";
    EXPECT_EQ(from, on_disk) << "waits follow one another";
    on_disk = from + length;
    return {};
  }
  IoResult<void> flush(int fd) override {
    if (auto failed = call(fd)) return std::unexpected(*failed);
    ++flushes;
    last_flush = size_of(fd) - on_disk;
    on_disk = size_of(fd);
    return {};
  }

  std::uint64_t started = 0;
  std::uint64_t on_disk = 0;
  std::uint64_t most_waiting = 0;
  std::uint64_t last_flush = 0;
  int calls = 0;
  int flushes = 0;
  int fail_at = 0;  // 0: never

 private:
  static std::uint64_t size_of(int fd) {
    struct stat st{};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return static_cast<std::uint64_t>(st.st_size);
  }
  std::optional<IoError> call(int fd) {
    most_waiting = std::max(most_waiting, size_of(fd) - on_disk);
    if (++calls == fail_at) return IoError::from_errno(EIO);
    return std::nullopt;
  }
};

std::string body_of(std::uint64_t size) {
  std::string body(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  return body;
}

TEST(FolderWriteOut, EveryStretchGoesOutAsItFillsAndTheFlushWaitsForTheLastOnes) {
  struct Case {
    std::uint64_t size;
    std::uint64_t last_flush;  // the bytes the final flush found waiting
  };
  const std::uint64_t stretch = WriteOut::kStretch;
  for (const Case& c : {Case{1000, 1000}, Case{stretch, stretch}, Case{2 * stretch, stretch},
                        Case{9 * stretch + 12'345, stretch + 12'345}, Case{24 * kMiB, stretch}}) {
    SCOPED_TRACE(c.size);
    testing::TempDir dir;
    FolderTransport folder(dir.path(), "d");
    const auto body = body_of(c.size);
    TestSource source(body);
    source.in_pieces_of(100'000);  // pieces that straddle the stretches
    NotingDisk disk;
    ASSERT_TRUE(folder.put_stream(key_of("blobs/ab/big"), source, body.size(), {}, {}, disk));

    EXPECT_EQ(read_file(dir / "blobs/ab/big").value(), body);
    EXPECT_EQ(disk.started, c.size / stretch * stretch) << "every whole stretch started";
    EXPECT_EQ(disk.flushes, 1);
    EXPECT_EQ(disk.last_flush, c.last_flush);
    EXPECT_LE(disk.most_waiting, WriteOut::kUnflushedBound);
  }
}

TEST(FolderWriteOut, AFailedWriteOutFailsTheWriteAndLeavesNothing) {
  // The first start, the first wait, the flush of a 5-stretch object.
  for (const int fail_at : {1, 3, 10}) {
    SCOPED_TRACE(fail_at);
    testing::TempDir dir;
    FolderTransport folder(dir.path(), "d");
    ASSERT_TRUE(folder.put(key_of("blobs/ab/big"), testing::byte_span("old")));
    const auto body = body_of(5 * WriteOut::kStretch + 1);
    TestSource source(body);
    NotingDisk disk;
    disk.fail_at = fail_at;
    const auto put = folder.put_stream(key_of("blobs/ab/big"), source, body.size(), {}, {}, disk);
    ASSERT_FALSE(put.has_value());
    const auto* unavailable = put.error().get<svc_error::DestinationUnavailable>();
    ASSERT_NE(unavailable, nullptr) << put.error().debug();
    EXPECT_EQ(unavailable->reason, "uncategorized error (os error 5)");
    EXPECT_EQ(read_file(dir / "blobs/ab/big").value(), "old");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "blobs/ab")) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"big"}) << "no temporary file is left";
  }
}

TEST(FolderWriteOut, TheSystemsDiskTakesAFileThroughEveryStep) {
  testing::TempDir dir;
  FolderTransport folder(dir.path(), "d");
  const auto body = body_of(3 * WriteOut::kStretch + 5);
  TestSource source(body);
  ASSERT_TRUE(folder.put_stream(key_of("snapshots/s"), source, body.size()));
  EXPECT_EQ(read_file(dir / "snapshots/s").value(), body);
}

}  // namespace qm::filesystem::folder_write_out_test
