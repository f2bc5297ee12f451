// The cases of verification (verify::verify_generation and
// verify::verify_destination), written once and run over every kind of
// destination, plain and sealed: instantiate the suite with a
// ScriptedDestination over a test destination.
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, VerifyGeneration,
//                                  ScriptedDestination<FolderDestination>);
//
// The programs that instantiate it link the backup engine and the notebook
// test kit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/engine/verify.h"
#include "backup/objects/errors/backup.h"
#include "backup/objects/errors/encryption.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/sealed_destination.h"

namespace qm::testing {

namespace verify_suite_detail {

using destination::BackupManifest;

// Builds the failure through the real error type, so an expected outcome is the exact text that
// verified() returns for a failed result. Step and reason must both match to the letter.
inline std::string gate(FixedText step, std::string reason) {
  return svc_error::BackupGateFailed{step, std::move(reason)}.display();
}
inline const std::string kWrongSize =
    gate("snapshot", "the snapshot at the destination is not the size the manifest records");
inline const std::string kWrongChecksum =
    gate("snapshot", "the snapshot at the destination does not match its recorded checksum");

// "verified <notebook> <entries>" or the failure's display text.
template <class Result>
std::string verified(const Result& result) {
  if (!result) return result.error().display();
  // The two result types have different members, so the branch has to be chosen at compile time.
  // For a VerifyReport the text ends in " (flags)" unless the snapshot was rehashed and not every
  // entry was, which lets one string comparison check both flags as well.
  if constexpr (std::is_same_v<typename Result::value_type, VerifyReport>) {
    return "verified " + result->notebook_id + " " + std::to_string(result->entries_checked) +
           (result->snapshot_rehashed && !result->every_entry_rehashed ? "" : " (flags)");
  } else {
    // The other result type carries the entries themselves, so the count comes from the list: four
    // entries for notebook-id give "verified notebook-id 4", the same form as a report.
    return "verified " + result->notebook_id + " " + std::to_string(result->entries.size());
  }
}

// The verification events among those of the area (a remote transport
// records its own requests there too).
inline std::vector<std::string> verify_events(const LogCapture& log) {
  std::vector<std::string> events = leveled_events(log, "quillmark.bundle_lifecycle");
  // The stem stops where the event names part, so it keeps both backup_verified and
  // backup_verify_failed. The leading space ties it to the start of a word, after the level.
  std::erase_if(events,
                [](const std::string& e) { return e.find(" backup_verif") == std::string::npos; });
  return events;
}

}  // namespace verify_suite_detail

template <class Destination>
class VerifyGeneration : public EngineCase<Destination> {
 protected:
  // Takes the naming from the transport itself, so one test body finds the objects of plain and
  // sealed destinations alike.
  auto verify(Destination& destination, const destination::GenerationId& id) {
    return verify::verify_generation(destination.transport(), id,
                                     destination_kind::naming_of(destination.transport()));
  }
  std::vector<std::string> events() const { return verify_suite_detail::verify_events(log_); }

  // Lives as long as the fixture and so covers a whole test body. Tests that check the events of a
  // single call make their own capture just before it.
  LogCapture log_;
};

TYPED_TEST_SUITE_P(VerifyGeneration);

TYPED_TEST_P(VerifyGeneration, ChecksTheGenerationAgainstItsManifest) {
  using namespace verify_suite_detail;
  struct Case {
    std::string name;
    // Alters the manifest but not the stored objects, so that the two disagree in one known way.
    std::function<void(BackupManifest&)> edit;
    std::string outcome;
  };
  // The size is tried one off in both directions because it must match exactly. A changed
  // max_updated_at still verifies, and so does an empty entry list, with a count of 0. A table
  // with no rows must still be listed: dropping canvas_instances fails although its count is 0.
  const std::vector<Case> cases = {
      {"as written", [](BackupManifest&) {}, "verified notebook-id 4"},
      {"no entries", [](BackupManifest& m) { m.entries.clear(); }, "verified notebook-id 0"},
      {"another max_updated_at", [](BackupManifest& m) { m.freshness.max_updated_at += 1; },
       "verified notebook-id 4"},
      {"the snapshot's size one more", [](BackupManifest& m) { m.snapshot.size += 1; }, kWrongSize},
      {"the snapshot's size one less", [](BackupManifest& m) { m.snapshot.size -= 1; }, kWrongSize},
      {"row counts without canvas_instances",
       [](BackupManifest& m) { m.freshness.expected_row_counts.erase("canvas_instances"); },
       gate("freshness",
            "the replica's row counts {\"canvas_instances\": 0, \"nodes\": 7} do not match the "
            "snapshot's {\"nodes\": 7}")},
      {"an entry not stored",
       [](BackupManifest& m) { m.entries.push_back({"blobs/zz/zz", 3, std::string(64, '0')}); },
       gate("entries", "'blobs/zz/zz' is missing from the destination")},
  };
  auto destination = this->fresh();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Case 0 writes generation 1, case 1 generation 2 and so on, so the cases share one
    // destination without overwriting each other.
    const auto id = generation_id(static_cast<int>(i) + 1);
    this->write(*destination, id, "notebook-id", cases[i].edit);
    EXPECT_EQ(verified(this->verify(*destination, id)), cases[i].outcome);
  }
  // Checked after the loop, so it covers the failed cases as well as the verified ones.
  EXPECT_EQ(this->events(), std::vector<std::string>{}) << "verify_generation emits nothing";
}

