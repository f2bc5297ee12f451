// The restore command over real folder destinations, plain and encrypted:
// generations written as a backup run leaves them, restored into folders of
// the case's own, with the moments the command cannot control (the free
// space, another writer just before the target is published) injected.
#include "api-host/backup/backup_dispatch_restore.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api-host/backup/backup_dispatch.h"
#include "api-host/backup/backup_dispatch_restore_target.h"
#include "api-host/notebook_state.h"
#include "backup/destination/destination_dispatch_open.h"
#include "backup/destination/folder_replica.h"
#include "backup/destination/key_witness.h"
#include "backup/engine/encryption.h"
#include "backup/format/key_material.h"
#include "backup/format/key_store.h"
#include "testing/backup/encryption_kit.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/kill_rounds.h"
#include "testing/backup/memory_secret_store.h"

namespace qm::backup_dispatch::backup_dispatch_restore_test {

namespace fs = std::filesystem;
using destination::BackupManifest;
using destination::GenerationId;
using testing::names_in;

constexpr std::string_view kLifecycle = "quillmark.bundle_lifecycle";

// The failure as the front end reads it: step and message; "passed" for
// none.
template <class T>
std::string failure_of(const RestoreResult<T>& result) {
  // Success also becomes text, so a case that expected a refusal shows "passed" beside the
  // sentence it wanted.
  if (result) return "passed";
  return std::string(step_word(result.error().step)) + ": " + result.error().message;
}

// Each case gets a folder destination at dest_, an existing parent folder at parent_ and command
// parts built on app_, all below its own folder. Cases write generations with put_generation or
// write_to, run the command through restore(), then look at three things: the answer, what parent_
// and the destination now hold, and the lifecycle events in log_.
class RestoreCommand
    : public testing::EngineCase<testing::ScriptedDestination<testing::FolderDestination>> {
 protected:
  // The parent must exist before any request, as canonical_parent refuses a missing folder. The
  // body runs after the member initializers, so the paths below are already set.
  RestoreCommand() {
    fs::create_directories(parent_);
    fs::create_directories(app_);
    folder_.emplace(destination::open_folder_replica(dest_.string()).value());
  }

  // Writes generation `id` to the folder destination as a run would, with
  // the manifest as `edit` leaves it.
  BackupManifest put_generation(const GenerationId& id, std::string notebook_id = "nb-1",
                                void (*edit)(BackupManifest&) = nullptr) {
    return write_to(*folder_, id, ObjectNaming::plain(), std::move(notebook_id), edit);
  }
  // Stores the objects first and applies `edit` only to the manifest, so a case can make the
  // manifest disagree with what is stored. `edit` is a plain function pointer: a lambda passed to
  // it cannot capture. The edited manifest is returned, so sizes summed from it match the stored
  // one.
  template <class T>
  BackupManifest write_to(T& transport, const GenerationId& id, const ObjectNaming& naming,
                          std::string notebook_id, void (*edit)(BackupManifest&) = nullptr) {
    const DatabaseSnapshot taken = snapshot();
    const auto files = testing::bundle_files();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
    // return a manifest.
    EXPECT_TRUE(testing::put_generation_objects(transport, id, naming, taken, files).has_value());
    auto manifest = testing::manifest_for(taken, files, std::move(notebook_id));
    if (edit) edit(manifest);
    EXPECT_TRUE(testing::put_manifest(transport, id, manifest).has_value());
    return manifest;
  }

  // Encrypts the destination, remembers its passphrase as unlocking does,
  // and answers its sealed transport.
  EnvelopeTransport<FolderTransport> encrypt() {
    // Works on a second replica of the same folder, because the transport is moved into the sealed
    // one. folder_ stays open and plain, so cases write sealed generations through the returned
    // transport instead.
    auto sealed = encryption::establish_encryption(
        destination::open_folder_replica(dest_.string()).value(), testing::test_passphrase(),
        SecretBytes(key_material::random_bytes(32)), testing::kQuickCosts);
    EXPECT_TRUE(sealed.has_value()) << sealed.error().debug();
    const std::string id(sealed->inner().destination_id());
    // The witness is kept under app_ and the passphrase goes to the session's key store, the same
    // two that parts_ carries. A later restore can therefore open the sealed destination although
    // its request holds no passphrase.
    destination::KeyWitness witness = destination::key_witness::load(app_);
    destination::key_witness::record_key_holder(app_, witness, session_.key_store(), id,
                                                testing::test_passphrase());
    return std::move(*sealed);
  }

  // A request that passes the name and placement checks as it stands; cases that need a different
  // parent or a saved destination overwrite that field afterwards.
  RestoreRequest request(std::string generation, std::string name = "Trip copy") const {
    return {DestinationPath{dest_.string()}, std::move(generation), parent_.string(),
            std::move(name)};
  }
  RestoreResult<RestoreOutcomeDto> restore(const RestoreRequest& req,
                                           const RestoreSeams& seams = {}) {
    return restore_backup_generation_using(req, parts_, seams);
  }

  // The restored folder carries the suffix the command adds to the name: "Trip copy" becomes "Trip
  // copy.quillmark" in parent_.
  fs::path target(std::string_view name = "Trip copy") const {
    return parent_ / (std::string(name) + ".quillmark");
  }
  // The bundle files a generation holds, by path.
  static std::map<std::string, std::string> bundle_files() {
    // Keyed by path, the same shape as files_below gives, so a restored tree can be compared whole
    // whatever order the files were listed in.
    std::map<std::string, std::string> files;
    for (const auto& file : testing::bundle_files()) files[file.path] = file.bytes;
    return files;
  }

  std::shared_ptr<testing::MemorySecretStore> secrets_ =
      std::make_shared<testing::MemorySecretStore>();
  // Declared ahead of the rest, under the case's own folder (not TMPDIR).
  fs::path app_ = own() / "app";
  BackupSession session_{app_, PassphraseStorePolicy::automatic(), secrets_};
  NotebookHandle notebook_;
  AppDataFolder app_data_{app_};
  // Built from the three members above it, so it has to stay declared after them: members are
  // initialized in declaration order.
  BackupCommandParts parts_{session_, notebook_, app_data_, {}};
  fs::path dest_ = own() / "destination";
  fs::path parent_ = own() / "restores";
  std::optional<FolderTransport> folder_;
  const std::string id1_ = testing::generation_id(1);
  testing::LogCapture log_;
};

TEST_F(RestoreCommand, TheRequestIsCheckedInOrderBeforeTheDestinationIsOpened) {
  // The existing file gets past path resolution and fails the folder test, while the missing path
  // fails resolution itself and is answered with the system's own error text.
  testing::write_text(own() / "a-file", "x");
  const std::string missing = (own() / "missing").string();
  const std::string file = (own() / "a-file").string();
  const std::string inside = (dest_ / "generations").string();
  // The folder has to exist, or the parent check would answer before the placement check is
  // reached.
  fs::create_directories(inside);
  // Rows with several faults pin the order of the checks. The first has a bad id, a bad name and a
  // relative parent and is answered for the id; the next three keep the relative parent and are
  // answered for the name. "Legacy" with a capital is not the special word and is judged as a
  // UUID. No legacy generation is stored here, yet no row is answered for that, so these checks
  // come before the lookup.
  const struct {
    const char* generation;
    const char* name;
    std::string parent;
    std::string answer;
  } cases[] = {
      {"Legacy", ".x", "relative",
       "generation_not_found: backup generation identifier is invalid: generation id is not a "
       "UUID"},
      {"legacy", "   ", "relative", "restore_name_rejected: enter a name for the restored folder"},
      {"legacy", ".x", "relative", "restore_name_rejected: a folder name cannot start with a dot"},
      {"legacy", "a/b", "relative", "restore_name_rejected: a folder name cannot contain / or \\"},
      {"legacy", "ok", "relative/restores",
       "destination_unavailable: the folder you chose could not be used: the path is not "
       "absolute"},
      {"legacy", "ok", "",
       "destination_unavailable: the folder you chose could not be used: the "
       "path is not absolute"},
      {"legacy", "ok", missing,
       "destination_unavailable: the folder you chose could not be used: No such file or "
       "directory (os error 2)"},
      {"legacy", "ok", file,
       "destination_unavailable: the folder you chose could not be used: it is not a folder"},
      {"legacy", "ok", dest_.string(),
       "restore_target_forbidden: a backup cannot be restored inside the backup destination "
       "itself"},
      {"legacy", "ok", inside,
       "restore_target_forbidden: a backup cannot be restored inside the backup destination "
       "itself"},
  };
  for (const auto& c : cases) {
    RestoreRequest req = request(c.generation, c.name);
    req.into_parent_dir = c.parent;
    EXPECT_EQ(failure_of(restore(req)), c.answer)
        << c.generation << " " << c.name << " " << c.parent;
  }
  // A saved destination is not a folder the parent could lie in: the same
  // parent passes on to the open, which knows no such entry.
  RestoreRequest saved = request("legacy");
  saved.destination = RegisteredDestination{"no-such-entry"};
  saved.into_parent_dir = inside;
  EXPECT_EQ(step_word(restore(saved).error().step), "destination_not_configured");
  // Looked at once after all the requests, so a single event or folder left by any of them fails
  // the case.
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle), std::vector<std::string>{});
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{});
}

