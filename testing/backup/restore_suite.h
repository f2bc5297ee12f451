// The cases of the restore transfer (restore::fetch_to_spool), written once
// and run over every kind of destination, plain and sealed: instantiate the
// suite with a ScriptedDestination over a test destination.
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, RestoreTransfer,
//                                  ScriptedDestination<FolderDestination>);
//
// The programs that instantiate it link the backup engine and the notebook
// test kit.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "backup/engine/restore.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/destination.h"
#include "testing/backup/engine_case.h"

namespace qm::testing {

namespace restore_suite_detail {

namespace fs = std::filesystem;

// Builds the expected sentence from the engine's own error type, with the gate name "restore"
// fixed, so that the cases below compare the whole displayed text.
inline std::string gate(std::string reason) {
  return svc_error::BackupGateFailed{"restore", std::move(reason)}.display();
}

// Every entry below `root`, files as "path=content", folders as "path/",
// in path order.
inline std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string relative = fs::relative(entry.path(), root).string();
    tree.push_back(entry.is_directory() ? relative + "/"
                                        : relative + "=" + read_text(entry.path()));
  }
  // The directory iterator promises no order, so without the sort the comparisons with a
  // written-out list would depend on the file system. An empty root gives an empty list.
  std::ranges::sort(tree);
  return tree;
}

// The digest sha256sum(1) gives of a file.
inline std::string sha256sum(const fs::path& file) {
  // The tool prints the 64 hex digits first and the file name after them. A failed run answers a
  // text naming the file, so two failures on different paths never compare equal.
  const ProgramRun run = run_program({"sha256sum", file.string()});
  return run.status == 0 ? run.out.substr(0, 64) : "sha256sum failed: " + file.string();
}

}  // namespace restore_suite_detail

template <class Destination>
class RestoreTransfer : public EngineCase<Destination> {
 public:
  // A generation at a fresh destination and an empty restore root.
  RestoreTransfer() { std::filesystem::create_directory(root_); }
  // The destination's own folder lies in the case's TMPDIR too.
  void TearDown() override {
    // Members would otherwise outlive TearDown, as they are destroyed with the fixture. Releasing
    // the destination here means it is gone before the base class ends the case.
    destination_.reset();
    EngineCase<Destination>::TearDown();
  }

  // Answers "placed" or the error's text. A snapshot's object key comes from its checksum, a
  // bundle file's from its path. A case can therefore falsify a bundle file's size or checksum and
  // still reach the stored object.
  std::string fetch(const destination::ManifestEntry& entry,
                    restore::RestoredKind kind = restore::RestoredKind::BundleFile) {
    const ObjectKey key = kind == restore::RestoredKind::Snapshot
                              ? this->snapshot_key(*destination_, id_, entry.sha256)
                              : this->entry_key(*destination_, id_, entry.path);
    auto fetched = restore::fetch_to_spool(destination_->transport(), key, root_,
                                           {entry.path, entry.size, entry.sha256, kind});
    return fetched ? "placed" : fetched.error().display();
  }

  // The initializers run in declaration order: writing the manifest needs the destination and the
  // id, so those two must stay above it. The constructor's body then creates the folder that the
  // last member names.
  std::unique_ptr<Destination> destination_ = this->fresh();
  destination::GenerationId id_ = generation_id(1);
  destination::BackupManifest manifest_ = this->write(*destination_, id_);
  std::filesystem::path root_ = this->own() / "restored";
};

TYPED_TEST_SUITE_P(RestoreTransfer);

TYPED_TEST_P(RestoreTransfer, PlacesEveryFileOfAGenerationAsTheSourceHeld) {
  namespace fs = std::filesystem;
  using restore_suite_detail::sha256sum;
  // The source as the run read it: the bundle files and the snapshot.
  const fs::path source = this->own() / "source";
  for (const auto& file : bundle_files()) {
    fs::create_directories((source / file.path).parent_path());
    write_text(source / file.path, file.bytes);
  }
  {
    // The copy is taken while the snapshot object is still alive, and under the name the restore
    // will give it, so the later comparison can look it up by relative path.
    const DatabaseSnapshot taken = this->snapshot();
    fs::copy_file(taken.path, source / "notebook.db");
  }
  // An older file in the way is replaced.
  write_text(this->root_ / "format.json", "an older format.json");

  ASSERT_TRUE(restore::check_restorable(this->manifest_).has_value());
  for (const auto& entry : this->manifest_.entries) EXPECT_EQ(this->fetch(entry), "placed");
  // The manifest keeps the snapshot apart from its entries, so the loop above does not reach it
  // and it needs a fetch of its own kind.
  const auto& snapshot = this->manifest_.snapshot;
  EXPECT_EQ(
      this->fetch({snapshot.path, snapshot.size, snapshot.sha256}, restore::RestoredKind::Snapshot),
      "placed");

  // The loop compares just the files it finds. The sorted list is what notices a missing file, or
  // a spool file left behind.
  std::vector<std::string> restored;
  for (const auto& entry : fs::recursive_directory_iterator(this->root_)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), this->root_);
    restored.push_back(relative.string());
    // Both digests come from the external program, not from the engine, so a mistake in the
    // engine's own hashing would still show here.
    EXPECT_EQ(sha256sum(entry.path()), sha256sum(source / relative)) << relative;
  }
  std::ranges::sort(restored);
  EXPECT_EQ(restored, (std::vector<std::string>{".settings/settings.json",
                                                "attachments/trip/day-1/ticket.txt",
                                                "blobs/ab/abcdef", "format.json", "notebook.db"}));
}

