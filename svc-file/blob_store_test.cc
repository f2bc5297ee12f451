/*
 * Exercises the blob store against a real temporary folder and SQLite database: `put` from memory
 * and from a descriptor, then `open_blob` and `read_blob`. A store keeps content twice over, as a
 * file named by its SHA-256 and as a row in `blobs`, and many cases remove or corrupt one half to
 * see how `put` reacts. The file is placed before the row is written, which explains why database
 * failures leave a file behind. Log events, error kinds and leftover files are checked along with
 * the results.
 */
#include "svc-file/blob_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/sha256.h"
#include "svc-file/errors/blob.h"
#include "svc-file/errors/database.h"
#include "testing/notebook/blob_store.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of no bytes at all.
constexpr std::string_view kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Both helpers look past the store's own interface, at the table and the folder, so they also
// reveal what a failed `put` has left behind.
class BlobStoreTest : public ::testing::Test, public testing::BlobNotebook {
 protected:
  std::string row_count() { return testing::query_text(conn_, "SELECT count(*) FROM blobs"); }

  // Every file below `blobs/sha256`, as paths relative to it.
  std::vector<std::string> files_on_disk() {
    // Lists regular files of any name, not just `.bin`, so that a leftover temporary file is seen
    // too. The base folder must exist, since the iterator throws otherwise. Iteration order is
    // unspecified, hence the sort.
    std::vector<std::string> out;
    const auto base = dir_ / "blobs" / "sha256";
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), base).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The flag in the event tells whether the file was already there, whereas `PutOutcome::deduped`
// tells whether the row was. The two differ when one half is missing, so callers must pass the
// value meant for the event.
std::string event_line(std::string_view hash, std::uint64_t size, bool deduped) {
  return "event=\"blob_store.put\" hash=\"" + std::string(hash) +
         "\" size=" + std::to_string(size) + " deduped=" + (deduped ? "true" : "false");
}

TEST_F(BlobStoreTest, OpenCreatesTheHashFolder) {
  open_store();
  EXPECT_TRUE(fs::is_directory(dir_ / "blobs" / "sha256"));
}

// A path that runs through a plain file can't be created, hence ENOTDIR. The hash in the error is
// empty because no content is involved yet.
TEST_F(BlobStoreTest, OpenFailsWithBlobIoWhenTheFolderCannotBeMade) {
  testing::write_text(dir_ / "plain", "a file, not a folder");
  auto store = BlobStore::open(dir_ / "plain" / "blobs", conn_);
  ASSERT_FALSE(store.has_value());
  const auto* e = store.error().get<svc_error::BlobIo>();
  ASSERT_NE(e, nullptr) << store.error().debug();
  EXPECT_EQ(e->hash, "");
  EXPECT_EQ(e->source.code, ENOTDIR);
}

TEST_F(BlobStoreTest, PutStoresTheContentUnderItsHash) {
  auto store = open_store();
  // The capture starts after the store is opened and before `put`, so that the lines counted below
  // belong to `put`.
  testing::LogCapture log;
  const std::string content = "hello blob\n";
  auto out = blob_store::put(store, content);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  const std::string hash = sha256_hex(content);
  EXPECT_EQ(*out, (PutOutcome{hash, content.size(), false}));

  // The first two pairs of hex digits name two folder levels, and the file name repeats the full
  // hash: the hash of no bytes, for example, lies at `e3/b0/` under its whole name plus `.bin`.
  const auto path = blob_store::blob_path(store, hash);
  EXPECT_EQ(path,
            dir_ / "blobs" / "sha256" / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".bin"));
  EXPECT_EQ(testing::read_text(path), content);
  EXPECT_EQ(files_on_disk().size(), 1u);  // no temporary file left behind

  // Joins the row into one string to compare it at once: 11 bytes, no references, not deleted,
  // equal timestamps, created within a minute of now. `ifnull` is needed because `||` with a NULL
  // operand makes the whole result NULL.
  EXPECT_EQ(testing::query_text(conn_,
                                "SELECT size_bytes || ',' || refcount || ',' || "
                                "ifnull(deleted_at, 'null') || ',' || (created_at = updated_at) || "
                                "',' || (abs(created_at - unixepoch()) < 60) FROM blobs"),
            "11,0,null,1,1");

  const auto lines = log.lines_for(blob_store::kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO quillmark_svc_file::blob_store: " +
                          event_line(hash, content.size(), false)),
            std::string::npos)
      << lines[0];
}

