/*
 * Runs `create_spool_file` over sources that are exact, short, too long or failing, and checks the
 * result from outside: file mode, size and place, a digest from `sha256sum`, and an empty work
 * folder afterwards. Each case points the cache folder at a fresh directory, so whatever is found
 * there was left by that case. The second test covers failures that come before the source is
 * read.
 */
#include "backup/objects/destination_spool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "backup/objects/errors/backup.h"
#include "platform/hex.h"
#include "testing/backup/streams.h"
#include "testing/process/program.h"
#include "testing/test_support.h"
#include "testing/work_folder.h"

namespace qm::backup::destination_spool_test {

namespace fs = std::filesystem;
using testing::TestSource;

// The system's own digest of a file.
std::string sha256sum_of(const fs::path& path) {
  qm::testing::ChildProcess tool({"sha256sum", "-b", path.string()}, {});
  tool.close_input();
  const auto line = tool.read_line();
  EXPECT_EQ(tool.wait(), 0) << tool.stderr_text();
  // The tool prints the digest first, as 64 hexadecimal digits, followed by the file name.
  return line ? line->substr(0, 64) : "";
}

std::string contents_of(const Spool& spool) {
  // Writing left the descriptor's offset at the end of the file, so reading without the seek would
  // give nothing.
  EXPECT_EQ(::lseek(spool.file.fd(), 0, SEEK_SET), 0);
  auto bytes = read_at_most(spool.file.fd(), 1 << 26);
  return bytes.value_or("(unreadable)");
}

// Each case spools into a cache folder of its own (XDG_CACHE_HOME), whose
// work folder must be empty again after a failure.
using testing::work_folder_in;
struct Case {
  std::string name;
  std::uint64_t declared;
  TestSource source;
  std::string reason;  // empty: succeeds
  // Upper bound on the bytes taken from the source, checked only where set: 11 for a declared
  // length of 10, so the copy may look one byte ahead but not drain the ten million.
  std::optional<std::uint64_t> most_taken = std::nullopt;
};

TEST(CreateSpoolFile, SpoolsExactlyTheDeclaredLength) {
  // The length is no multiple of the 65,536-byte read or the 4,099-byte piece, so the copy ends on
  // a partial one. Two pieces of 4,099 make 8,198 bytes, just over the 8,192 the write buffer
  // holds, which forces writes between pieces.
  const std::string million = TestSource::generated_text(1'000'003);
  // The source that fails after 70,000 bytes does so beyond the first 65,536-byte read, when part
  // of the spool can already be on disk and has to be removed.
  Case cases[] = {
      {"empty", 0, TestSource(""), ""},
      {"one byte", 1, TestSource("x"), ""},
      {"a million in odd pieces", 1'000'003, std::move(TestSource(million).in_pieces_of(4'099)),
       ""},
      {"one byte over nothing", 0, TestSource("x"),
       "more than 0 bytes arrived, not the 0 declared"},
      {"seven of ten", 10, TestSource("1234567"), "7 bytes arrived, not the 10 declared"},
      {"ten million over ten", 10, TestSource::generated(10'000'000),
       "more than 10 bytes arrived, not the 10 declared", 11},
      {"one short of a million", 1'000'004, TestSource(million),
       "1000003 bytes arrived, not the 1000004 declared"},
      {"failing midway", 100'000,
       std::move(TestSource::generated(100'000).failing_after(70'000, IoError::from_errno(EACCES))),
       "the source could not be read: permission denied"},
      // An interrupted read is a failure like any other: the source may
      // already have lost the bytes.
      {"interrupted", 10,
       std::move(TestSource("0123456789").failing_after(0, IoError::from_errno(EINTR), true)),
       "the source could not be read: operation interrupted"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    testing::ScopedEnv env("XDG_CACHE_HOME", tmp.path().c_str());
    // A second folder stands in for the shared temporary one, so a spool that landed there would
    // be seen.
    testing::TempDir shared;
    testing::ScopedEnv tmpdir("TMPDIR", shared.path().c_str());
    {
      // The enclosing block ends the spool's life before the last check of the loop, which expects
      // its file to be gone.
      auto spool = destination::create_spool_file(c.source, c.declared);
      if (c.most_taken) {
        EXPECT_LE(c.source.taken(), *c.most_taken);
      }
      if (!c.reason.empty()) {
        ASSERT_FALSE(spool.has_value());
        const auto* io = spool.error().get<svc_error::BackupIo>();
        ASSERT_NE(io, nullptr) << spool.error().debug();
        EXPECT_EQ(io->step.text, "write");
        EXPECT_EQ(io->reason, c.reason);
        // Checked while the failed result is still alive: the removal does not wait for the caller
        // to drop it.
        EXPECT_TRUE(fs::is_empty(work_folder_in(tmp.path())));
        continue;
      }
      ASSERT_TRUE(spool.has_value()) << spool.error().display();
      const fs::path path = spool->file.path();
      // In the program's work folder, never the shared temporary folder.
      EXPECT_EQ(path.parent_path(), work_folder_in(tmp.path()));
      EXPECT_TRUE(fs::is_empty(shared.path()));
      struct stat st{};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask keeps the set-id and sticky bits too, so the mode must be exactly read and write
      // for the owner.
      EXPECT_EQ(st.st_mode & 07777, 0600);
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.declared);
      // The spool's digest was taken from the stream and the tool's from the file, so they agree
      // only if each byte, the flushed tail included, reached the file in order.
      EXPECT_EQ(to_hex(spool->sha256), sha256sum_of(path));
      EXPECT_EQ(contents_of(*spool), c.declared == 1'000'003 ? million
                                     : c.name == "one byte"  ? "x"
                                                             : "");
    }
    EXPECT_TRUE(fs::is_empty(work_folder_in(tmp.path())));
  }
}

TEST(CreateSpoolFile, ReportsWhyNoSpoolCouldBeCreated) {
  testing::TempDir tmp;
  {
    // A plain file where the cache folder should be makes creating the work folder inside it fail.
    testing::write_text(tmp / "plain", "");
    testing::ScopedEnv env("XDG_CACHE_HOME", (tmp / "plain").c_str());
    TestSource source("abc");
    auto spool = destination::create_spool_file(source, 3);
    ASSERT_FALSE(spool.has_value());
    EXPECT_EQ(spool.error().display(),
              "backup failed during write: a spool could not be created: not a directory");
    // The file is created before the first read, so this failure costs the caller none of the
    // stream.
    EXPECT_EQ(source.taken(), 0u);
  }
  {
    testing::TempDir cache;
    testing::ScopedEnv env("XDG_CACHE_HOME", cache.path().c_str());
    const fs::path spools = work_folder_in(cache.path());
    // The work folder is made ahead of the call so that the name can already be taken in it.
    fs::create_directories(spools);
    testing::write_text(spools / ".tmptaken", "");
    TestSource source("abc");
    // The name source gives the same taken name each time, so trying again cannot find a free one
    // and the call has to report the collision.
    auto spool = destination::create_spool_file(source, 3, [] { return std::string(".tmptaken"); });
    ASSERT_FALSE(spool.has_value());
    EXPECT_EQ(spool.error().display(),
              "backup failed during write: a spool could not be created: entity already exists");
    // The single entry is the file put there beforehand: the failed call neither removed it nor
    // added another.
    EXPECT_EQ(std::distance(fs::directory_iterator(spools), fs::directory_iterator()), 1);
  }
}

}  // namespace qm::backup::destination_spool_test
