// Verification over folder destinations, plain and sealed; the same cases
// run against the object store (store_tests/verify_moto_test.cc).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "backup/engine/restore.h"
#include "backup/objects/counting_writer.h"
#include "backup/objects/errors/backup.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/verify_suite.h"

namespace qm::testing {

using VerifyFolderKinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                                           ScriptedDestination<SealedFolderDestination>>;
// Registers each case of the typed suite once per listed kind, under the prefix Folder; a kind
// added to the list runs them all without further code here.
INSTANTIATE_TYPED_TEST_SUITE_P(Folder, VerifyGeneration, VerifyFolderKinds);

}  // namespace qm::testing

namespace qm::verify::verify_test {

namespace fs = std::filesystem;

// The counts sit in a std::map, so the text follows key order and not the order given: nodes is
// passed first and printed last. A negative count keeps its sign, and an empty map gives braces
// with no space.
TEST(VerifyText, RowCountsAreWrittenInTableOrder) {
  EXPECT_EQ(verify_detail::row_counts_text({}), "{}");
  EXPECT_EQ(verify_detail::row_counts_text({{"nodes", 7}, {"canvas_instances", -1}}),
            "{\"canvas_instances\": -1, \"nodes\": 7}");
}

TEST(VerifyText, AnInputOutputFailureIsASnapshotGate) {
  EXPECT_EQ(
      snapshot_io_failure(IoError::from_errno(EACCES)).display(),
      "backup could not be verified after writing (snapshot): Permission denied (os error 13)");
}

// The copy's own disk full is the check that could not be made, whatever
// the transport made of the sink's refusal; a source past its size is not.
TEST(VerifyCopy, AFullLocalDiskIsTheCheckThatCouldNotBeMade) {
  // Every write to /dev/full fails with ENOSPC. The limit of 100 is far above the 4 bytes offered,
  // so the refusal below can only come from the device and not from the size limit.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!full) GTEST_SKIP() << "no /dev/full here";
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  verify_detail::CopySink sink(full.get(), 100);
  EXPECT_FALSE(sink.write(bytes));
  ASSERT_TRUE(sink.local_failure());
  EXPECT_FALSE(sink.over_limit());
  auto copy = verify_detail::make_copy();
  ASSERT_TRUE(copy) << copy.error().display();
  // Taken before the copy is moved away, so that the folder's removal can still be checked
  // afterwards.
  const fs::path folder = copy->folder.path();
  // The stream error is worded differently from the sink's own failure on purpose: the text
  // expected below shows that check_copy answers with local_failure and not with what the
  // transport reported.
  verify_detail::Transfer transfer{
      std::unexpected(svc_error::BackupIo{"stream", "no storage space"}),
      {},
      false,
      sink.local_failure()};
  auto checked = verify_detail::check_copy(std::move(*copy), std::move(transfer), {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().error.display(),
            "backup could not be verified after writing (snapshot): No space left on device (os "
            "error 28)");
  // This value is what makes check_after_writing answer BackupStoredUnchecked instead of a failed
  // gate.
  EXPECT_EQ(checked.error().fault, verify_detail::CheckFault::this_computer);
  EXPECT_FALSE(fs::exists(folder));

  // /dev/null accepts whatever it is given, which leaves the limit of 2 as the only possible cause
  // of a refusal.
  UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  verify_detail::CopySink limited(null.get(), 2);
  // The write that crosses the limit still succeeds, with 4 bytes offered against 2; only the next
  // one is refused. Reaching the limit sets over_limit and leaves local_failure empty, so it stays
  // the destination's fault.
  EXPECT_TRUE(limited.write(bytes));
  EXPECT_FALSE(limited.write(bytes));
  EXPECT_TRUE(limited.over_limit());
  EXPECT_FALSE(limited.local_failure());
}

}  // namespace qm::verify::verify_test

namespace qm::verify::verify_test {

// A folder whose get_to_sink notes how many bytes the receiving sink took.
struct MeasuredFolder {
  SvcResult<std::vector<std::uint8_t>> get(const ObjectKey& key) { return folder.get(key); }
  SvcResult<void> put(const ObjectKey& key, std::span<const std::uint8_t> body) {
    return folder.put(key, body);
  }
  SvcResult<std::optional<ObjectMeta>> head(const ObjectKey& key) { return folder.head(key); }
  SvcResult<std::vector<ObjectMeta>> list(std::string_view prefix) { return folder.list(prefix); }
  SvcResult<void> put_stream(const ObjectKey& key, ByteReader& reader, std::uint64_t declared) {
    return folder.put_stream(key, reader, declared);
  }
  SvcResult<std::uint64_t> get_to_sink(const ObjectKey& key, ByteSink& sink) {
    // Placed between the folder and the caller's sink, so the count is of bytes the sink accepted,
    // not of the object's length. It is stored even when the transfer fails, and each call
    // overwrites the last.
    CountingWriter counting(sink);
    auto streamed = folder.get_to_sink(key, counting);
    taken = counting.total();
    return streamed;
  }

  testing::FolderDestination destination;
  // Bound to the member above, which must therefore be declared first.
  FolderTransport& folder = destination.folder;
  std::uint64_t taken = 0;
};

using Measured = testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>>;

// An object far larger than recorded never lands on the disk whole: the
// copy takes one byte past the recorded size and then refuses the rest.
TEST_F(Measured, ALongerObjectIsStoppedOneBytePastItsRecordedSize) {
  MeasuredFolder measured;
  const auto id = testing::generation_id(1);
  const DatabaseSnapshot taken = snapshot();
  ASSERT_TRUE(testing::put_generation_objects(measured, id, ObjectNaming::plain(), taken, {}));
  auto manifest = testing::manifest_for(taken, {}, "nb");
  // Only the size is falsified. The digest stays true because the snapshot's key is built from it,
  // so the object is still found: with 40960 bytes stored, 4096 would be recorded and the transfer
  // would stop at 4097.
  manifest.snapshot.size /= 10;
  ASSERT_TRUE(testing::put_manifest(measured, id, manifest));

  auto verified = verify_generation(measured, id, ObjectNaming::plain());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().display(),
            "backup could not be verified after writing (snapshot): the snapshot at the "
            "destination is not the size the manifest records");
  // One byte too many is enough to prove the object too long.
  EXPECT_EQ(measured.taken, manifest.snapshot.size + 1);

  const fs::path root = own() / "restored";
  fs::create_directory(root);
  // Restore's download must keep the same bound, and the count checked below is from this second
  // transfer.
  auto fetched = restore::fetch_to_spool(
      measured, *destination::snapshot_object_key(id, taken.sha256), root,
      {"notebook.db", manifest.snapshot.size, taken.sha256, restore::RestoredKind::Snapshot});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(measured.taken, manifest.snapshot.size + 1);
  // The refused download leaves no partial file behind in the root.
  EXPECT_EQ(testing::names_in(root), std::vector<std::string>{});
}

}  // namespace qm::verify::verify_test
