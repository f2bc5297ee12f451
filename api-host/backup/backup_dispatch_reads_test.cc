// The commands that list a destination's generations more than once, a
// generation delete and a rebuild of the reclaim watermark, among twenty
// generations: each manifest is fetched once for the whole command (its
// listings are made afresh), and the reply is what a reading afresh gives.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "api-host/backup/backup_dispatch_delete_at.h"
#include "api-host/backup/backup_dispatch_reconcile_at.h"
#include "api-host/backup/backup_errors.h"
#include "backup/engine/reclaim_mark.h"
#include "backup/format/reclaim_watermark.h"
#include "testing/backup/counted_gets.h"
#include "testing/backup/engine_case.h"
#include "testing/backup/folder_destination.h"

namespace qm::backup_dispatch::backup_dispatch_reads_test {

using testing::FolderDestination;
using testing::ScriptedDestination;
using testing::SealedFolderDestination;

constexpr int kGenerations = 20;

// The manifest keys of the twenty generations and of the legacy one (which
// every listing looks for), each fetched once.
std::map<std::string, int> each_manifest_once() {
  std::map<std::string, int> keys{{"manifest.json", 1}};
  for (int n = 1; n <= kGenerations; ++n) {
    keys.emplace(destination::manifest_object_key(testing::generation_id(n))->text(), 1);
  }
  return keys;
}

template <class Result>
std::string failure_of(const Result& result) {
  return result ? "" : result.error().message;
}

template <class Destination>
class ManifestReadsOfCommands : public testing::EngineCase<Destination> {
 protected:
  using Transport = std::remove_reference_t<decltype(std::declval<Destination&>().transport())>;
  using Counted = testing::CountedGets<Transport>;

  // Twenty committed generations, ordinal n in the n-th.
  std::unique_ptr<Destination> filled() {
    auto destination = this->fresh();
    for (int n = 1; n <= kGenerations; ++n) {
      const auto ordinal = static_cast<std::uint64_t>(n);
      this->write(*destination, testing::generation_id(n), "notebook-id",
                  [&](destination::BackupManifest& m) { m.ordinal = ordinal; });
    }
    EXPECT_TRUE(reclaim_mark::store(destination->plain(),
                                    ReclaimWatermark{1, kGenerations, kGenerations, kGenerations}));
    return destination;
  }
  static std::optional<ReclaimWatermark> stored_mark(Destination& destination) {
    auto found = reclaim_mark::load(destination.plain());
    EXPECT_TRUE(found) << found.error().debug();
    return found ? *found : std::nullopt;
  }

  testing::LogCapture log_;
};

using Kinds = ::testing::Types<ScriptedDestination<FolderDestination>,
                               ScriptedDestination<SealedFolderDestination>>;
TYPED_TEST_SUITE(ManifestReadsOfCommands, Kinds);

// The delete of one generation among twenty: its manifest and the three
// objects no other generation names go (its settings, format.json and
// attachment), and the watermark comes down by one generation.
TYPED_TEST(ManifestReadsOfCommands, ADeleteFetchesEachManifestOnce) {
  auto destination = this->filled();
  typename TestFixture::Counted counted(destination->transport());
  auto deleted = delete_generation_at(counted, testing::generation_id(7));
  ASSERT_TRUE(deleted) << failure_of(deleted);
  EXPECT_EQ(counted.manifest_gets(), each_manifest_once());
  EXPECT_EQ(deleted->objects_removed, 4u);
  EXPECT_EQ(deleted->objects_unmeasured, 0u);
  EXPECT_FALSE(deleted->reclaim_refused_stale_listing);
  EXPECT_EQ(this->stored_mark(*destination),
            (std::optional<ReclaimWatermark>{{1, kGenerations, kGenerations, kGenerations - 1}}));
  auto left = generations::summarise(destination->transport());
  ASSERT_TRUE(left) << left.error().debug();
  EXPECT_EQ(left->size(), static_cast<std::size_t>(kGenerations - 1));
}

// The rebuild of a watermark that fell behind: the summaries and the
// observation of the ordinals share what was read.
TYPED_TEST(ManifestReadsOfCommands, ARebuildFetchesEachManifestOnce) {
  auto destination = this->filled();
  ASSERT_TRUE(reclaim_mark::store(destination->plain(), ReclaimWatermark{1, 25, 3, 2}));
  typename TestFixture::Counted counted(destination->transport());
  auto rebuilt = reconcile_reclaim_mark_at(counted);
  ASSERT_TRUE(rebuilt) << failure_of(rebuilt);
  EXPECT_EQ(counted.manifest_gets(), each_manifest_once());
  EXPECT_EQ(rebuilt->observed_highest, kGenerations);
  EXPECT_EQ(rebuilt->observed_count, kGenerations);
  EXPECT_EQ(this->stored_mark(*destination),
            (std::optional<ReclaimWatermark>{{1, 25, kGenerations, kGenerations}}));
}

}  // namespace qm::backup_dispatch::backup_dispatch_reads_test
