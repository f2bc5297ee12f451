/*
 * Checks how a backup run decides which notebook files to send, and what sending them leaves at
 * the destination and in the result. A Scene builds a small notebook and a destination behind a
 * call-counting script; a test changes one side, plans, often uploads the plan's entries under a
 * generation id, and then looks at the plan lines, the call counts, the stored objects or the
 * error text. The typed tests run against a plain and a sealed folder, so object names are derived
 * through the scene's naming instead of being written out. Objects and manifests prepared
 * beforehand often hold bytes or checksums that differ from the notebook's, which shows whether a
 * value was copied from a record or computed anew.
 */
#include "backup/engine/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "backup/engine/upload_estimate.h"
#include "backup/objects/errors/backup.h"
#include "testing/backup/folder_destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/upload_notebook.h"
#include "testing/permission_override.h"
#include "testing/test_support.h"

namespace qm::backup_run::upload_test {
namespace {

namespace fs = std::filesystem;
using destination::BackupManifest;
using testing::kAnswersKey;
using testing::kSettingsKey;
using testing::TransportMember;

constexpr std::string_view kAnswers = R"({"q1":"yes"})";
constexpr std::string_view kSettings = R"({"theme":"dark"})";
// A made-up checksum: finding it in a plan or an entry shows that it was copied from the record
// and not computed from any bytes.
constexpr std::string_view kRecorded =
    "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kGenA = "0190a3c4-7b2e-7c11-9d4f-000000000001";
const std::string kGenB = "0190a3c4-7b2e-7c11-9d4f-000000000002";

// A notebook of two blobs, an answers file and a settings file, and a
// destination behind a script that counts the calls.
template <class Destination>
struct Scene {
  Scene() {
    notebook.put(kAnswersKey, kAnswers);
    notebook.put(kSettingsKey, kSettings);
  }

  auto& transport() { return destination.transport(); }
  ObjectNaming naming() { return object_naming_of(transport()); }
  // Stores `body` as the object of `key` without the script counting it.
  void store(std::string_view key, std::string_view body) {
    // The name is derived with the scene's own naming, so that at a sealed destination too the
    // object lies where the plan will look for it.
    auto name = naming::stored_object_name(naming(), key);
    auto put = transport().inner().put(name.value(), testing::bytes_of(body));
    ASSERT_TRUE(put.has_value()) << put.error().debug();
  }
  SvcResult<UploadPlan> plan(const BackupManifest* previous = nullptr) {
    return plan_uploads(notebook.root(), transport(), previous, naming());
  }
  SvcResult<BundleUploadResult> upload(const UploadPlan& plan, const std::string& generation) {
    return upload_bundle_files(notebook.root(), transport(), plan.entries, generation, naming());
  }
  // The text of the object of a bundle file of `generation`.
  std::string stored(const std::string& generation, std::string_view key) {
    auto got = transport().get(destination::entry_object_key(generation, key, naming()).value());
    if (!got) return "error: " + got.error().debug();
    return {got->begin(), got->end()};
  }
  int calls(TransportMember member) { return transport().calls(member); }

