// How often the commands that list a destination's generations more than
// once fetch each manifest: a generation delete, the reclaim after a run,
// the observation of the ordinals, a run's plan, among many generations. Each listing is
// made afresh, but a manifest once read is not fetched again (it is written
// once and never changed), and the answers are those of a reading afresh.
// Written once and run over every kind of destination, plain and sealed:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Folder, ManifestReadsOnce,
//                                  ScriptedDestination<FolderDestination>);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "backup/engine/destination_kind.h"
#include "backup/engine/generations.h"
#include "backup/engine/reclaim.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/engine/upload_estimate.h"
#include "backup/format/reclaim_watermark.h"
#include "testing/backup/counted_gets.h"
#include "testing/backup/engine_case.h"

namespace qm::testing {

namespace manifest_reads_suite_detail {

// The manifest keys of generations 1 to `count` and of the legacy
// generation (looked for by every listing), each fetched `times`.
inline std::map<std::string, int> each_manifest(int count, int times = 1) {
  std::map<std::string, int> keys{{"manifest.json", times}};
  for (int n = 1; n <= count; ++n) {
    keys.emplace(destination::manifest_object_key(generation_id(n))->text(), times);
  }
  return keys;
}

// A listing as text: each readable generation's id and manifest, then each
// unreadable one's id and reason.
inline std::vector<std::string> listing_text(const GenerationListing& listing) {
  std::vector<std::string> lines;
  for (const auto& readable : listing.readable) {
    auto json = readable.manifest.to_json();
    lines.push_back(readable.generation_id.value_or("legacy") + " " +
                    (json ? *json : json.error().display()));
  }
  for (const auto& unreadable : listing.unreadable) {
    lines.push_back(unreadable.generation_id.value_or("legacy") +
                    " unreadable: " + unreadable.reason);
  }
  return lines;
}

}  // namespace manifest_reads_suite_detail

template <class Destination>
class ManifestReadsOnce : public EngineCase<Destination> {
 protected:
  using Transport = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  static constexpr int kGenerations = 20;

  // Generations 1 to kGenerations of one notebook, ordinal n in the n-th,
  // all committed, and an object of the layout that no manifest names.
  void fill(Destination& destination) {
    for (int n = 1; n <= kGenerations; ++n) {
      const auto ordinal = static_cast<std::uint64_t>(n);
      this->write(destination, generation_id(n), "notebook-id",
                  [&](destination::BackupManifest& m) { m.ordinal = ordinal; });
    }
    const ReclaimWatermark committed{ReclaimWatermark::kFormatVersion, kGenerations, kGenerations,
                                     kGenerations};
    ASSERT_TRUE(reclaim_mark::store(destination.transport().inner(), committed));
    orphan_ = this->entry_key(destination, generation_id(99), "blobs/zz/orphan");
    ASSERT_TRUE(put_object(destination.transport().inner(), orphan_, "an object nobody names"));
  }
  // Every stored key, as the destination holds it.
  static std::set<std::string> stored_keys(Destination& destination) {
    auto listed = destination.plain().list("");
    EXPECT_TRUE(listed) << listed.error().debug();
    std::set<std::string> keys;
    if (listed) {
      for (const ObjectMeta& meta : *listed) keys.insert(meta.key);
    }
    return keys;
  }
  static std::optional<ReclaimWatermark> stored_mark(Destination& destination) {
    auto found = reclaim_mark::load(destination.plain());
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::nullopt;
  }

  ObjectKey orphan_ = key_of("blobs/unset");
};

TYPED_TEST_SUITE_P(ManifestReadsOnce);

// A delete of one generation among twenty, as the delete command makes it:
// the summaries that find the generation, the delete's own listing, the
// watermark lowered to a listing made after the manifest's delete, the
// reclaim's check against the watermark. Four listings, one fetch of each
// manifest, and the same outcome as ever: the generation's own objects and
// the orphan gone, the watermark one generation lower.
TYPED_TEST_P(ManifestReadsOnce, AGenerationDeleteFetchesEachManifestOnce) {
  using namespace manifest_reads_suite_detail;
  auto destination = this->fresh();
  this->fill(*destination);
  const auto before = this->stored_keys(*destination);
  CountedGets<typename TestFixture::Transport> counted(destination->transport());
  const destination::GenerationId doomed = generation_id(7);

  generations::ManifestReads reads;
  auto listed = generations::summarise(counted, reads);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(TestFixture::kGenerations));
  auto deleted = reclaim::delete_generation(counted, doomed, reads);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  ASSERT_TRUE(deleted->reclaim) << deleted->reclaim.error().debug();
  EXPECT_TRUE(deleted->lowered);

  EXPECT_EQ(counted.manifest_gets(), each_manifest(TestFixture::kGenerations));
  EXPECT_EQ(counted.lists(), 4) << "every listing is made afresh";
  EXPECT_EQ(reads.find(doomed), nullptr) << "the deleted manifest is forgotten";

