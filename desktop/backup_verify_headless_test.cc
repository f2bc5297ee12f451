// Process-level tests of the verify commands: the real `quillmark
// --headless` verifying generations of a real notebook written to a folder
// destination behind its back, damaged there by hand, with the audit file
// as witness.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/backup/bundle_generation.h"
#include "testing/backup/upload_notebook.h"
#include "testing/process/destination_registry_file.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_verify_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::generation_id;
using testing::Headless;

constexpr std::string_view kNoBackup =
    "no generation at that destination carries a complete manifest";
// The verify events sit under this target together with other lifecycle events, which is why
// verify_events filters by op after reading it.
constexpr std::string_view kLifecycle = "quillmark.bundle_lifecycle";

// Builds the whole error object of a reply, not just its text, so a test also notices a missing or
// an extra member. Json keeps insertion order and compares members in that order, so step, message
// and locked_reason must stay in this sequence. An error that carries a locked reason can't be
// built here and is spelled out in the test for the locked destination.
Json failure(std::string_view step, std::string_view message) {
  return Json{{"step", step}, {"message", message}, {"locked_reason", nullptr}};
}
// Every failed check shares the step "gate"; the check's name is found just in the message. For
// example gate("snapshot", "x") expects "backup could not be verified after writing (snapshot):
// x".
Json gate(std::string_view check, std::string_view reason) {
  return failure("gate", "backup could not be verified after writing (" + std::string(check) +
                             "): " + std::string(reason));
}

// The verify events of the audit trail, each as its op and fields.
std::vector<std::string> verify_events(const fs::path& data_home) {
  std::vector<std::string> events = testing::audit_events(data_home, kLifecycle);
  // The prefix stops before the two op names part ways, so it keeps both "backup_verified" and
  // "backup_verify_failed". A longer prefix would lose one of them, and the tests that expect no
  // verify event at all would then miss it.
  std::erase_if(events, [](const std::string& e) { return !e.starts_with("backup_verif"); });
  return events;
}

// Each test has two ways into the same folder: folder_ writes generations straight into dest_,
// while the program is given dest_ as a path destination and learns of them by reading it. data_
// is the program's own data home and holds the audit trail. Expected replies are computed from the
// manifest that back_up returns, so a test has to keep that manifest to compare against.
class BackupVerifyHeadlessTest : public ::testing::Test {
 protected:
  // Writes generation `id` of the notebook (none: the legacy one).
  destination::BackupManifest back_up(const destination::GenerationId& id,
                                      std::int64_t created_at = 1'760'000'000) {
    // The tests leave created_at at its default, so generations written by one test share that
    // value and can't be told apart by it. The one with the higher numbered id is still expected
    // to be the newest.
    return testing::write_bundle_generation(notebook_, folder_, id, created_at);
  }
  Json destination() const { return {{"kind", "path"}, {"path", dest_.path().string()}}; }
  // Goes through call, which hands back the reply with its "ok" or "err" member, so the same
  // helper serves tests of success and of refusal. No generation is named, which leaves the choice
  // to the program.
  Json verify(Headless& app) {
    return app.call("verify_backup", testing::req({{"destination", destination()}}));
  }
  // The id is sent exactly as given, so a test can pass upper case, the word "legacy" or text that
  // is no id.
  Json verify(Headless& app, std::string_view id) {
    return app.call("verify_backup_generation",
                    testing::req({{"destination", destination()}, {"generation_id", id}}));
  }
  // The reply of a verified manifest.
  static Json verified(const destination::BackupManifest& manifest) {
    // The expected count is that of the manifest passed in, so a test that edits a manifest must
    // pass the edited one. The two flags state how deep the check goes: the snapshot is hashed
    // again, the full set of entries is not.
    return Json{{"ok",
                 {{"notebook_id", manifest.notebook_id},
                  {"entries_checked", manifest.entries.size()},
                  {"snapshot_rehashed", true},
                  {"every_entry_rehashed", false}}}};
  }
  // Maps an entry to its file on disk so that a test can delete it behind the program's back.
  // std::nullopt addresses the legacy generation, whose objects have keys of their own.
  fs::path object(const destination::GenerationId& id, std::string_view path) const {
    return dest_.path() / destination::entry_object_key(id, path).value().text();
  }