TYPED_TEST_P(VerifyGeneration, AnEntryOfAnotherSizeEndsTheCheckBeforeTheSnapshot) {
  auto destination = this->fresh();
  const auto id = generation_id(1);
  const auto manifest = this->write(*destination, id);
  const auto& first = manifest.entries.front();
  // Replaces the first entry's object with its own content less the first byte. The put goes to
  // the wrapped transport, past the scripted one whose calls are counted below. This relies on the
  // first bundle file also being the first manifest entry.
  auto shorter =
      put_object(destination->transport().inner(), this->entry_key(*destination, id, first.path),
                 bundle_files().front().bytes.substr(1));
  ASSERT_TRUE(shorter.has_value()) << shorter.error().debug();

  const auto outcome = verify_suite_detail::verified(this->verify(*destination, id));
  EXPECT_EQ(outcome, verify_suite_detail::gate(
                         "entries",
                         "'.settings/settings.json' is " + std::to_string(first.size - 1) +
                             " bytes at the destination, expected " + std::to_string(first.size)));
  // A single Head means the check stopped at the first entry without asking for the sizes of the
  // others, and no GetToSink means that no object was streamed to a sink, the snapshot included.
  EXPECT_EQ(destination->transport().calls(TransportMember::Head), 1);
  EXPECT_EQ(destination->transport().calls(TransportMember::GetToSink), 0);
}

TYPED_TEST_P(VerifyGeneration, AStoredSnapshotThatWasChangedFails) {
  auto destination = this->fresh();
  const auto id = generation_id(1);
  const auto manifest = this->write(*destination, id);
  const ObjectKey key = this->snapshot_key(*destination, id, manifest.snapshot.sha256);

  // One byte flipped as it lies at the destination.
  auto stored = destination->plain().get(key);
  ASSERT_TRUE(stored.has_value()) << stored.error().debug();
  // Flipping a bit keeps the length, so the size check passes and only a check of the content can
  // notice.
  stored->back() ^= 0x01;
  ASSERT_TRUE(destination->plain().put(key, *stored).has_value());
  // A sealed object fails to open before there is any plaintext to hash, so the error names the
  // object; a plain one is read in full and fails on its checksum.
  EXPECT_EQ(verify_suite_detail::verified(this->verify(*destination, id)),
            this->kSealed ? svc_error::BackupEncryptionObjectCorrupt{key.text()}.display()
                          : verify_suite_detail::kWrongChecksum);

  // Ten times its recorded size.
  std::string tenfold;
  // These bytes would fail the checksum too, so the expected text shows that the size is what gets
  // reported. Written through the wrapped transport, they give the same outcome on both kinds of
  // destination.
  for (int i = 0; i < 10; ++i) tenfold += std::string(manifest.snapshot.size, 'x');
  ASSERT_TRUE(put_object(destination->transport().inner(), key, tenfold).has_value());
  EXPECT_EQ(verify_suite_detail::verified(this->verify(*destination, id)),
            verify_suite_detail::kWrongSize);
}

TYPED_TEST_P(VerifyGeneration, TheLegacyGenerationHasNoKeyedNames) {
  auto destination = this->fresh();
  this->write(*destination, std::nullopt);
  // Keyed naming is passed by hand instead of being taken from the transport, so plain
  // destinations meet the refusal too. Here a null id means the legacy generation.
  auto keyed = ObjectNaming::keyed(naming::object_name_key(test_backup_key().bytes().first<32>()));
  auto refused = verify::verify_generation(destination->transport(), std::nullopt, keyed);
  EXPECT_EQ(verify_suite_detail::verified(refused),
            svc_error::BackupEncryptionLegacyReplica{}.display());
  if (!this->kSealed) {
    EXPECT_EQ(verify_suite_detail::verified(this->verify(*destination, std::nullopt)),
              "verified notebook-id 4");
  }
}