TYPED_TEST_P(RestoreTransfer, AFailedTransferLeavesTheTargetAsItWasAndNoSpool) {
  using namespace restore_suite_detail;
  // The index depends on the order of the manifest's entries. The assertion on the path stops the
  // test if that order changes, as the sizes in the messages below fit this file alone.
  const auto blob = this->manifest_.entries[2];  // 70000 bytes
  ASSERT_EQ(blob.path, "blobs/ab/abcdef");
  struct Case {
    std::string name;
    std::function<void(destination::ManifestEntry&, typename TestFixture::Transport&)> arrange;
    std::string outcome;
  };
  // The first three cases falsify the record and leave the stored object alone. With the size
  // divided by ten, 70000 becomes 7000 and the message names 7001 bytes, not 70000: the transfer
  // was stopped at the first byte too many.
  const std::vector<Case> cases = {
      {"one byte short of the record", [](auto& entry, auto&) { entry.size += 1; },
       gate("'blobs/ab/abcdef' is 70000 bytes, the manifest records 70001")},
      {"the checksum recorded in capitals",
       [](auto& entry, auto&) {
         // The capitals spell the same digest, yet the file is refused: the recorded text has to
         // match exactly.
         std::ranges::transform(entry.sha256, entry.sha256.begin(), ::toupper);
       },
       gate("'blobs/ab/abcdef' does not match its recorded checksum")},
      {"ten times the recorded size, stopped one byte past it",
       [](auto& entry, auto&) { entry.size /= 10; },
       gate("'blobs/ab/abcdef' is 7001 bytes, the manifest records 7000")},
      {"the transfer fails",
       [](auto&, auto& script) {
         // The cases share one transport, whose call counter keeps running. Had three transfers
         // been made so far, this would make the fourth fail.
         script.fail_call(TransportMember::GetToSink, script.calls(TransportMember::GetToSink) + 1,
                          svc_error::DestinationUnavailable{"the link went down"});
       },
       "backup destination is unavailable: the link went down"},
  };
  std::filesystem::create_directories(this->root_ / "blobs/ab");
  write_text(this->root_ / "blobs/ab/abcdef", "what was there");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so one falsified field does not carry over into the next
    // case.
    auto entry = blob;
    c.arrange(entry, this->destination_->transport());
    EXPECT_EQ(this->fetch(entry), c.outcome);
    // Comparing the whole tree shows both that the old content survived and that no spool file or
    // folder was left anywhere below the root.
    EXPECT_EQ(tree_of(this->root_),
              (std::vector<std::string>{"blobs/", "blobs/ab/", "blobs/ab/abcdef=what was there"}));
  }
}

TYPED_TEST_P(RestoreTransfer, WritesOnlyWhatABackupHolds) {
  using namespace restore_suite_detail;
  using restore::RestoredKind;
  // The key, size and checksum used below belong to an object that really is stored, so a refusal
  // can come only from the path and its kind.
  const auto& recorded = this->manifest_.entries.front();
  // The kind matters as much as the path: "notebook.db" is placed as a snapshot and "format.json"
  // as a bundle file in the first test, and here each is refused as the other kind.
  const std::vector<std::pair<std::string, RestoredKind>> refused = {
      {"notebook.db-wal", RestoredKind::BundleFile},
      {".quillmark.lock", RestoredKind::BundleFile},
      {"notebook.db", RestoredKind::BundleFile},
      {"x.db", RestoredKind::Snapshot},
      {"blobs/", RestoredKind::BundleFile},
      {"blobs/../notebook.db-wal", RestoredKind::BundleFile},
      {"format.json", RestoredKind::Snapshot},
  };
  for (const auto& [path, kind] : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(restore::is_restorable_path(path, kind));
    auto fetched =
        restore::fetch_to_spool(this->destination_->transport(),
                                this->entry_key(*this->destination_, this->id_, recorded.path),
                                this->root_, {path, recorded.size, recorded.sha256, kind});
    EXPECT_EQ(fetched ? "placed" : fetched.error().display(),
              gate("'" + path + "' is not a file a backup holds"));
    // The path is put into an otherwise good manifest, so the check of the whole manifest has one
    // thing to object to and must name it in the same words as the transfer does.
    destination::BackupManifest manifest = this->manifest_;
    if (kind == RestoredKind::Snapshot) {
      manifest.snapshot.path = path;
    } else {
      manifest.entries.push_back({path, 1, recorded.sha256});
    }
    auto checked = restore::check_restorable(manifest);
    EXPECT_EQ(checked ? "restorable" : checked.error().display(),
              gate("'" + path + "' is not a file a backup holds"));
  }
  // No transfer was even begun: the refusal has to come before the destination is asked for the
  // object's bytes.
  EXPECT_EQ(this->destination_->transport().calls(TransportMember::GetToSink), 0);
  EXPECT_EQ(tree_of(this->root_), std::vector<std::string>{});
}

// gtest needs each TYPED_TEST_P named in this list and complains at start-up about one left out,
// so a new case must be added here too.
REGISTER_TYPED_TEST_SUITE_P(RestoreTransfer, PlacesEveryFileOfAGenerationAsTheSourceHeld,
                            AFailedTransferLeavesTheTargetAsItWasAndNoSpool,
                            WritesOnlyWhatABackupHolds);

}  // namespace qm::testing