TEST_F(RestoreCommand, AGenerationIsRestoredWholeUnderItsTrimmedName) {
  // An older generation with another notebook id lies beside the wanted one; "nb-1" in the answer
  // shows that the requested id made the choice.
  put_generation(testing::generation_id(0), "nb-0");
  put_generation(id1_);
  // The expected bytes come from a fresh snapshot, not from the destination. This relies on two
  // snapshots of the unchanged database being identical.
  const std::string expected_db = [&] {
    const DatabaseSnapshot taken = snapshot();
    return testing::read_text(taken.path);
  }();
  auto restored = restore(request(id1_, "  Trip copy \t"));
  ASSERT_TRUE(restored.has_value()) << failure_of(restored);
  EXPECT_EQ(restored->restored_path, target().string());
  // The count is a double and leaves out the database, which the manifest holds as its snapshot
  // and not as an entry.
  EXPECT_EQ(restored->entries_restored, 4.0);
  EXPECT_EQ(restored->notebook_id, "nb-1");
  EXPECT_FALSE(restored->encrypted);

  auto files = testing::files_below(target());
  EXPECT_EQ(files.at("notebook.db"), expected_db);
  // Once the database is taken out, the remaining map must equal the bundle files exactly, so an
  // extra file fails as surely as a missing or altered one.
  files.erase("notebook.db");
  EXPECT_EQ(files, bundle_files());
  // No staging folder beside it, no lease left at the destination.
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Trip copy.quillmark"});
  EXPECT_FALSE(fs::exists(dest_ / ".lease"));

  const std::string id = folder_->destination_id();
  // Success is logged twice: first with the destination and the streamed flag, then with the path
  // of the new folder. The lists are compared whole, so an added event or a changed order fails
  // too.
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle),
            (std::vector<std::string>{
                "INFO restore_started destination_id=" + id + " generation_id=" + id1_,
                "INFO restore_succeeded destination_id=" + id + " generation_id=" + id1_ +
                    " notebook_id=nb-1 entries=4 streamed=true",
                "INFO restore_succeeded generation_id=" + id1_ +
                    " notebook_id=nb-1 restored_path=\"" + target().string() + "\" entries=4"}));
}