  std::set<std::string> gone = {
      destination::manifest_object_key(doomed)->text(),
      this->entry_key(*destination, doomed, ".settings/settings.json").text(),
      this->entry_key(*destination, doomed, "format.json").text(),
      this->entry_key(*destination, doomed, "attachments/trip/day-1/ticket.txt").text(),
      this->orphan_.text()};
  std::set<std::string> expected_left;
  std::ranges::set_difference(before, gone, std::inserter(expected_left, expected_left.end()));
  EXPECT_EQ(this->stored_keys(*destination), expected_left);
  EXPECT_EQ(deleted->reclaim->objects_removed, gone.size());
  EXPECT_EQ(deleted->reclaim->objects_unmeasured, 0u);
  EXPECT_EQ(this->stored_mark(*destination),
            (std::optional<ReclaimWatermark>{{ReclaimWatermark::kFormatVersion,
                                              TestFixture::kGenerations, TestFixture::kGenerations,
                                              TestFixture::kGenerations - 1}}));
}

// The reclaim after a run among twenty generations: the live keys and the
// check against the watermark share what was read; the run's own objects
// stay though its manifest is not listed, the orphan goes.
TYPED_TEST_P(ManifestReadsOnce, TheReclaimAfterARunFetchesEachManifestOnce) {
  using namespace manifest_reads_suite_detail;
  auto destination = this->fresh();
  this->fill(*destination);
  const destination::GenerationId own = generation_id(TestFixture::kGenerations + 1);
  const DatabaseSnapshot taken = this->snapshot();
  const auto naming = destination_kind::naming_of(destination->transport());
  ASSERT_TRUE(
      put_generation_objects(destination->transport().inner(), own, naming, taken, bundle_files()));
  const auto manifest = manifest_for(taken, bundle_files(), "notebook-id");
  const auto before = this->stored_keys(*destination);
  CountedGets<typename TestFixture::Transport> counted(destination->transport());

  auto outcome = reclaim::reclaim_after_run(counted, "run-21", own, manifest, naming);
  ASSERT_TRUE(outcome) << outcome.error().debug();
  EXPECT_EQ(*outcome, (RunReclaimOutcome{1, false, false}));
  EXPECT_EQ(counted.manifest_gets(), each_manifest(TestFixture::kGenerations));
  EXPECT_EQ(counted.lists(), 2) << "every listing is made afresh";
  auto left = before;
  left.erase(this->orphan_.text());
  EXPECT_EQ(this->stored_keys(*destination), left);
}

// Reading afresh and sharing what was read answer alike: the summaries and
// the observation of the ordinals, a listing after another's delete, and a
// listing that meets an unreadable manifest.
TYPED_TEST_P(ManifestReadsOnce, SharedReadsAnswerAsReadsAfresh) {
  using namespace manifest_reads_suite_detail;
  auto destination = this->fresh();
  this->fill(*destination);
  CountedGets<typename TestFixture::Transport> counted(destination->transport());
  generations::ManifestReads reads;
  auto shared = reclaim_mark::observe_now(counted, reads);
  ASSERT_TRUE(shared) << shared.error().debug();
  EXPECT_EQ(counted.manifest_gets(), each_manifest(TestFixture::kGenerations));
  auto afresh = reclaim_mark::observe_now(destination->transport());
  ASSERT_TRUE(afresh) << afresh.error().debug();
  EXPECT_EQ(*shared, *afresh);
  EXPECT_EQ(shared->observed_count, static_cast<std::uint64_t>(TestFixture::kGenerations));

  // Another writer deletes generation 20 and leaves an unreadable manifest:
  // the next listing, made afresh, shows both, and fetches only the new one.
  auto& plain = destination->plain();
  ASSERT_TRUE(plain.delete_object(
      *destination::manifest_object_key(generation_id(TestFixture::kGenerations))));
  const auto unreadable = *destination::manifest_object_key(generation_id(30));
  ASSERT_TRUE(put_object(destination->transport().inner(), unreadable, "{ not a manifest"));
  counted.restart();
  auto shared_listing = generations::list_with_unreadable(counted, reads);
  ASSERT_TRUE(shared_listing) << shared_listing.error().debug();
  auto fresh_listing = generations::list_with_unreadable(destination->transport());
  ASSERT_TRUE(fresh_listing) << fresh_listing.error().debug();
  EXPECT_EQ(counted.manifest_gets(), (std::map<std::string, int>{{unreadable.text(), 1}}));
  EXPECT_EQ(listing_text(*shared_listing), listing_text(*fresh_listing));
  EXPECT_EQ(shared_listing->readable.size(),
            static_cast<std::size_t>(TestFixture::kGenerations - 1));
  ASSERT_EQ(shared_listing->unreadable.size(), 1u);
}

// The manifest a run plans against is the last listed generation's, taken
// from what its listing read.
TYPED_TEST_P(ManifestReadsOnce, ARunsPlanFetchesEachManifestOnce) {
  using namespace manifest_reads_suite_detail;
  auto destination = this->fresh();
  this->fill(*destination);
  CountedGets<typename TestFixture::Transport> counted(destination->transport());
  auto previous = backup_run::previous_manifest(counted);
  ASSERT_TRUE(previous) << previous.error().debug();
  ASSERT_TRUE(*previous);
  EXPECT_EQ((*previous)->ordinal, std::optional<std::uint64_t>(TestFixture::kGenerations));
  EXPECT_EQ(counted.manifest_gets(), each_manifest(TestFixture::kGenerations));
}

REGISTER_TYPED_TEST_SUITE_P(ManifestReadsOnce, AGenerationDeleteFetchesEachManifestOnce,
                            TheReclaimAfterARunFetchesEachManifestOnce,
                            SharedReadsAnswerAsReadsAfresh, ARunsPlanFetchesEachManifestOnce);

}  // namespace qm::testing
