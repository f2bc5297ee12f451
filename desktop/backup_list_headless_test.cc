// Process-level tests of `list_backup_generations`: the real `quillmark
// --headless` listing generations of real notebooks written to a folder
// destination behind its back, with and without a notebook open.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testing/backup/bundle_generation.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/upload_notebook.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_list_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using destination::BackupManifest;
using testing::generation_id;
using testing::Headless;

// The bytes of the distinct objects the manifests name, as a listing sizes
// them: entries by their keys, snapshots by checksum, the manifests as 0.
double distinct_bytes(
    const std::vector<std::pair<destination::GenerationId, BackupManifest>>& all) {
  // The map is keyed by object, so an object named by two manifests is stored once and counted
  // once: a 28-byte blob under one key adds 28 bytes, not 56.
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [id, manifest] : all) {
    for (const auto& entry : manifest.entries) {
      sizes[destination::entry_object_key(id, entry.path).value().text()] = entry.size;
    }
    sizes[destination::snapshot_object_key(id, manifest.snapshot.sha256).value().text()] =
        manifest.snapshot.size;
  }
  double total = 0;
  for (const auto& [key, size] : sizes) total += static_cast<double>(size);
  return total;
}

// The bytes a run of the bundle at `root` would upload to an empty
// destination, and its database files.
std::uint64_t bundle_upload_bytes(const fs::path& root) {
  // Files lying directly in the root are left out. The database is among them, and database_bytes
  // measures it separately.
  std::uint64_t total = 0;
  for (const char* folder : {"blobs", "attachments", ".settings"}) {
    // A notebook need not have all three folders, and the recursive iterator throws on one that is
    // missing.
    if (!fs::exists(root / folder)) continue;
    for (const auto& file : fs::recursive_directory_iterator(root / folder)) {
      // The iterator yields subfolders too, and only regular files have a size to add.
      if (file.is_regular_file()) total += file.file_size();
    }
  }
  return total;
}
// The write-ahead log can hold commits not yet copied into notebook.db, so its bytes count
// whenever it is present.
std::uint64_t database_bytes(const fs::path& root) {
  std::uint64_t total = fs::file_size(root / "notebook.db");
  if (fs::exists(root / "notebook.db-wal")) total += fs::file_size(root / "notebook.db-wal");
  return total;
}

// Generations are written straight into the destination through folder_, then a separate program
// process lists the same folder by path. The manifests returned by the writes supply the expected
// figures.
class BackupListHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both notebooks get the same blob and settings, so their generations have content in common
    // that a size total could count twice.
    for (testing::UploadNotebook* notebook : {&mine_, &theirs_}) {
      notebook->put_blob("a blob both generations hold");
      notebook->put(testing::kSettingsKey, R"({"theme":"dark"})");
    }
    // Only this notebook holds the large blob, which takes its blob total past 40,000 bytes.
    mine_.put_blob(std::string(40'000, 'm'));
  }
  BackupManifest back_up(const testing::UploadNotebook& notebook, const std::string& id,
                         std::int64_t created_at) {
    return testing::write_bundle_generation(notebook, folder_, id, created_at);
  }
  Json list(Headless& app) {
    return app.ok(
        "list_backup_generations",
        testing::req({{"destination", {{"kind", "path"}, {"path", dest_.path().string()}}}}));
  }
  // Whether this is called before list decides the scope: without it, no generation belongs to an
  // open notebook.
  void open(Headless& app, const testing::UploadNotebook& notebook) {
    app.ok("open_notebook", testing::req({{"path", notebook.root().string()}}));
  }

  testing::TempDir data_;
  testing::TempDir dest_;
  testing::UploadNotebook mine_;
  testing::UploadNotebook theirs_;
  // Members are constructed in declaration order, so this must stay below dest_, whose path it
  // takes.
  FolderTransport folder_{dest_.path(), "destination-id"};
};