TEST_F(RestoreCommand, AnEmptyTargetIsReusedAndANonEmptyOneKeptAsItIs) {
  put_generation(id1_);
  // Made before the request, so compose_target notes the target as not absent; being empty, it is
  // still accepted.
  fs::create_directory(target());
  ASSERT_TRUE(restore(request(id1_)).has_value());
  EXPECT_TRUE(fs::exists(target() / "notebook.db"));

  const fs::path other = target("Other");
  fs::create_directories(other / "mine");
  testing::write_text(other / "mine" / "note.txt", "keep me");
  const auto before = testing::files_below(other);
  // Drops the events of the first restore, so the list below belongs to the refused one alone.
  log_.clear();
  EXPECT_EQ(failure_of(restore(request(id1_, "Other"))),
            "restore_target_not_empty: restore target directory is not empty");
  EXPECT_EQ(testing::files_below(other), before);
  EXPECT_EQ(names_in(parent_),
            (std::vector<std::string>{"Other.quillmark", "Trip copy.quillmark"}));
  const std::string id = folder_->destination_id();
  // Unlike the checks made before the destination is opened, this refusal comes after
  // restore_started. cleaned_up is false because the folder was there beforehand. attempted_path
  // stands without quotes, while restored_path in the case above, whose name holds a space, has
  // them.
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle),
            (std::vector<std::string>{
                "INFO restore_started destination_id=" + id + " generation_id=" + id1_,
                "WARN restore_failed destination_id=" + id + " generation_id=" + id1_ +
                    " reason=\"restore target directory is not empty\"",
                "WARN restore_failed generation_id=" + id1_ + " attempted_path=" + other.string() +
                    " cleaned_up=false reason=\"restore target directory is not empty\""}));
}