  testing::TempDir data_;
  testing::TempDir dest_;
  testing::UploadNotebook notebook_;
  // Built from dest_.path(), so dest_ must stay declared above it: members are initialised in
  // declaration order.
  FolderTransport folder_{dest_.path(), "destination-id"};

  void SetUp() override {
    // A short blob, one of 70,000 bytes and a settings file give the manifest entries of different
    // kinds and sizes. The legacy test later deletes the settings object by its key, so that file
    // has to be part of each generation.
    notebook_.put_blob("a blob of the notebook");
    notebook_.put_blob(std::string(70'000, 'z'));
    notebook_.put(testing::kSettingsKey, R"({"theme":"dark"})");
  }
};

TEST_F(BackupVerifyHeadlessTest, TheNewestGenerationIsVerifiedAndAnUpperCaseIdFindsItsOwn) {
  const auto first = back_up(generation_id(1));
  const auto second = back_up(generation_id(2));
  // Makes sure the entries_checked compared below is a real count and not that of a nearly empty
  // manifest.
  ASSERT_GT(second.entries.size(), 3u);
  Headless app(data_.path());
  EXPECT_EQ(verify(app)["ok"], verified(second)["ok"]);
  std::string upper = generation_id(1);
  std::ranges::transform(upper, upper.begin(), [](char c) { return char(std::toupper(c)); });
  EXPECT_EQ(verify(app, upper)["ok"], verified(first)["ok"]);
  EXPECT_EQ(app.finish(), 0);

  const std::string verified_event = "backup_verified destination_id=";
  const std::vector<std::string> events = verify_events(data_.path());
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  // Both events are held against the second manifest, the one for the first generation too. That
  // works because the notebook is not changed between the two back_up calls, so id and entry count
  // are the same for both.
  for (const std::string& event : events) {
    EXPECT_NE(event.find("notebook_id=" + second.notebook_id), std::string::npos) << event;
    EXPECT_NE(event.find("entries_checked=" + std::to_string(second.entries.size())),
              std::string::npos)
        << event;
    EXPECT_NE(event.find("every_entry_rehashed=false"), std::string::npos) << event;
  }
}

// What the program's own backup run leaves is verified, and listed as the
// open notebook's.
TEST_F(BackupVerifyHeadlessTest, ABackupOfTheOpenNotebookVerifiesAndIsListedAsItsOwn) {
  Headless app(data_.path());
  app.ok("open_notebook", testing::req({{"path", notebook_.root().string()}}));
  const Json run = app.ok("back_up_now", testing::req({{"destination", destination()}}));
  const Json verified_run = verify(app);
  ASSERT_TRUE(verified_run.contains("ok")) << verified_run.dump();
  EXPECT_EQ(verified_run["ok"]["notebook_id"], run["notebook_id"]);
  EXPECT_EQ(verified_run["ok"]["snapshot_rehashed"], true);
  const Json listed =
      app.ok("list_backup_generations", testing::req({{"destination", destination()}}));
  ASSERT_EQ(listed["generations"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["generations"][0]["notebook_id"], run["notebook_id"]);
  // With a single generation no object is shared with another, so deleting it would free its full
  // size and the two figures agree.
  EXPECT_EQ(listed["generations"][0]["apparent_size"],
            listed["generations"][0]["reclaimable_size"]);
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(BackupVerifyHeadlessTest, WithoutAGenerationThereIsNoBackupEvenAtAFolderJustMade) {
  // Two levels are absent, so the check that the folder exists afterwards also covers the creation
  // of its parent.
  const fs::path missing = dest_.path() / "not" / "yet";
  Headless app(data_.path());
  EXPECT_EQ(verify(app)["err"], failure("no_backup", kNoBackup));
  EXPECT_EQ(app.call("verify_backup",
                     testing::req(
                         {{"destination", {{"kind", "path"}, {"path", missing.string()}}}}))["err"],
            failure("no_backup", kNoBackup));
  EXPECT_TRUE(fs::is_directory(missing));
  EXPECT_FALSE(testing::names_in(missing).empty()) << "the folder carries its marker";
  EXPECT_EQ(app.finish(), 0);
  // Finding no backup leaves no verify event, not even a failed one: there was no generation to
  // judge.
  EXPECT_EQ(verify_events(data_.path()), std::vector<std::string>{});
}

// The legacy generation is verified when it is alone, by its word or not;
// beside newer generations only the newest is verified without a name (the
// legacy one is damaged then, so verifying it would fail). Its root
// format.json goes with its entry: beside the root snapshot "notebook.db" it
// would make the folder pass for a notebook, where no destination may be.
TEST_F(BackupVerifyHeadlessTest, TheLegacyGenerationIsVerifiedOnlyWhenItIsAlone) {
  auto legacy = back_up(std::nullopt);
  // The entry has to leave the manifest as well as the disk. If it stayed listed, the entries
  // check would report format.json as missing and the first two verifications would fail.
  std::erase_if(legacy.entries, [](const auto& entry) { return entry.path == "format.json"; });
  fs::remove(object(std::nullopt, "format.json"));
  testing::must(testing::put_manifest(folder_, std::nullopt, legacy), "manifest");
  Headless app(data_.path());
  EXPECT_EQ(verify(app)["ok"], verified(legacy)["ok"]);
  EXPECT_EQ(verify(app, "legacy")["ok"], verified(legacy)["ok"]);

  const auto newer = back_up(generation_id(7));
  // The damage is placed where just one of the two calls can meet it: the unnamed call passes
  // because it takes the newer generation, and the call by name fails because it reaches the
  // legacy one.
  fs::remove(object(std::nullopt, testing::kSettingsKey));
  EXPECT_EQ(verify(app)["ok"], verified(newer)["ok"]);
  EXPECT_EQ(verify(app, "legacy")["err"], gate("entries", "'" + std::string(testing::kSettingsKey) +
                                                              "' is missing from the destination"));
  EXPECT_EQ(app.finish(), 0);
}

// Each case pairs a way to damage a fresh generation with the error expected from it. The first
// case breaks the entries and the snapshot together and expects the entries error, which pins the
// order of those two checks.
TEST_F(BackupVerifyHeadlessTest, DamageAtTheDestinationFailsTheCheckThatMeetsItFirst) {
  struct Case {
    std::string name;
    std::function<void(const destination::BackupManifest&, const std::string& id)> damage;
    std::function<Json(const destination::BackupManifest&)> error;
  };
  const auto snapshot_file = [this](const destination::BackupManifest& m, const std::string& id) {
    return dest_.path() / destination::snapshot_object_key(id, m.snapshot.sha256).value().text();
  };
  const std::vector<Case> cases = {
      {"an entry deleted, and the snapshot too",
       [&](const destination::BackupManifest& m, const std::string& id) {
         fs::remove(object(id, m.entries.back().path));
         fs::remove(snapshot_file(m, id));
       },
       [](const destination::BackupManifest& m) {
         return gate("entries", "'" + m.entries.back().path + "' is missing from the destination");
       }},
      {"a byte of the snapshot changed",
       [&](const destination::BackupManifest& m, const std::string& id) {
         std::string bytes = testing::read_text(snapshot_file(m, id));
         // Flipping one bit keeps the file's length, so the checksum has to find the change, not a
         // size comparison.
         bytes[bytes.size() / 2] ^= 0x01;
         testing::write_text(snapshot_file(m, id), bytes);
       },
       [](const destination::BackupManifest&) {
         return gate("snapshot",
                     "the snapshot at the destination does not match its recorded checksum");
       }},
      {"the recorded row counts edited",
       [&](destination::BackupManifest m, const std::string& id) {
         m.freshness.expected_row_counts["nodes"] += 5;
         testing::must(testing::put_manifest(folder_, id, m), "manifest");
       },
       [](const destination::BackupManifest& m) {
         const auto nodes = m.freshness.expected_row_counts.at("nodes");
         const auto canvases = m.freshness.expected_row_counts.at("canvas_instances");
         return gate("freshness",
                     "the replica's row counts {\"canvas_instances\": " + std::to_string(canvases) +
                         ", \"nodes\": " + std::to_string(nodes) +
                         "} do not match the snapshot's {\"canvas_instances\": " +
                         std::to_string(canvases) + ", \"nodes\": " + std::to_string(nodes + 5) +
                         "}");
       }},
  };
  Headless app(data_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Clears what the case before left behind, so its damaged snapshot or generation can't be met
    // in this one.
    fs::remove_all(dest_.path() / "generations");
    fs::remove_all(dest_.path() / "snapshots");
    const std::string id = generation_id(static_cast<int>(i) + 1);
    const auto manifest = back_up(id);
    cases[i].damage(manifest, id);
    EXPECT_EQ(verify(app)["err"], cases[i].error(manifest));
    const std::vector<std::string> events = verify_events(data_.path());
    // One program runs through the cases and its trail is never reset, so after case i it holds i
    // + 1 events and the last belongs to this case.
    ASSERT_EQ(events.size(), i + 1);
    EXPECT_TRUE(events.back().starts_with("backup_verify_failed destination_id=")) << events.back();
    // The reason is written as a JSON string. dump() adds the quotes and the escapes, which
    // matters for the row count message because it contains quotation marks itself.
    EXPECT_NE(events.back().find("reason=" + cases[i].error(manifest)["message"].dump()),
              std::string::npos)
        << events.back();
  }
  EXPECT_EQ(app.finish(), 0);
}

// The id is judged before the destination is opened: "LEGACY" and a text
// that is no UUID are refused even where the destination is unreachable.
// A braced or 32-digit id passes, names nothing stored and is quoted
// lower-cased.
TEST_F(BackupVerifyHeadlessTest, TheIdIsCheckedBeforeTheDestinationIsOpened) {
  back_up(generation_id(1));
  // The registry is written before the program starts, so that the entry "gone" is there for it to
  // find.
  testing::write_destination_registry(
      data_.path(), Json::array({testing::registry_store_row("gone", "127.0.0.1:9")}));
  const Json invalid =
      failure("generation_not_found",
              "backup generation identifier is invalid: generation id is not a UUID");
  Headless app(data_.path());
  // The word for the legacy generation is taken in lower case alone, although a UUID is found in
  // either case.
  EXPECT_EQ(verify(app, "LEGACY")["err"], invalid);
  EXPECT_EQ(verify(app, "not-an-id")["err"], invalid);
  const Json gone = {{"kind", "registered"}, {"entry_id", "gone"}};
  EXPECT_EQ(app.call("verify_backup_generation",
                     testing::req({{"destination", gone}, {"generation_id", "LEGACY"}}))["err"],
            invalid);
  const Json reached =
      app.call("verify_backup_generation",
               testing::req({{"destination", gone}, {"generation_id", generation_id(1)}}));
  // Shows that a well formed id gets past the id check. The step itself is left open, since it
  // depends on how the connection fails.
  EXPECT_NE(reached["err"]["step"], "generation_not_found") << reached.dump();

  // Both spellings are made from the id of the generation that is stored. They are still not
  // found, because the lookup lowers the case but does not restore the hyphens or strip the
  // braces.
  std::string digits = generation_id(1);
  std::erase(digits, '-');
  std::ranges::transform(digits, digits.begin(), [](char c) { return char(std::toupper(c)); });
  const std::string braced = "{" + generation_id(1) + "}";
  for (const std::string& id : {digits, braced}) {
    std::string lowered = id;
    std::ranges::transform(lowered, lowered.begin(), [](char c) { return char(std::tolower(c)); });
    EXPECT_EQ(verify(app, id)["err"],
              failure("generation_not_found",
                      "this destination holds no complete backup generation '" + lowered + "'"));
  }
  EXPECT_EQ(app.finish(), 0);
}

// An encrypted destination whose key this computer may not read (the
// saved-passphrase store is switched off) is refused as locked, and nothing
// of it is verified.
TEST_F(BackupVerifyHeadlessTest, AnEncryptedDestinationWithoutItsKeyIsLocked) {
  back_up(generation_id(1));
  // The generation is written in the clear and the declaration is added after it, so the
  // declaration is what turns a folder with a good backup into a locked one.
  testing::must(testing::put_object(folder_, encryption_declaration::object_key(),
                                    testing::test_declaration()),
                "declaration");
  // The variable is set for this one process through env, so the tests around it keep their own
  // setting.
  Headless app(data_.path(), {"env", "QUILLMARK_PASSPHRASE_STORE=disabled"});
  // The parentheses around the expected object are needed: the preprocessor would otherwise split
  // the macro's arguments at the commas inside the braces.
  EXPECT_EQ(verify(app)["err"],
            (Json{{"step", "destination_locked"},
                  {"message",
                   "this destination is encrypted and the saved-passphrase store is switched off, "
                   "so the passphrase must be entered"},
                  {"locked_reason", "policy_disabled"}}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(verify_events(data_.path()), std::vector<std::string>{});
}

}  // namespace qm::desktop::backup_verify_headless_test