// No call to open is made here, so both generations land under other_notebooks and there is no
// space estimate.
TEST_F(BackupListHeadlessTest, WithNoNotebookOpenEveryGenerationIsAnotherNotebooks) {
  const BackupManifest one = back_up(mine_, generation_id(1), 100);
  const BackupManifest two = back_up(theirs_, generation_id(2), 200);
  Headless app(data_.path());
  const Json listed = list(app);
  EXPECT_EQ(listed["generations"], Json::array());
  EXPECT_EQ(listed["scoped_to_open_notebook"], false);
  EXPECT_EQ(listed["space"], nullptr);
  EXPECT_EQ(listed["unreadable"], Json::array());
  EXPECT_EQ(listed["encrypted"], false);
  const Json& others = listed["other_notebooks"];
  ASSERT_EQ(others["generations"].size(), 2u) << listed.dump();
  // The newest comes first: generation 2, made at 200, precedes generation 1, made at 100.
  EXPECT_EQ(others["generations"][0]["id"], generation_id(2));
  EXPECT_EQ(others["generations"][0]["notebook_id"], two.notebook_id);
  EXPECT_EQ(others["generations"][0]["created_at"], 200.0);
  EXPECT_EQ(others["generations"][0]["is_legacy"], false);
  EXPECT_EQ(others["generations"][1]["notebook_id"], one.notebook_id);
  EXPECT_EQ(others["generation_count"], 2);
  EXPECT_EQ(others["disk_size"],
            distinct_bytes({{generation_id(1), one}, {generation_id(2), two}}));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(BackupListHeadlessTest, AnEmptyDestinationCountsEveryBundleFileAsAnUpload) {
  Headless app(data_.path());
  open(app, mine_);
  const Json listed = list(app);
  EXPECT_EQ(listed["generations"], Json::array());
  EXPECT_EQ(listed["other_notebooks"],
            Json::parse(R"({"generations":[],"generation_count":0,"disk_size":0.0})"));
  EXPECT_EQ(listed["scoped_to_open_notebook"], true);
  EXPECT_EQ(listed["unreadable"], Json::array());
  // The files are measured while the program still has the notebook open, so a write-ahead log it
  // keeps is counted. The exact comparison below needs the files unchanged since the listing.
  const std::uint64_t uploads = bundle_upload_bytes(mine_.root());
  const Json& space = listed["space"];
  // The margin is a tenth of the uploads alone, not of the database, and is rounded down by
  // integer division: uploads of 40,105 bytes add 4,010.
  EXPECT_EQ(space["required_for_next_run"],
            static_cast<double>(uploads + database_bytes(mine_.root()) + uploads / 10))
      << listed.dump();
  EXPECT_TRUE(space["available"].is_number()) << listed.dump();
  EXPECT_EQ(space["sufficient"], "sufficient");
  // Either value passes, zero or 64 MiB, so the test does not depend on which one the program
  // reports.
  EXPECT_TRUE(space["reserved"] == 0.0 || space["reserved"] == 67108864.0) << listed.dump();
  EXPECT_EQ(app.finish(), 0);
}

// Two generations of the open notebook share their blobs: both count them,
// neither may reclaim them. A third whose manifest is damaged JSON is
// listed as unreadable and changes neither figure.
TEST_F(BackupListHeadlessTest, SharedBlobsCountForBothAndAnUnreadableGenerationForNeither) {
  const BackupManifest one = back_up(mine_, generation_id(1), 100);
  const BackupManifest two = back_up(mine_, generation_id(2), 200);
  std::uint64_t blobs = 0;
  for (const auto& entry : one.entries) {
    if (entry.path.starts_with("blobs/")) blobs += entry.size;
  }
  // Guards the filter above: if no entry path began with blobs/, the shared figure would lose its
  // blobs and the size checks would prove little.
  ASSERT_GT(blobs, 40'000u);
  const bool same_snapshot = one.snapshot.sha256 == two.snapshot.sha256;
  // Two snapshots with one checksum are a single object, so its bytes are shared as well. With
  // 40,028 bytes of blobs and a 4,096-byte snapshot, the figure is 44,124 if the checksums match
  // and 40,028 if not.
  const double shared = static_cast<double>(blobs + (same_snapshot ? one.snapshot.size : 0));

  Headless app(data_.path());
  open(app, mine_);
  // Taken before the damaged generation exists, so the comparisons below isolate what that
  // generation changes.
  Json before = list(app);
  fs::create_directories(dest_.path() / "generations" / generation_id(3));
  // The text ends inside an open array, so it cannot be parsed as JSON.
  testing::write_text(dest_.path() / "generations" / generation_id(3) / "manifest.json",
                      "{\"notebook_id\": [");
  Json after = list(app);
  ASSERT_EQ(after["unreadable"].size(), 1u) << after.dump();
  EXPECT_EQ(after["unreadable"][0]["id"], generation_id(3));
  EXPECT_TRUE(after["unreadable"][0]["reason"].is_string());
  EXPECT_EQ(after["generations"], before["generations"]);
  EXPECT_EQ(after["other_notebooks"], before["other_notebooks"]);

  const Json& generations = after["generations"];
  ASSERT_EQ(generations.size(), 2u) << after.dump();
  EXPECT_EQ(generations[0]["id"], generation_id(2));
  EXPECT_EQ(generations[1]["id"], generation_id(1));
  for (const Json& generation : generations) {
    // The difference is what deleting this generation alone would not free, because the other
    // generation still names those objects.
    EXPECT_EQ(
        generation["apparent_size"].get<double>() - generation["reclaimable_size"].get<double>(),
        shared)
        << generation.dump();
  }
  EXPECT_EQ(after["other_notebooks"]["generation_count"], 0);
  EXPECT_EQ(app.finish(), 0);
}

// Listed without its key, an encrypted destination shows its sealed
// generations as unreadable, and the listing succeeds.
TEST_F(BackupListHeadlessTest, ALockedDestinationListsItsGenerationsAsUnreadable) {
  testing::must(testing::put_object(folder_, encryption_declaration::object_key(),
                                    testing::test_declaration()),
                "declaration");
  // The envelope wraps folder_ by reference, so sealed objects land in the same folder as the
  // plain declaration written above.
  EnvelopeTransport<FolderTransport&> sealed{folder_, testing::test_backup_key(), 65'536};
  testing::write_bundle_generation(mine_, sealed, generation_id(1));
  // With the passphrase store switched off, the program has nowhere to read a saved passphrase
  // from, whatever the computer running the test holds.
  Headless app(data_.path(), {"env", "QUILLMARK_PASSPHRASE_STORE=disabled"});
  open(app, mine_);
  const Json listed = list(app);
  EXPECT_EQ(listed["encrypted"], true);
  EXPECT_EQ(listed["generations"], Json::array());
  EXPECT_EQ(listed["other_notebooks"]["generations"], Json::array());
  ASSERT_EQ(listed["unreadable"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["unreadable"][0]["id"], generation_id(1));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(BackupListHeadlessTest, GenerationsOfOneSecondListTheGreaterIdFirst) {
  // Written in the order 3, 4, 2. Generations 3 and 4 tie at 500, so the greater id goes first,
  // and 2, made at 400, comes last.
  back_up(mine_, generation_id(3), 500);
  back_up(mine_, generation_id(4), 500);
  back_up(mine_, generation_id(2), 400);
  Headless app(data_.path());
  open(app, mine_);
  const Json listed = list(app);
  std::vector<std::string> ids;
  for (const Json& generation : listed["generations"]) ids.push_back(generation["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{generation_id(4), generation_id(3), generation_id(2)}));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::backup_list_headless_test