TEST_F(RestoreCommand, AnAlteredEntryFailsTheGateAndOnlyTheStagingFolderGoes) {
  put_generation(id1_);
  // The third entry in manifest order.
  testing::write_text(dest_ / "blobs" / "ab" / "abcdef", std::string(70'000, 'c'));
  // The pass without a target must run first: its failed restore leaves nothing behind, whereas
  // the second pass leaves its empty folder in place.
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "an empty target" : "no target");
    if (existed) fs::create_directory(target());
    log_.clear();
    EXPECT_EQ(failure_of(restore(request(id1_))),
              "gate: backup could not be verified after writing (restore): 'blobs/ab/abcdef' does "
              "not match its recorded checksum");
    // A target that was there before stays, one that was absent does not appear, and in both
    // passes the staging folder is gone from beside it.
    EXPECT_EQ(names_in(parent_), existed ? std::vector<std::string>{"Trip copy.quillmark"}
                                         : std::vector<std::string>{});
    if (existed) {
      EXPECT_EQ(names_in(target()), std::vector<std::string>{});
    }
    const auto events = testing::leveled_events(log_, kLifecycle);
    // ASSERT, because back() on an empty list would be undefined.
    ASSERT_EQ(events.size(), 3u);
    // cleaned_up follows whether the target was absent at the start: true in the first pass, false
    // in the second, where the user's own empty folder is kept.
    EXPECT_NE(events.back().find(existed ? " cleaned_up=false " : " cleaned_up=true "),
              std::string::npos)
        << events.back();
  }
}

TEST_F(RestoreCommand, ATargetFilledJustBeforePublishingKeepsEveryFile) {
  put_generation(id1_);
  RestoreSeams seams;
  // Plays another writer who fills the target after it passed the earlier emptiness check. One of
  // the files has the name of the restored database, so an overwrite would show as well as a merge
  // or a removal.
  seams.before_publish = [](const fs::path& target) {
    fs::create_directories(target / "blobs");
    testing::write_text(target / "blobs" / "theirs.bin", "another writer's");
    testing::write_text(target / "notebook.db", "not ours");
  };
  // The answer is the same as for a target that was already full when the command began.
  EXPECT_EQ(failure_of(restore(request(id1_), seams)),
            "restore_target_not_empty: restore target directory is not empty");
  EXPECT_EQ(testing::files_below(target()),
            (std::map<std::string, std::string>{{"blobs/theirs.bin", "another writer's"},
                                                {"notebook.db", "not ours"}}));
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Trip copy.quillmark"});
  EXPECT_FALSE(fs::exists(dest_ / ".lease"));
}

TEST_F(RestoreCommand, AnotherRunsLiveLeaseRefusesWithoutAWordOrAWrite) {
  put_generation(id1_);
  // Another run's id, acquired 600 seconds ago, which still counts as live.
  const std::string lease =
      R"({"run_id":"backup-elsewhere","acquired_at":)" + std::to_string(unix_now() - 600) + "}";
  testing::write_text(dest_ / ".lease", lease);
  const auto result = restore(request(id1_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(step_word(result.error().step), "concurrent_run");
  // Not even restore_started is logged, so the lease is settled before the restore announces
  // itself.
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle), std::vector<std::string>{});
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{});
  // The other run's lease must survive byte for byte; a refused command may neither renew nor
  // remove it.
  EXPECT_EQ(testing::read_text(dest_ / ".lease"), lease);
}