TYPED_TEST_P(VerifyGeneration, TheCommandsChooseTheGenerationAndReportTheOutcome) {
  using verify_suite_detail::verified;
  using Destination = TypeParam;
  const std::string ok = "INFO backup_verified destination_id=destination-id notebook_id=";
  struct Case {
    std::string name;
    std::function<void(TestFixture&, Destination&)> fill;
    // Null leaves the choice to the command, unlike the null id of verify_generation, which names
    // the legacy generation.
    verify::GenerationChoice generation;
    std::string outcome;
    std::vector<std::string> events;
  };
  // The names run against the ids: notebook-a has the greater generation id, so a choice made by
  // the greatest notebook name would pick notebook-b and fail the case.
  auto two_notebooks = [](TestFixture& t, Destination& d) {
    t.write(d, generation_id(1), "notebook-b");
    t.write(d, generation_id(2), "notebook-a");
  };
  // An event is expected only once a generation has been chosen and checked: INFO when it
  // verifies, WARN when a check fails. Finding no manifest, or not the generation named, returns
  // an error with no event.
  const std::vector<Case> cases = {
      {"nothing readable",
       [](TestFixture&, Destination&) {},
       std::nullopt,
       svc_error::BackupManifestMissing{}.display(),
       {}},
      {"a generation not held",
       two_notebooks,
       destination::GenerationId(generation_id(3)),
       svc_error::BackupGenerationNotFound{generation_id(3)}.display(),
       {}},
      {"two notebooks: the greatest id",
       two_notebooks,
       std::nullopt,
       "verified notebook-a 4",
       {ok + "notebook-a entries_checked=4 every_entry_rehashed=false"}},
      {"the older generation named",
       two_notebooks,
       destination::GenerationId(generation_id(1)),
       "verified notebook-b 4",
       {ok + "notebook-b entries_checked=4 every_entry_rehashed=false"}},
      {"the newest unreadable",
       [](TestFixture& t, Destination& d) {
         t.write(d, generation_id(1), "older");
         // A lone brace is not valid JSON, so generation 2 has a manifest that can't be read and
         // the choice falls back to generation 1.
         auto put = put_object(d.transport().inner(),
                               destination::manifest_object_key(generation_id(2)), "{");
         ASSERT_TRUE(put.has_value());
       },
       std::nullopt,
       "verified older 4",
       {ok + "older entries_checked=4 every_entry_rehashed=false"}},
      {"a failed check",
       [](TestFixture& t, Destination& d) {
         t.write(d, generation_id(1), "notebook-id",
                 [](destination::BackupManifest& m) { m.snapshot.size += 1; });
       },
       std::nullopt,
       verify_suite_detail::kWrongSize,
       {"WARN backup_verify_failed destination_id=destination-id reason=\"" +
        verify_suite_detail::kWrongSize + "\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the same generation ids, so each needs an empty destination.
    auto destination = this->fresh();
    c.fill(*this, *destination);
    // Starts after the fill, so only what verify_destination logs is compared.
    LogCapture log;
    auto result = verify::verify_destination(destination->transport(), c.generation);
    EXPECT_EQ(verified(result), c.outcome);
    EXPECT_EQ(verify_suite_detail::verify_events(log), c.events);
  }
}

TYPED_TEST_P(VerifyGeneration, AnEncryptionStateThatDoesNotSuitIsRefusedQuietly) {
  auto destination = this->fresh(false);
  this->write(*destination, generation_id(1));
  // A plain transport needs a declaration at the destination to disagree with; the sealed one gets
  // none here, which is its mismatch.
  if (!this->kSealed) {
    ASSERT_TRUE(
        put_object(destination->plain(), encryption_declaration::object_key(), test_declaration())
            .has_value());
  }
  LogCapture log;
  auto result = verify::verify_destination(destination->transport(), std::nullopt);
  const SvcFileError mismatch =
      this->kSealed ? svc_error::BackupEncryptionStateMismatch{"not encrypted", "encrypted"}
                    : svc_error::BackupEncryptionStateMismatch{"encrypted", "not encrypted"};
  EXPECT_EQ(verify_suite_detail::verified(result), mismatch.display());
  // The refusal comes back as an error alone, without the WARN event that a failed check records.
  EXPECT_EQ(verify_suite_detail::verify_events(log), std::vector<std::string>{});
}

// GoogleTest needs each TYPED_TEST_P of the suite named here, so a new case must be added to this
// list as well.
REGISTER_TYPED_TEST_SUITE_P(VerifyGeneration, ChecksTheGenerationAgainstItsManifest,
                            AnEntryOfAnotherSizeEndsTheCheckBeforeTheSnapshot,
                            AStoredSnapshotThatWasChangedFails, TheLegacyGenerationHasNoKeyedNames,
                            TheCommandsChooseTheGenerationAndReportTheOutcome,
                            AnEncryptionStateThatDoesNotSuitIsRefusedQuietly);

}  // namespace qm::testing
