#include "backup/engine/upload_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::backup_run::upload_record_test {
namespace {

namespace fs = std::filesystem;

const std::string kSum(64, 'a');

AcknowledgedUpload upload(std::string key, std::uint64_t size = 3) {
  return {key, key, size, kSum};
}

// The files in `folder`, by name.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

TEST(UploadRecord, KeepsWhatWasAddedAcrossOpeningsUntilDropped) {
  testing::TempDir data;
  const fs::path folder = data / "backup-uploads";
  {
    UploadRecord record(folder, "destination-id", "notebook-id");
    EXPECT_TRUE(record.load().empty());
    record.add(upload("blobs/ab/one"));
    record.add(upload("blobs/cd/two", 7));
  }
  UploadRecord again(folder, "destination-id", "notebook-id");
  // Any byte but NUL may be in a key or a keyed name.
  const AcknowledgedUpload odd{"blobs/a b\n\t\xFF", "blobs/12/34/\x01name", 9, kSum};
  again.add(odd);
  again.add(upload("blobs/ab/one", 5));  // a later line for a key wins
  EXPECT_EQ(again.load(), (AcknowledgedUploads{{"blobs/ab/one", upload("blobs/ab/one", 5)},
                                               {"blobs/cd/two", upload("blobs/cd/two", 7)},
                                               {odd.key, odd}}));
  // Another destination or another notebook has a record of its own.
  EXPECT_TRUE(UploadRecord(folder, "destination-id", "other-notebook").load().empty());
  EXPECT_TRUE(UploadRecord(folder, "other-destination", "notebook-id").load().empty());
  ASSERT_EQ(files_in(folder).size(), 1u);
  again.drop();
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_TRUE(UploadRecord(folder, "destination-id", "notebook-id").load().empty());
}

TEST(UploadRecord, IdsFromOutsideNeverMakeAPath) {
  testing::TempDir data;
  const fs::path folder = data / "records";
  UploadRecord record(folder, "../../escape", "/etc/passwd");
  record.add(upload("blobs/ab/one"));
  EXPECT_EQ(record.file().parent_path(), folder);
  EXPECT_EQ(files_in(folder), std::vector<std::string>{record.file().filename().string()});
  EXPECT_EQ(record.file().filename().string().size(), 64 + std::string(".uploads").size());
}

TEST(UploadRecord, WithoutAFolderNothingIsKept) {
  UploadRecord record({}, "destination-id", "notebook-id");
  record.add(upload("blobs/ab/one"));
  EXPECT_TRUE(record.load().empty());
  EXPECT_TRUE(record.file().empty());
  record.drop();
}

TEST(UploadRecord, ALineACrashCutShortIsPassedOverAndTheNextOneIsWhole) {
  testing::TempDir data;
  UploadRecord record(data.path(), "destination-id", "notebook-id");
  record.add(upload("blobs/ab/one"));
  const std::string whole = testing::read_text(record.file());
  // Cut where the names' hexadecimal is still whole bytes.
  const std::string cut = upload_record::line_of(upload("blobs/cd/two"));
  testing::write_text(record.file(), whole + cut.substr(0, cut.size() - 5));
  EXPECT_EQ(UploadRecord(data.path(), "destination-id", "notebook-id").load(),
            (AcknowledgedUploads{{"blobs/ab/one", upload("blobs/ab/one")}}));
  UploadRecord later(data.path(), "destination-id", "notebook-id");
  later.add(upload("blobs/ef/three"));
  EXPECT_EQ(later.load(), (AcknowledgedUploads{{"blobs/ab/one", upload("blobs/ab/one")},
                                               {"blobs/ef/three", upload("blobs/ef/three")}}));
}

// The disk fills while this run adds its lines: one is cut part-way, the
// ones after it are not written at all. Once there is room again, the next
// line ends the cut piece first and is read whole, as is every line before
// the cut.
TEST(UploadRecord, ALineAfterAWriteCutShortIsWhole) {
  auto small = testing::mount_small_filesystem(1 << 20);
  if (!small) GTEST_SKIP() << small.error();
  UploadRecord record(small->root() / "records", "destination-id", "notebook-id");
  record.add(upload("blobs/00/1000"));
  // The file's first page is its own; the rest of the disk is not.
  ASSERT_TRUE(small->fill());
  const std::size_t line = upload_record::line_of(upload("blobs/00/1000")).size();
  const int added = static_cast<int>(2 * 4096 / line) + 2;
  for (int i = 1; i < added; ++i) record.add(upload("blobs/00/" + std::to_string(1000 + i)));
  const std::uint64_t size = fs::file_size(record.file());
  ASSERT_NE(size % line, 0u) << "no line was cut";
  const std::uint64_t whole = size / line;
  ASSERT_LT(whole, static_cast<std::uint64_t>(added)) << "the disk never filled";
  small->unfill();

  record.add(upload("blobs/zz/after"));
  const AcknowledgedUploads loaded = record.load();
  EXPECT_EQ(loaded.size(), whole + 1);
  EXPECT_TRUE(loaded.contains("blobs/zz/after"));
  EXPECT_TRUE(loaded.contains("blobs/00/" + std::to_string(1000 + whole - 1)));
  EXPECT_FALSE(loaded.contains("blobs/00/" + std::to_string(1000 + whole)));
}

TEST(UploadRecord, LinesThatAreNotWellFormedArePassedOver) {
  const std::string good = upload_record::line_of(upload("blobs/ab/one"));
  EXPECT_EQ(good, "3 " + kSum + " 626c6f62732f61622f6f6e65 626c6f62732f61622f6f6e65 .\n");
  const std::vector<std::string> bad{
      "\n",
      "3 " + kSum + " 626c6f6273 626c6f6273\n",               // no end mark
      "3 " + kSum + " 626c6f6273 626c6f6273 ,\n",             // another
      "3 " + kSum + " 626c6f6273 .\n",                        // three fields
      "3 " + kSum + " 626c6f6273 626c6f6273 626c6f6273 .\n",  // five
      "-3 " + kSum + " 626c6f6273 626c6f6273 .\n",            // a size that is no number
      "3 " + kSum.substr(1) + " 626c6f6273 626c6f6273 .\n",   // a short checksum
      "3 " + std::string(64, 'G') + " 626c6f6273 626c6f6273 .\n",
      "3 " + kSum + " 626c6f627 626c6f6273 .\n",    // half a byte
      "3 " + kSum + " 626C6F6273 626c6f6273 .\n",   // upper case
      "3 " + kSum + "  626c6f6273 626c6f6273 .\n",  // an empty field
  };
  for (const std::string& line : bad) {
    EXPECT_EQ(upload_record::read_lines(line + good),
              (AcknowledgedUploads{{"blobs/ab/one", upload("blobs/ab/one")}}))
        << line;
  }
}

}  // namespace
}  // namespace qm::backup_run::upload_record_test