// The legacy generation keeps its files at their own paths; without
// "format.json" at the root the folder is not taken for a notebook.
void drop_format(BackupManifest& manifest) {
  // Takes out the manifest entry alone. write_to has stored the object by the time the edit runs,
  // so the cases using this also delete the file from the destination's root.
  std::erase_if(manifest.entries, [](const auto& entry) { return entry.path == "format.json"; });
}

TEST_F(RestoreCommand, LegacyNamesTheRootManifestsGeneration) {
  // std::nullopt as the id writes the legacy generation, which a request names with the word
  // "legacy".
  put_generation(std::nullopt, "nb-legacy", &drop_format);
  fs::remove(dest_ / "format.json");
  put_generation(id1_, "nb-1");
  auto restored = restore(request("legacy"));
  ASSERT_TRUE(restored.has_value()) << failure_of(restored);
  EXPECT_EQ(restored->notebook_id, "nb-legacy");
  // Braced and URN forms pass the id check but name no stored generation.
  for (const std::string& form : {"{" + id1_ + "}", "urn:uuid:" + id1_}) {
    EXPECT_EQ(failure_of(restore(request(form, "Other"))),
              "generation_not_found: no generation with that id is present in the destination's "
              "manifests");
  }
}

TEST_F(RestoreCommand, AnEncryptedDestinationRestoresItsGenerationsButNotTheLegacyOne) {
  auto sealed = encrypt();
  // Uses the object names of the sealed transport; the legacy generation below goes through the
  // same transport but keeps plain names, and that mixture is what its restore is refused for.
  write_to(sealed, id1_, destination_kind::naming_of(sealed), "nb-sealed");
  write_to(sealed, std::nullopt, ObjectNaming::plain(), "nb-legacy", &drop_format);
  fs::remove(dest_ / "format.json");
  auto restored = restore(request(id1_));
  ASSERT_TRUE(restored.has_value()) << failure_of(restored);
  EXPECT_TRUE(restored->encrypted);
  EXPECT_EQ(restored->notebook_id, "nb-sealed");
  // The restored file is readable text again, although the destination holds it sealed.
  EXPECT_EQ(testing::read_text(target() / "format.json"), "{\"format_version\": 3}");

  EXPECT_EQ(failure_of(restore(request("legacy", "Old"))),
            "encryption_state_mismatch: this destination is encrypted and also holds a "
            "pre-generation backup whose object names are unencrypted; refusing rather than risk "
            "removing it");
  // The refused request leaves no "Old.quillmark"; the folder here is from the first restore.
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{"Trip copy.quillmark"});
}

TEST_F(RestoreCommand, APlainDestinationThatGainedADeclarationIsRefused) {
  put_generation(id1_);
  RestoreSeams seams;
  // The free space is asked after the destination opened plain.
  seams.free_space = [this](const fs::path&) -> IoResult<std::uint64_t> {
    testing::write_text(dest_ / ".quillmark-backup-encryption.json", testing::test_declaration());
    // check_restore_space lets a failed query pass, so the command goes on and the refusal must
    // come from looking at the declaration again.
    return std::unexpected(IoError::other("unknown"));
  };
  EXPECT_EQ(failure_of(restore(request(id1_), seams)),
            "encryption_state_mismatch: this destination is encrypted and the operation expected "
            "it to be not encrypted");
  EXPECT_EQ(names_in(parent_), std::vector<std::string>{});
}