TEST_F(BlobStoreTest, PutOfNoBytesMakesAnEmptyFileAndRow) {
  auto store = open_store();
  // A default `string_view` has a null data pointer as well as length zero, so this covers both.
  auto out = blob_store::put(store, std::string_view());
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_EQ(*out, (PutOutcome{std::string(kEmptyHash), 0, false}));
  EXPECT_EQ(fs::file_size(blob_store::blob_path(store, kEmptyHash)), 0u);
  EXPECT_EQ(testing::query_text(conn_, "SELECT size_bytes FROM blobs"), "0");
}

TEST_F(BlobStoreTest, StoringTheSameContentTwiceKeepsOneFileAndRow) {
  auto store = open_store();
  testing::LogCapture log;
  const std::string content(100'000, 'q');
  const std::string hash = sha256_hex(content);
  ASSERT_EQ(blob_store::put(store, content).value(), (PutOutcome{hash, 100'000, false}));
  ASSERT_EQ(blob_store::put(store, content).value(), (PutOutcome{hash, 100'000, true}));
  EXPECT_EQ(files_on_disk().size(), 1u);
  EXPECT_EQ(row_count(), "1");
  const auto lines = log.lines_for(blob_store::kTarget);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(event_line(hash, 100'000, true)), std::string::npos) << lines[1];
}

// Deleting the row leaves the file in place. The outcome then says `false`, because a new row was
// inserted, while the event says `true`, because the file was found.
TEST_F(BlobStoreTest, FileWithoutRowGetsItsRowAndTheEventSaysTheFileWasThere) {
  auto store = open_store();
  const std::string content = "orphan file";
  const std::string hash = sha256_hex(content);
  ASSERT_TRUE(blob_store::put(store, content).has_value());
  testing::exec_sql(conn_, "DELETE FROM blobs");

  testing::LogCapture log;
  auto out = blob_store::put(store, content);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_FALSE(out->deduped);
  EXPECT_EQ(row_count(), "1");
  const auto lines = log.lines_for(blob_store::kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(event_line(hash, content.size(), true)), std::string::npos) << lines[0];
}

// The reverse of the case above: the row alone makes the result `deduped`, yet `put` must still
// write the missing file, or the blob would remain unreadable.
TEST_F(BlobStoreTest, RowWithoutFileGetsItsFileBackAndIsDeduped) {
  auto store = open_store();
  const std::string content = "lost file";
  const std::string hash = sha256_hex(content);
  ASSERT_TRUE(blob_store::put(store, content).has_value());
  fs::remove(blob_store::blob_path(store, hash));

  auto out = blob_store::put(store, content);
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_TRUE(out->deduped);
  EXPECT_EQ(testing::read_text(blob_store::blob_path(store, hash)), content);
  EXPECT_EQ(row_count(), "1");
}

TEST_F(BlobStoreTest, RowOfAnotherSizeIsAMismatchAndChangesNothing) {
  auto store = open_store();
  const std::string content = "twelve bytes";
  const std::string hash = sha256_hex(content);
  // Plants a row under the right hash with a size that can't belong to the 12-byte content. The
  // timestamp of 1 would give away any update of the row.
  testing::exec_sql(conn_, "INSERT INTO blobs(hash, size_bytes, created_at, updated_at) VALUES ('" +
                               hash + "', 999, 1, 1)");
  auto out = blob_store::put(store, content);
  ASSERT_FALSE(out.has_value());
  const auto* e = out.error().get<svc_error::BlobSizeMismatch>();
  ASSERT_NE(e, nullptr) << out.error().debug();
  EXPECT_EQ(e->hash, hash);
  EXPECT_EQ(e->stored, 999u);
  EXPECT_EQ(e->supplied, 12u);
  EXPECT_EQ(testing::query_text(conn_, "SELECT size_bytes || ',' || updated_at FROM blobs"),
            "999,1");
  EXPECT_TRUE(fs::exists(blob_store::blob_path(store, hash)));  // the file stays
  // The transaction was rolled back: the connection takes a new one.
  EXPECT_TRUE(blob_store::put(store, "other").has_value());
}

TEST_F(BlobStoreTest, AReadOnlyNotebookIsRefusedWithNothingWritten) {
  // Removing the folder first means that its absence afterwards proves that neither opening nor
  // `put` created it.
  fs::remove_all(dir_ / "blobs");
  auto store = open_store(/*read_only=*/true);
  EXPECT_FALSE(fs::exists(dir_ / "blobs")) << "not even the folder";
  const std::string content = "read-only";
  testing::LogCapture capture;
  auto in_memory = blob_store::put(store, content);
  ASSERT_FALSE(in_memory.has_value());
  EXPECT_TRUE(in_memory.error().is<svc_error::ReadOnlyBundle>()) << in_memory.error().debug();
  const fs::path file = dir_ / "source.bin";
  testing::write_text(file, content);
  auto from_file = blob_store::put(store, UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(from_file.has_value());
  EXPECT_TRUE(from_file.error().is<svc_error::ReadOnlyBundle>()) << from_file.error().debug();
  // The content is read before the refusal: a source that cannot be read
  // fails as it does anywhere.
  auto unreadable =
      blob_store::put(store, UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(unreadable.error().is<svc_error::BlobIo>()) << unreadable.error().debug();

  EXPECT_FALSE(fs::exists(dir_ / "blobs"));
  EXPECT_EQ(row_count(), "0");
  // A refused `put` must not log a store event either.
  EXPECT_EQ(capture.lines_for(blob_store::kTarget), std::vector<std::string>{});
}

TEST_F(BlobStoreTest, DatabaseFailuresAreSqliteErrorsAfterTheFileIsPlaced) {
  auto store = open_store();
  {
    // A holder that abandoned the connection leaves its mutex poisoned.
    auto guard = bundle::lock_connection(conn_);
    ASSERT_TRUE(guard.has_value());
    guard->poison();
  }
  auto poisoned = blob_store::put(store, "poisoned");
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().display(),
            "sqlite error: connection mutex poisoned: poisoned lock: another task failed inside");
  // The file is already in place when the lock fails, and it is not taken back.
  EXPECT_TRUE(fs::exists(blob_store::blob_path(store, sha256_hex("poisoned"))));

  testing::TempDir other;
  // Uses a connection of its own, because `conn_` stays poisoned from here on and already has the
  // `blobs` table.
  auto bare = bundle::open_connection(other / "notebook.db");  // no `blobs` table
  ASSERT_TRUE(bare.has_value());
  auto bare_store = BlobStore::open(other / "blobs", *bare);
  ASSERT_TRUE(bare_store.has_value());
  auto missing_table = blob_store::put(*bare_store, "x");
  ASSERT_FALSE(missing_table.has_value());
  EXPECT_EQ(missing_table.error().display(), "sqlite error: no such table: blobs");
  auto guard = bundle::lock_connection(*bare);
  ASSERT_TRUE(guard.has_value());
  // The failed statement must not leave its transaction open, or the next `put` on this connection
  // could not begin one.
  EXPECT_FALSE(guard->db().in_transaction());
}

TEST_F(BlobStoreTest, FileSourceIsReadFromItsPositionAndClosed) {
  auto store = open_store();
  const std::string content = "skip-this|keep this part";
  testing::write_text(dir_ / "source.txt", content);
  UniqueFd fd(::open((dir_ / "source.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Skips the ten characters of `skip-this|`, so 14 bytes remain. Hash and size must cover just
  // those, which shows that `put` does not rewind the descriptor it is given.
  ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
  // The number is saved because `fd` gives up its descriptor in the move.
  const int raw = fd.get();
  auto out = blob_store::put(store, std::move(fd));
  ASSERT_TRUE(out.has_value()) << out.error().debug();
  EXPECT_EQ(out->hash, sha256_hex("keep this part"));
  EXPECT_EQ(out->size, 14u);
  // `F_GETFD` fails on a closed descriptor. The check must come before the test opens anything
  // else, since the system hands out the lowest free number again.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the store
}

TEST_F(BlobStoreTest, UnreadableSourceIsBlobIoWithNoHashAndLeavesNoTemporaryFile) {
  auto store = open_store();
  UniqueFd folder(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  auto out = blob_store::put(store, std::move(folder));
  ASSERT_FALSE(out.has_value());
  const auto* e = out.error().get<svc_error::BlobIo>();
  ASSERT_NE(e, nullptr) << out.error().debug();
  // The hash is known only once all the content has been read, so a failure during reading has
  // none to report.
  EXPECT_EQ(e->hash, "");
  EXPECT_EQ(e->source.code, EISDIR);
  EXPECT_TRUE(files_on_disk().empty());
}

TEST_F(BlobStoreTest, UnplaceableFileIsBlobIoWithItsHash) {
  auto store = open_store();
  const std::string content = "blocked";
  const std::string hash = sha256_hex(content);
  // A file where the first hash folder should be.
  testing::write_text(dir_ / "blobs" / "sha256" / hash.substr(0, 2), "in the way");
  auto out = blob_store::put(store, content);
  ASSERT_FALSE(out.has_value());
  const auto* e = out.error().get<svc_error::BlobIo>();
  ASSERT_NE(e, nullptr) << out.error().debug();
  EXPECT_EQ(e->hash, hash);
  EXPECT_EQ(files_on_disk(), std::vector<std::string>{hash.substr(0, 2)});  // temp file removed
}

// Eight stores share one folder and one connection and race to insert the same hash. One call must
// report a fresh row and the other seven `deduped`, with no failure when a thread finds that
// another got there first.
TEST_F(BlobStoreTest, ConcurrentStoresOfOneContentInsertOneRow) {
  const std::string content(300'000, 'c');
  constexpr int kThreads = 8;
  std::atomic<int> fresh{0}, deduped{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto store = BlobStore::open(dir_ / "blobs", conn_);
      if (!store) {
        ++failed;
        return;
      }
      auto out = blob_store::put(*store, content);
      if (!out)
        ++failed;
      else if (out->deduped)
        ++deduped;
      else
        ++fresh;
    });
  }
  // The threads use the counters and the content by reference, so they must be joined before the
  // counters are read or the locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(deduped.load(), kThreads - 1);
  EXPECT_EQ(row_count(), "1");
  EXPECT_EQ(files_on_disk().size(), 1u);
}

TEST_F(BlobStoreTest, OpenBlobAcceptsOnlyLowerCaseHexOfLength64) {
  auto store = open_store();
  const std::string valid(kEmptyHash);
  std::string upper = valid;
  // The three edits test the edges of the digit check: `E` is a hex digit in the wrong case, `g`
  // is the first letter past `f`, and `/` comes just before `0` in ASCII. The `../` case keeps the
  // length at 64 (3 + 61), so the characters must be what refuses it.
  upper[0] = 'E';
  std::string with_g = valid;
  with_g[10] = 'g';
  for (const std::string& bad :
       {valid.substr(0, 63), valid + "0", upper, with_g, std::string(), std::string(64, ' '),
        valid.substr(0, 63) + "/", std::string("../") + valid.substr(3)}) {
    auto r = blob_store::open_blob(store, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().is<svc_error::InvalidBlobHash>()) << bad;
    auto read = blob_store::read_blob(store, bad);
    ASSERT_FALSE(read.has_value()) << bad;
    EXPECT_TRUE(read.error().is<svc_error::InvalidBlobHash>()) << bad;
  }
  // A well-formed hash with nothing stored under it is a different error from a malformed one.
  auto missing = blob_store::read_blob(store, valid);
  ASSERT_FALSE(missing.has_value());
  const auto* e = missing.error().get<svc_error::BlobMissingOnDisk>();
  ASSERT_NE(e, nullptr) << missing.error().debug();
  EXPECT_EQ(e->hash, valid);
}

// A notebook from elsewhere may hold anything under a blob's name; a FIFO
// with no writer must fail at once instead of hanging the command.
TEST_F(BlobStoreTest, WhatIsNotARegularFileUnderABlobsNameIsBlobIo) {
  auto store = open_store();
  // Both names are valid hex of the right length, so they pass the hash check and reach the file
  // system.
  const std::string fifo_hash(64, 'f'), folder_hash(64, 'd');
  const auto fifo = blob_store::blob_path(store, fifo_hash);
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Creates a folder at the full blob path, including the `.bin` name.
  fs::create_directories(blob_store::blob_path(store, folder_hash));

  struct Case {
    std::string hash;
    // Code 0 means that no operating-system error lies behind the refusal: the FIFO is turned away
    // for its type.
    int code;
  } cases[] = {{fifo_hash, 0}, {folder_hash, EISDIR}};
  for (const auto& c : cases) {
    auto read = blob_store::read_blob(store, c.hash);
    ASSERT_FALSE(read.has_value()) << c.hash;
    const auto* e = read.error().get<svc_error::BlobIo>();
    ASSERT_NE(e, nullptr) << read.error().debug();
    EXPECT_EQ(e->hash, c.hash);
    EXPECT_EQ(e->source.code, c.code) << e->source.description;
  }
}

TEST_F(BlobStoreTest, ReadBlobReturnsExactlyTheStoredBytes) {
  auto store = open_store();
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{65'536}, std::size_t{200'000}}) {
    std::string content(size, '\0');
    // The pattern repeats after 251 bytes, which does not divide 65,536 (remainder 25), so a chunk
    // of that size that was lost or read twice would shift the bytes and be noticed.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 131 % 251);
    auto put = blob_store::put(store, content);
    ASSERT_TRUE(put.has_value()) << put.error().debug();
    auto read = blob_store::read_blob(store, put->hash);
    ASSERT_TRUE(read.has_value()) << read.error().debug();
    EXPECT_EQ(*read, content) << size;
  }
}

TEST_F(BlobStoreTest, BlobReaderServesSmallReadsFromItsBuffer) {
  auto store = open_store();
  std::string content(20'000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  const auto hash = blob_store::put(store, content).value().hash;
  auto reader = blob_store::open_blob(store, hash);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(reader->remaining().value(), 20'000u);
  std::string got;
  std::uint8_t small[100];
  ASSERT_EQ(reader->read(small).value(), 100u);
  got.append(reinterpret_cast<char*>(small), 100);
  // `remaining` must count what the caller has not received yet, 20,000 - 100, even if the reader
  // has already fetched more from the file into its buffer.
  EXPECT_EQ(reader->remaining().value(), 19'900u);
  std::vector<std::uint8_t> large(30'000);
  // A read may return fewer bytes than the 30,000 there is room for, so the loop goes on until 0
  // marks the end. Comparing the joined pieces shows that nothing is lost between buffered and
  // later reads.
  for (;;) {
    const std::size_t n = reader->read(large).value();
    if (n == 0) break;
    got.append(reinterpret_cast<char*>(large.data()), n);
  }
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace qm