  testing::UploadNotebook notebook;
  testing::ScriptedDestination<Destination> destination;
  // Members are initialised in the order they are declared, so the notebook must stay above the
  // two blobs, which are put into it before the constructor's body runs. The sizes matter to the
  // sums below: 3 bytes for the first blob and 7 for the second.
  std::string one = notebook.put_blob("one");
  std::string two = notebook.put_blob("two two");
};

// A previous generation recording `entries`.
BackupManifest previous_of(std::vector<destination::ManifestEntry> entries,
                           std::string notebook_id = "another-notebook") {
  BackupManifest manifest;
  manifest.notebook_id = std::move(notebook_id);
  manifest.snapshot = {"notebook.db", 0, std::string(64, '0')};
  manifest.entries = std::move(entries);
  return manifest;
}

template <class Destination>
class UploadTest : public ::testing::Test {};

using Destinations = ::testing::Types<testing::FolderDestination, testing::SealedFolderDestination>;
// Each typed test below runs once per destination, so its expectations must hold for plain and for
// keyed object names alike.
TYPED_TEST_SUITE(UploadTest, Destinations);

TYPED_TEST(UploadTest, PlansWhatTheDestinationLacks) {
  using S = Scene<TypeParam>;
  struct Case {
    std::string_view name;
    // Prepares the scene; answers the previous generation, if any.
    std::function<std::optional<BackupManifest>(S&)> setup;
    // The plan's lines but "skipped 0", in order.
    std::function<std::vector<std::string>(S&)> expected;
  };
  // The plan is ordered by key, which puts the settings first, then the answers, then the blobs.
  // Which blob comes first depends on their names, so the two lines are sorted here; they share
  // the prefix "write ", so sorting the lines sorts the keys.
  const auto all_written = [](S& s) {
    std::vector<std::string> blobs{"write " + s.one, "write " + s.two};
    std::ranges::sort(blobs);
    return std::vector<std::string>{"write " + std::string(kSettingsKey),
                                    "write " + std::string(kAnswersKey), blobs[0], blobs[1]};
  };
  // All written but `blob`, present with the recorded checksum.
  const auto present = [&](std::string S::* blob) {
    // Captures by copy, because the pointer to member is a parameter that is gone once the outer
    // call has returned. The scene comes as an argument, since each case builds its own. The line
    // is replaced in place, so the order by key still holds.
    return [=](S& s) {
      auto lines = all_written(s);
      std::ranges::replace(lines, "write " + s.*blob,
                           "present " + s.*blob + " 3 " + std::string(kRecorded));
      return lines;
    };
  };
  // Records the first blob alone, at the size given and with the made-up checksum; whether the
  // object exists is left to the case.
  const auto recording_one = [](std::uint64_t size) {
    return [=](S& s) { return previous_of({{s.one, size, std::string(kRecorded)}}); };
  };
  const std::vector<Case> cases{
      {"no previous manifest", [](S&) { return std::nullopt; }, all_written},
      {"no attachments folder",
       [](S& s) {
         // A bundle folder that does not exist is no failure and is not counted as skipped either:
         // the case expects one line fewer and still "skipped 0".
         fs::remove_all(s.notebook.root() / "attachments");
         return std::nullopt;
       },
       [&](S& s) {
         auto lines = all_written(s);
         std::erase(lines, "write " + std::string(kAnswersKey));
         return lines;
       }},
      {"blob recorded and held at its size",
       [&](S& s) {
         // Three bytes like the blob "one", but other bytes: the blob counts as present by its
         // recorded and held sizes, without its content being compared.
         s.store(s.one, "xyz");
         return recording_one(3)(s);
       },
       present(&S::one)},
      {"blob recorded, object missing", recording_one(3), all_written},
      {"blob recorded, object at another size",
       [&](S& s) {
         // Four bytes where the file has 3, so the head's size rules the blob out before the
         // manifest is asked.
         s.store(s.one, "four");
         return recording_one(3)(s);
       },
       all_written},
      {"blob recorded at another size",
       [&](S& s) {
         // The reverse of the case above: the object has the file's 3 bytes, but the manifest
         // records 4, so nothing vouches for it and it is written.
         s.store(s.one, "xyz");
         return recording_one(4)(s);
       },
       all_written},
      {"another notebook's generation holds the files",
       [&](S& s) {
         // All three files are recorded at their right sizes and stored under their plain keys,
         // yet only the blob is shared between generations. The settings and the answers are still
         // planned as writes.
         s.store(s.one, "one");
         s.store(kSettingsKey, kSettings);
         s.store(kAnswersKey, kAnswers);
         return previous_of({{s.one, 3, std::string(kRecorded)},
                             {std::string(kSettingsKey), kSettings.size(), std::string(kRecorded)},
                             {std::string(kAnswersKey), kAnswers.size(), std::string(kRecorded)}});
       },
       present(&S::one)},
  };
  for (const Case& c : cases) {
    S scene;
    const std::optional<BackupManifest> previous = c.setup(scene);
    scene.transport().reverse_listings();
    auto plan = scene.plan(previous ? &*previous : nullptr);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().debug();
    auto expected = c.expected(scene);
    std::uint64_t writes = 0;
    for (const auto& line : expected) writes += line.starts_with("write ") ? 1 : 0;
    expected.push_back("skipped 0");
    EXPECT_EQ(testing::plan_lines(*plan), expected) << c.name;
    // The list now ends with the "skipped 0" line, hence the 1 taken off. With one blob present it
    // has 5 lines, 3 of them writes, which leaves 5 - 1 - 3 = 1.
    EXPECT_EQ(plan->already_present, expected.size() - 1 - writes) << c.name;
    // One head per blob, none for the files every generation writes anew.
    EXPECT_EQ(scene.calls(TransportMember::Head), 2) << c.name;
    // The decision rests on names, sizes and recorded checksums; no object is fetched to make it.
    EXPECT_EQ(scene.calls(TransportMember::Get), 0) << c.name;
  }
}

// With no previous manifest, only the acknowledged uploads can vouch for a blob. That takes an
// object held at the file's size, an acknowledged size equal to it, and the stored name the blob
// has here; each case that expects a write breaks one of these or has no record at all.
TYPED_TEST(UploadTest, OnlyBlobsThisComputerPutAndHadAcknowledgedArePresentWithoutAManifest) {
  using S = Scene<TypeParam>;
  struct Case {
    std::string_view name;
    std::string_view held;  // the object under the first blob's name; "": none
    // The acknowledged upload of the first blob: its size and stored name
    // (none: the name the blob has here); a size of 0 records nothing.
    std::uint64_t acknowledged_size;
    std::optional<std::string> acknowledged_name;
    bool present;
  };
  const std::vector<Case> cases{
      {"acknowledged and held at its size", "xyz", 3, std::nullopt, true},
      {"acknowledged, then deleted at the destination", "", 3, std::nullopt, false},
      {"held, but put by no run of this computer", "xyz", 0, std::nullopt, false},
      {"acknowledged at another size", "xyz", 4, std::nullopt, false},
      {"held at another size than acknowledged", "four", 3, std::nullopt, false},
      {"acknowledged under another name", "xyz", 3, "blobs/elsewhere", false},
  };
  for (const Case& c : cases) {
    S scene;
    if (!c.held.empty()) scene.store(scene.one, c.held);
    AcknowledgedUploads acknowledged;
    if (c.acknowledged_size != 0) {
      // Unless the case names another, the stored name is the one this scene's naming gives: the
      // record must match the name a put would write now, not just the key.
      const std::string stored = c.acknowledged_name.value_or(
          naming::stored_object_name(scene.naming(), scene.one)->text());
      acknowledged[scene.one] = {scene.one, stored, c.acknowledged_size, std::string(kRecorded)};
    }
    auto plan = plan_uploads(scene.notebook.root(), scene.transport(), nullptr, scene.naming(),
                             &acknowledged);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().debug();
    const auto lines = testing::plan_lines(*plan);
    const std::string expected =
        c.present ? "present " + scene.one + " 3 " + std::string(kRecorded) : "write " + scene.one;
    // Only the first blob's line is looked for, as the other files are planned the same way in
    // each case.
    EXPECT_EQ(std::ranges::count(lines, expected), 1) << c.name;
    EXPECT_EQ(plan->already_present, c.present ? 1u : 0u) << c.name;
    // The second blob's 7 bytes, the answers' 12 and the settings' 16 are always due, 35 in all;
    // the first blob adds its 3 when it is not present, which makes 38.
    EXPECT_EQ(plan->bytes_to_write, (c.present ? 0 : 3) + 7 + kAnswers.size() + kSettings.size())
        << c.name;
  }
}

TYPED_TEST(UploadTest, EachBlobAcknowledgedIsRecordedUnderTheNameItWasWritten) {
  Scene<TypeParam> scene;
  testing::TempDir records;
  UploadRecord record(records.path(), "destination-id", "notebook-id");
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded = upload_bundle_files(scene.notebook.root(), scene.transport(), plan->entries,
                                      kGenA, scene.naming(), &record);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  AcknowledgedUploads expected;
  for (const std::string& blob : {scene.one, scene.two}) {
    // The expected size and checksum are taken from the upload's own entries, so the record and
    // the result must agree on what was sent.
    const auto entry =
        std::ranges::find(uploaded->entries, blob, &destination::ManifestEntry::path);
    ASSERT_NE(entry, uploaded->entries.end()) << blob;
    expected[blob] = {blob, naming::stored_object_name(scene.naming(), blob)->text(), entry->size,
                      entry->sha256};
  }
  // The answers and the settings are written by every run: never recorded.
  EXPECT_EQ(record.load(), expected);
  // The next plan finds them present, with their checksums.
  const AcknowledgedUploads acknowledged = record.load();
  // The previous manifest is null, so what this plan finds present it can only owe to the record
  // just loaded.
  auto next = plan_uploads(scene.notebook.root(), scene.transport(), nullptr, scene.naming(),
                           &acknowledged);
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(next->already_present, 2u);
  EXPECT_EQ(next->bytes_to_write, kAnswers.size() + kSettings.size());
}

TYPED_TEST(UploadTest, PlannedBytesAreTheListedSizesOfTheFilesToWrite) {
  Scene<TypeParam> scene;
  scene.store(scene.two, "two two");
  const auto previous = previous_of({{scene.two, 7, std::string(kRecorded)}});
  auto plan = scene.plan(&previous);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // The second blob's 7 bytes are held and recorded, which leaves 3 for the first, 12 for the
  // answers and 16 for the settings: 31.
  EXPECT_EQ(plan->bytes_to_write, 3 + kAnswers.size() + kSettings.size());
  EXPECT_EQ(plan->already_present, 1u);
}

// Puts four things into the walked folders that must not be uploaded: a link to a file, a link to
// a folder, a FIFO and a name that is not UTF-8. Each counts once, and the linked folder is
// counted itself instead of being entered.
TYPED_TEST(UploadTest, LinksFifosAndNamesNotUtf8AreSkippedAndCounted) {
  Scene<TypeParam> scene;
  testing::TempDir outside;
  testing::write_text(outside / "secret.txt", "not the notebook's");
  const fs::path root = scene.notebook.root();
  fs::create_symlink(outside / "secret.txt", root / "blobs" / "linked-file");
  fs::create_directories(root / "blobs" / "sub");
  fs::create_directory_symlink(outside.path(), root / "blobs" / "sub" / "linked-folder");
  ASSERT_EQ(::mkfifo((root / "attachments" / "json" / "pipe").c_str(), 0600), 0);
  testing::write_text(root / ".settings" / "bad-\xFF-name", "bytes");

  // Planned on a thread of its own with a time limit, so that an open that waits on the FIFO shows
  // up as a failure and not as a test that never ends.
  auto planned = std::async(std::launch::async, [&] { return scene.plan(); });
  if (planned.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Release the walk that opened the FIFO before failing.
    UniqueFd writer(
        ::open((root / "attachments" / "json" / "pipe").c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "the plan waited on a FIFO";
  }
  auto plan = planned.get();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  std::vector<std::string> blobs{"write " + scene.one, "write " + scene.two};
  std::ranges::sort(blobs);
  EXPECT_EQ(testing::plan_lines(*plan),
            (std::vector<std::string>{"write " + std::string(kSettingsKey),
                                      "write " + std::string(kAnswersKey), blobs[0], blobs[1],
                                      "skipped 4"}));

  testing::LogCapture log;
  report_skipped("run-1", "destination-id", *plan);
  // A plan that skipped nothing logs nothing, so the one event expected below is that of run-1.
  report_skipped("run-2", "destination-id", UploadPlan{});
  EXPECT_EQ(testing::leveled_events(log, "quillmark.bundle_lifecycle"),
            std::vector<std::string>{
                "WARN backup_files_skipped run_id=run-1 destination_id=destination-id skipped=4"});
}

TYPED_TEST(UploadTest, ALinkedBundleFolderIsNotWalked) {
  Scene<TypeParam> scene;
  testing::TempDir outside;
  testing::write_text(outside / "secret.txt", "not the notebook's");
  // The real folder has to go first, since a link cannot be made over an existing path.
  fs::remove_all(scene.notebook.root() / "attachments");
  fs::create_directory_symlink(outside.path(), scene.notebook.root() / "attachments");
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // The link counts as one skipped entry, whatever lies behind it. What remains is the settings
  // file and the two blobs, so "secret.txt" is not among the entries.
  EXPECT_EQ(plan->skipped, 1u);
  EXPECT_EQ(plan->entries.size(), 3u);
}

TYPED_TEST(UploadTest, APresentBlobIsNeitherReadNorSent) {
  Scene<TypeParam> scene;
  scene.store(scene.one, "xyz");
  const auto previous = previous_of({{scene.one, 3, std::string(kRecorded)}});
  // With mode 0 an ordinary user cannot open the blob, so a plan or an upload that tried to read
  // it would come back with an error. Root may read it regardless of the mode, which is why the
  // steps run without that override. They report by text: empty means that all went well.
  ASSERT_EQ(::chmod((scene.notebook.root() / scene.one).c_str(), 0), 0);
  const std::string report = testing::run_without_permission_override([&]() -> std::string {
    auto plan = scene.plan(&previous);
    if (!plan) return "plan: " + plan.error().debug();
    auto uploaded = scene.upload(*plan, kGenA);
    if (!uploaded) return "upload: " + uploaded.error().debug();
    const auto entry =
        std::ranges::find(uploaded->entries, scene.one, &destination::ManifestEntry::path);
    if (entry == uploaded->entries.end()) return "no entry for the blob";
    // The entry keeps the recorded checksum, which belongs neither to the notebook's "one" nor to
    // the held "xyz": it was carried over, not computed.
    if (entry->sha256 != kRecorded || entry->size != 3) return "entry " + entry->sha256;
    return "";
  });
  EXPECT_EQ(report, "");
  // format.json whole; the other blob, the answers and the settings streamed.
  EXPECT_EQ(scene.calls(TransportMember::Put), 1);
  EXPECT_EQ(scene.calls(TransportMember::PutStream), 3);
  // The object still has the bytes stored beforehand, although the notebook's blob reads "one"; an
  // upload that wrote it would have replaced them.
  EXPECT_EQ(scene.stored(kGenA, scene.one), "xyz");
}

TYPED_TEST(UploadTest, UploadsRecordWhatWasWrittenAndCountIt) {
  Scene<TypeParam> scene;
  testing::upload_round_trip(scene.transport(), kGenA, "");
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded = scene.upload(*plan, kGenB);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  const std::string format = testing::read_text(scene.notebook.root() / "format.json");
  // format.json leads the entries because the tally is made with it, before any planned file is
  // added.
  EXPECT_EQ(uploaded->entries.front(),
            (destination::ManifestEntry{"format.json", format.size(), sha256_hex(format)}));
  // format.json, the two blobs, the answers and the settings.
  EXPECT_EQ(uploaded->objects_written, 5u);
  EXPECT_EQ(uploaded->bytes_written, format.size() + 3 + 7 + kAnswers.size() + kSettings.size());
  EXPECT_EQ(scene.stored(kGenB, "format.json"), format);
  // format.json again under the next generation, though it did not change.
  auto again = scene.upload(UploadPlan{}, kGenA);
  ASSERT_TRUE(again.has_value()) << again.error().debug();
  // An empty plan adds nothing to the tally, so what is counted is format.json alone.
  EXPECT_EQ(again->objects_written, 1u);
  EXPECT_EQ(again->bytes_written, format.size());
  EXPECT_EQ(scene.stored(kGenA, "format.json"), format);
}

// Checks the entries against an outside program, sha256sum, run on the stored files. Only the
// plain folder is used, where an object's path follows from its key without a naming and its bytes
// are those of the file.
TEST(UploadPlainFolder, EachEntryIsTheChecksumOfItsObject) {
  Scene<testing::FolderDestination> scene;
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded = scene.upload(*plan, kGenA);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  for (const auto& entry : uploaded->entries) {
    const fs::path object =
        scene.destination.plain().root() / destination::entry_object_key(kGenA, entry.path)->text();
    const auto summed = testing::run_program({"sha256sum", object.string()});
    ASSERT_EQ(summed.status, 0) << entry.path;
    // The output starts with the checksum's 64 hexadecimal digits; the file name after them is cut
    // off.
    EXPECT_EQ(summed.out.substr(0, 64), entry.sha256) << entry.path;
    EXPECT_EQ(fs::file_size(object), entry.size) << entry.path;
  }
}

TYPED_TEST(UploadTest, EachGenerationKeepsItsOwnSettingsAndAnswers) {
  Scene<TypeParam> scene;
  auto first_plan = scene.plan();
  ASSERT_TRUE(first_plan.has_value()) << first_plan.error().debug();
  auto first = scene.upload(*first_plan, kGenA);
  ASSERT_TRUE(first.has_value()) << first.error().debug();

  // "lite" is as long as "dark", so both texts have 16 bytes. A plan that compared sizes for this
  // file would take the old settings for the new ones.
  const std::string same_size = R"({"theme":"lite"})";
  ASSERT_EQ(same_size.size(), kSettings.size());
  const std::string rewritten = R"({"q1":"no, not at all"})";
  scene.notebook.put(kSettingsKey, same_size);
  scene.notebook.put(kAnswersKey, rewritten);
  // The first upload's own entries become the previous generation, so the settings are recorded
  // there at the very size the changed file has.
  const auto previous = testing::manifest_of(*first, scene.notebook.notebook_id());
  auto second_plan = scene.plan(&previous);
  ASSERT_TRUE(second_plan.has_value()) << second_plan.error().debug();
  auto second = scene.upload(*second_plan, kGenB);
  ASSERT_TRUE(second.has_value()) << second.error().debug();

  EXPECT_EQ(scene.stored(kGenA, kSettingsKey), kSettings);
  EXPECT_EQ(scene.stored(kGenB, kSettingsKey), same_size);
  EXPECT_EQ(scene.stored(kGenA, kAnswersKey), kAnswers);
  EXPECT_EQ(scene.stored(kGenB, kAnswersKey), rewritten);
  const auto recorded = [](const BundleUploadResult& result, std::string_view key) {
    // The result of the search is used without a check for the end, so the key has to be among the
    // entries.
    return std::ranges::find(result.entries, key, &destination::ManifestEntry::path)->sha256;
  };
  EXPECT_EQ(recorded(*second, kSettingsKey), sha256_hex(same_size));
  // The blobs were neither read nor sent again.
  EXPECT_EQ(second_plan->already_present, 2u);

  // Then another size.
  const std::string longer = R"({"theme":"solarized"})";
  scene.notebook.put(kSettingsKey, longer);
  const std::string kGenC = "0190a3c4-7b2e-7c11-9d4f-000000000003";
  // Planned against the first generation's manifest again, this time with settings of 21 bytes
  // where it records 16.
  auto third_plan = scene.plan(&previous);
  ASSERT_TRUE(third_plan.has_value()) << third_plan.error().debug();
  ASSERT_TRUE(scene.upload(*third_plan, kGenC).has_value());
  EXPECT_EQ(scene.stored(kGenC, kSettingsKey), longer);
  // The third upload left the second generation's settings as they were: each generation stores
  // them under a key of its own.
  EXPECT_EQ(scene.stored(kGenB, kSettingsKey), same_size);
}

TEST(UploadSealedFolder, NoStoredNameShowsTheNotebooksFileNames) {
  Scene<testing::SealedFolderDestination> scene;
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  ASSERT_TRUE(scene.upload(*plan, kGenA).has_value());
  // Lists the plain folder underneath the sealed one, so these are the names as they really lie at
  // the destination.
  auto listed = scene.destination.plain().list("");
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  // One object per uploaded file, format.json included. The count also keeps the loop below from
  // passing over an empty list.
  ASSERT_EQ(listed->size(), 5u);
  for (const ObjectMeta& meta : *listed) {
    EXPECT_EQ(meta.key.find("settings.json"), std::string::npos) << meta.key;
    EXPECT_EQ(meta.key.find("form-answers"), std::string::npos) << meta.key;
    // A blob's name must not give away the checksum of its content either, since anyone holding
    // the same file could then recognise it.
    EXPECT_EQ(meta.key.find(sha256_hex("one")), std::string::npos) << meta.key;
  }
}

TYPED_TEST(UploadTest, AFileGoneSinceThePlanFailsTheUpload) {
  Scene<TypeParam> scene;
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // Removed between the plan and the upload: the plan only holds the path, and the file is opened
  // when its turn comes.
  fs::remove(scene.notebook.root() / scene.two);
  auto uploaded = scene.upload(*plan, kGenA);
  ASSERT_FALSE(uploaded.has_value());
  EXPECT_EQ(uploaded.error().display(),
            "backup failed during write: could not read a file being backed up: No such file or "
            "directory (os error 2)");

  // Swapped for a FIFO: refused without a wait.
  ASSERT_EQ(::mkfifo((scene.notebook.root() / scene.two).c_str(), 0600), 0);
  // The same plan is used again, so the path now leads to the FIFO. It opens at once and is then
  // refused by its type, which is reported with the same opening words as a file that cannot be
  // opened.
  auto fifo = scene.upload(*plan, kGenA);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(),
            "backup failed during write: could not read a file being backed up: not a regular "
            "file");
}

TYPED_TEST(UploadTest, AFileGrowingWhileItIsSentLeavesNoObject) {
  Scene<TypeParam> scene;
  auto plan = scene.plan();
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // The first streamed file is the settings file; it grows once opened.
  scene.transport().before_call(TransportMember::PutStream, 1, [&] {
    // The size declared is the one read when the file was opened, 16 bytes; the five bytes added
    // make it 21, so more arrives than was declared.
    testing::write_text(scene.notebook.root() / kSettingsKey, std::string(kSettings) + " more");
  });
  auto uploaded = scene.upload(*plan, kGenA);
  ASSERT_FALSE(uploaded.has_value());
  // The error's type depends on the test's type parameter, so the compiler needs the word
  // "template" to read the "<" as the start of a template argument.
  const auto* io = uploaded.error().template get<svc_error::BackupIo>();
  ASSERT_NE(io, nullptr) << uploaded.error().debug();
  EXPECT_EQ(io->step, "write");
  // How many arrived is the transport's to tell.
  EXPECT_TRUE(io->reason.ends_with(" bytes arrived, not the " + std::to_string(kSettings.size()) +
                                   " declared"))
      << io->reason;
  auto key = destination::entry_object_key(kGenA, kSettingsKey, scene.naming());
  // Asks the destination beneath the script. The answer has two layers: the call itself must
  // succeed, and the optional inside it must be empty, meaning that no object is there.
  auto head = scene.transport().inner().head(key.value());
  ASSERT_TRUE(head.has_value()) << head.error().debug();
  EXPECT_FALSE(head->has_value());
}

TYPED_TEST(UploadTest, ASnapshotHeldAtItsSizeIsNotSentAgain) {
  Scene<TypeParam> scene;
  const fs::path snapshot = scene.notebook.put("snapshot.db", "snapshot bytes");
  // The key is made from the checksum of the snapshot's bytes, while the object first stored under
  // it has 10 bytes instead of 14. So the name alone does not prove that the snapshot arrived
  // whole.
  const ObjectKey key =
      destination::snapshot_object_key(kGenA, sha256_hex("snapshot bytes"), scene.naming()).value();
  const auto store_other_size = [&] {
    ASSERT_TRUE(scene.transport().inner().put(key, testing::bytes_of("other size")).has_value());
  };
  // The counters start above zero to show that the call adds to them instead of setting them: 10 +
  // 14 = 24 bytes and 2 + 1 = 3 objects.
  std::uint64_t bytes = 10;
  std::uint64_t objects = 2;

  store_other_size();
  auto sent = upload_snapshot(scene.transport(), key, snapshot, 14, bytes, objects);
  ASSERT_TRUE(sent.has_value()) << sent.error().debug();
  // False means that the snapshot was sent, true that it was already held.
  EXPECT_FALSE(*sent);
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(objects, 3u);
  auto stored = scene.transport().get(key);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "snapshot bytes");

  // The object now has the 14 bytes asked for, so the same call sends nothing and leaves both
  // counters alone.
  auto held = upload_snapshot(scene.transport(), key, snapshot, 14, bytes, objects);
  ASSERT_TRUE(held.has_value()) << held.error().debug();
  EXPECT_TRUE(*held);
  EXPECT_EQ(bytes, 24u);
  EXPECT_EQ(objects, 3u);
  EXPECT_EQ(scene.calls(TransportMember::PutStream), 1);

  fs::remove(snapshot);
  // Without an object of the wrong size here, the call could answer that the snapshot is held and
  // would have no need of the missing file.
  store_other_size();
  auto gone = upload_snapshot(scene.transport(), key, snapshot, 14, bytes, objects);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(),
            "backup failed during write: the snapshot could not be reopened to upload: No such "
            "file or directory (os error 2)");
}

TEST(ReadFilePlan, AnswersTheNotebookIdOrWhyNot) {
  testing::UploadNotebook notebook;
  auto id = snapshot::read_file_plan(notebook.root());
  ASSERT_TRUE(id.has_value()) << id.error().debug();
  EXPECT_EQ(*id, notebook.notebook_id());

  // The file can be opened and read but not parsed. Only the start of the message is compared,
  // because the rest is the parser's own wording.
  testing::write_text(notebook.root() / "format.json", "{");
  auto broken = snapshot::read_file_plan(notebook.root());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().display().starts_with(
      "backup failed during plan: the notebook's format manifest is unreadable: "))
      << broken.error().display();

  // Removed first, since mkfifo fails on a path that exists. The FIFO is then refused by the same
  // opening step the uploads use, but the error names the step "plan".
  fs::remove(notebook.root() / "format.json");
  ASSERT_EQ(::mkfifo((notebook.root() / "format.json").c_str(), 0600), 0);
  auto fifo = snapshot::read_file_plan(notebook.root());
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().display(),
            "backup failed during plan: could not read the notebook's format manifest: not a "
            "regular file");
}

}  // namespace
}  // namespace qm::backup_run::upload_test