// A manifest naming a path outside the bundle does not even read; one
// naming a write-ahead log reads but is refused before the lease.
TEST_F(RestoreCommand, AManifestNamingAFileNoBackupHoldsIsRefusedWhole) {
  // Static because the edit passed to put_generation cannot capture; each row sets it before
  // writing the generation.
  static std::string planted;
  const struct {
    const char* path;
    const char* answer;
  } cases[] = {
      {"../escape",
       "generation_not_found: no generation with that id is present in the destination's "
       "manifests"},
      {"notebook.db-wal",
       "gate: backup could not be verified after writing (restore): 'notebook.db-wal' is not a "
       "file a backup holds"},
  };
  for (const auto& c : cases) {
    planted = c.path;
    // Each pass writes the same generation id again with the manifest of its own row, so the rows
    // do not need separate ids.
    put_generation(id1_, "nb-1", [](BackupManifest& manifest) {
      manifest.entries.push_back({planted, 1, std::string(64, 'a')});
    });
    EXPECT_EQ(failure_of(restore(request(id1_))), c.answer);
    EXPECT_EQ(names_in(parent_), std::vector<std::string>{});
    // This is where "../escape" would land if it were joined to the destination or to parent_.
    // Joined to the target folder it would land in parent_, which the line before covers.
    EXPECT_FALSE(fs::exists(own() / "escape"));
    EXPECT_FALSE(fs::exists(dest_ / ".lease"));
  }
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle), std::vector<std::string>{});
}

TEST_F(RestoreCommand, TheSpaceCheckComparesTheWholeGenerationWithTheFreeBytes) {
  const BackupManifest manifest = put_generation(id1_);
  // Sums the same figures as check_restore_space, the snapshot and each entry. Plain addition will
  // do for files this small.
  std::uint64_t needed = manifest.snapshot.size;
  for (const auto& entry : manifest.entries) needed += entry.size;
  // Makes a free space query with a fixed answer; nullopt stands for a query that fails.
  auto answering = [](std::optional<std::uint64_t> free) {
    return [free](const fs::path&) -> IoResult<std::uint64_t> {
      if (!free) return std::unexpected(IoError::other("no answer"));
      return *free;
    };
  };
  const std::string short_of_one = "restore_target_space: the restored copy needs about " +
                                   std::to_string(needed) + " bytes and the folder you chose has " +
                                   std::to_string(needed - 1) + " free";
  // The three calls mark the boundary: one byte short is refused, an exact fit passes, and no
  // answer passes.
  EXPECT_EQ(failure_of(check_restore_space(parent_, manifest, answering(needed - 1))),
            short_of_one);
  EXPECT_EQ(failure_of(check_restore_space(parent_, manifest, answering(needed))), "passed");
  EXPECT_EQ(failure_of(check_restore_space(parent_, manifest, answering(std::nullopt))), "passed");
  BackupManifest huge = manifest;
  // The true sum exceeds 64 bits. Wrapped, it would come to `needed` minus one and pass easily;
  // saturated, it stays at 18446744073709551615, one more than the free bytes given, and is
  // refused.
  huge.entries.push_back({"blobs/x", UINT64_MAX, std::string(64, 'a')});
  EXPECT_EQ(failure_of(check_restore_space(parent_, huge, answering(UINT64_MAX - 1))),
            "restore_target_space: the restored copy needs about 18446744073709551615 bytes and "
            "the folder you chose has 18446744073709551614 free");

  // The command asks before anything is written.
  RestoreSeams seams;
  // The same answers now go through the whole command, which must give the same sentence without
  // logging an event. With `needed` bytes free the request then succeeds, so the shortage alone
  // stopped it.
  seams.free_space = answering(needed - 1);
  EXPECT_EQ(failure_of(restore(request(id1_), seams)), short_of_one);
  EXPECT_EQ(testing::leveled_events(log_, kLifecycle), std::vector<std::string>{});
  seams.free_space = answering(needed);
  EXPECT_EQ(failure_of(restore(request(id1_), seams)), "passed");
}

TEST_F(RestoreCommand, AGenerationWithoutEntriesRestoresTheDatabaseAlone) {
  // The bundle objects are still written to the destination; clearing the entries only stops the
  // manifest from naming them.
  put_generation(id1_, "nb-1", [](BackupManifest& manifest) { manifest.entries.clear(); });
  auto restored = restore(request(id1_, "Bare"));
  ASSERT_TRUE(restored.has_value()) << failure_of(restored);
  EXPECT_EQ(restored->entries_restored, 0.0);
  EXPECT_TRUE(restored->restored_path.ends_with("/Bare.quillmark")) << restored->restored_path;
  // Objects the manifest does not name are not restored, even though they lie at the destination.
  EXPECT_EQ(names_in(target("Bare")), std::vector<std::string>{"notebook.db"});
}

}  // namespace qm::backup_dispatch::backup_dispatch_restore_test
