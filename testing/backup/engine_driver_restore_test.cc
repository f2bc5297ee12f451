// The engine driver's restore of the newest generation, which the backup
// benchmark times: after two backups, plain and sealed, it restores exactly
// the second one's files and database; and it fails, with the replica
// check's text, on a newest generation whose database is not one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backup/format/encryption_declaration.h"
#include "testing/backup/backup_kill_rounds.h"
#include "testing/backup/written_generation.h"

namespace qm::testing::engine_driver_restore_test {

namespace fs = std::filesystem;

// What one run of the driver left behind: the status that wait() gave, standard output rebuilt
// line by line, and standard error as one text.
struct Ran {
  int status;
  std::string out;
  std::string err;
};

// Runs the engine driver with `words` as its arguments. Output is read to its end before wait(),
// so the driver cannot stall on a full pipe while the test waits for it to exit.
Ran drive(const std::vector<std::string>& words) {
  std::vector<std::string> argv{QM_ENGINE_DRIVER};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess child(argv, {});
  std::string out;
  while (auto line = child.read_line()) out += *line + "\n";
  const int status = child.wait();
  return {status, out, child.stderr_text()};
}

// An empty destination of `kind`: a sealed one declares its encryption.
void prepare(const std::string& kind, const fs::path& folder) {
  // A plain folder needs no preparation. For a sealed one the declaration goes in through the
  // plain transport, so it is stored unsealed.
  if (kind != "sealed-folder") return;
  FolderTransport plain(folder, "destination-id");
  ASSERT_TRUE(put_object(plain, encryption_declaration::object_key(), test_declaration()));
}

TEST(EngineDriverRestore, TheNewestGenerationComesBackWhole) {
  for (const std::string kind : {"folder", "sealed-folder"}) {
    SCOPED_TRACE(kind);
    KillNotebook notebook;
    TempDir destination;
    prepare(kind, destination.path());
    const std::vector<std::string> backup{"backup", kind, notebook.root().string(),
                                          destination.path().string()};
    const Ran first = drive(backup);
    ASSERT_EQ(first.status, 0) << first.err;
    // The added blob makes the second generation differ from the first, so restoring the older one
    // would show as a missing file below.
    notebook.put_blob("a picture added after the first backup");
    const Ran second = drive(backup);
    ASSERT_EQ(second.status, 0) << second.err;

    TempDir restored;
    const Ran restore =
        drive({"restore-latest", kind, destination.path().string(), restored.path().string()});
    ASSERT_EQ(restore.status, 0) << restore.err;
    // Whatever the driver prints before "step list" is cut off; from there on the text must match
    // exactly. Without that line, find() gives npos and substr() throws, which also fails the
    // test. The 1 added to the count is the database snapshot, as in the driver's announcer: three
    // source files make "restored 4 files".
    EXPECT_EQ(restore.out.substr(restore.out.find("step list")),
              "step list\nstep fetch\nrestored " +
                  std::to_string(bundle_source_files(notebook.root()).size() + 1) +
                  " files\nstep replica_check\nchecked the replica\n");
    EXPECT_EQ(bundle_source_files(restored.path()), bundle_source_files(notebook.root()));
    // The databases are compared by their dumps, that is by content and not by the bytes of the
    // files.
    EXPECT_EQ(sqlite_dump(restored.path() / "notebook.db"),
              sqlite_dump(notebook.root() / "notebook.db"));
  }
}

TEST(EngineDriverRestore, ANewestDatabaseThatIsNoneFailsTheReplicaCheck) {
  TempDir destination;
  FolderTransport folder(destination.path(), "destination-id");
  const std::string id = generation_id(1);
  // 4096 bytes that are no SQLite database. The manifest below gives their true size and hash, so
  // the fetch finds nothing amiss and the failure is left to the replica check.
  const std::string not_a_database(4096, 'x');
  destination::BackupManifest manifest;
  manifest.notebook_id = "nb";
  manifest.created_at = 1'760'000'000;
  manifest.source = {18, "test"};
  manifest.snapshot = {"notebook.db", not_a_database.size(), sha256_hex(not_a_database)};
  ASSERT_TRUE(put_object(folder, destination::snapshot_object_key(id, manifest.snapshot.sha256),
                         not_a_database));
  ASSERT_TRUE(put_manifest(folder, id, manifest));

  TempDir restored;
  const Ran restore =
      drive({"restore-latest", "folder", destination.path().string(), restored.path().string()});
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("the replica"), std::string::npos) << restore.err;
  // The driver prints this line when the publish step begins, so its absence shows that the
  // restore stopped before publishing the folder.
  EXPECT_EQ(restore.out.find("checked the replica"), std::string::npos);
}

}  // namespace qm::testing::engine_driver_restore_test
