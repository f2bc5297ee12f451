/*
 * Checks the next-run estimate from its arithmetic up to whole runs against a folder whose free
 * space the test sets. The small tests feed scripted replies or plain numbers to the space query,
 * the sum and the verdict. The typed tests build a scene of a notebook and a destination, plain or
 * sealed, put files, manifests or upload records in place, and compare the required bytes with a
 * sum worked out by hand. The destination counts its calls, which shows that an estimate looks
 * objects up but puts none.
 */
#include "backup/engine/upload_estimate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "backup/objects/errors/destination.h"
#include "testing/backup/object_text.h"
#include "testing/backup/scripted_transport.h"
#include "testing/backup/sealed_destination.h"
#include "testing/backup/upload_notebook.h"
#include "testing/test_support.h"

namespace qm::backup_run::upload_estimate_test {
namespace {

namespace fs = std::filesystem;
using testing::TransportMember;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const std::string kGen = "0190a3c4-7b2e-7c11-9d4f-000000000001";

// A folder destination whose volume has as many free bytes as the test
// says.
struct SizedFolder {
  // The largest value, for the sums that must stop there instead of wrapping round.
  static std::uint64_t size_limit() { return kObjectSizeLimit; }
  FolderTransport& transport() { return folder; }

  // Declared before the folder transport, which takes its path when it is constructed.
  testing::TempDir dir;
  std::uint64_t free = 1'000'000'000;
  // The callback captures this object and reads the free bytes at each call, so a test can change
  // them between two estimates. The object must therefore stay where it was constructed.
  FolderTransport folder{dir.path(), "destination-id",
                         [this](const fs::path&) -> IoResult<std::uint64_t> { return free; }};
};

template <class Destination>
struct EstimateScene {
  auto& transport() { return destination.transport(); }
  // Reaches the folder beneath the wrappers: a sealed destination hands it out through plain(),
  // the other kind is the folder itself. Tests use it to change what lies there without passing
  // through the seal or the script.
  SizedFolder& folder() {
    if constexpr (requires { destination.destination().plain(); }) {
      return destination.destination().plain();
    } else {
      return destination.destination();
    }
  }
  SvcResult<NextRunEstimate> estimate() { return estimate_next_run(notebook.root(), transport()); }
  std::uint64_t database() const { return snapshot::probe_database_files(notebook.root()); }

  testing::UploadNotebook notebook;
  testing::ScriptedDestination<Destination> destination;
};

// A host that answers its space requests {available, reserved} from a
// script, in order.
struct ScriptedHostSpace {
  using Reply = std::pair<std::uint64_t, std::uint64_t>;
  // A request beyond the script throws from at(), so a test also fails when the host is asked more
  // often than it planned.
  SvcResult<Reply> space() { return replies.at(asked++); }

  std::vector<SvcResult<Reply>> replies;
  std::size_t asked = 0;
};
// The space query picks its branch by concept; a type that missed this one would fall through to
// the answer for stores that tell no space.
static_assert(ReportsSpace<ScriptedHostSpace>);

TEST(HostSpace, TheReserveComesFromASecondReply) {
  const SvcFileError down = svc_error::DestinationUnavailable{"the host did not answer"};
  // The two replies differ in both numbers, so 100 can only come from the first and 9 only from
  // the second.
  ScriptedHostSpace both{{std::pair{100, 5}, std::pair{7, 9}}};
  auto space = space_of(both);
  ASSERT_TRUE(space.has_value()) << space.error().debug();
  EXPECT_EQ(space->available, 100u);
  EXPECT_EQ(space->reserved, 9u);
  EXPECT_EQ(both.asked, 2u);

  // Losing the second reply costs only the reserve, which becomes 0; the free bytes of the first
  // still stand.
  ScriptedHostSpace second_fails{{std::pair{100, 5}, std::unexpected(down)}};
  space = space_of(second_fails);
  ASSERT_TRUE(space.has_value()) << space.error().debug();
  EXPECT_EQ(space->reserved, 0u);

  // Only one reply is scripted: the first failure has to end the query before a second request.
  ScriptedHostSpace first_fails{{std::unexpected(down)}};
  space = space_of(first_fails);
  ASSERT_FALSE(space.has_value());
  EXPECT_EQ(space.error().debug(), down.debug());
}

template <class Destination>
class EstimateTest : public ::testing::Test {};

using Destinations = ::testing::Types<SizedFolder, testing::SealedDestination<SizedFolder>>;
TYPED_TEST_SUITE(EstimateTest, Destinations);

TEST(RequiredBytes, AddATenthOfThePlannedBytesOnly) {
  // The tenth is an integer division: 95 / 10 is 9, so 95 + 1000 + 9 = 1104.
  EXPECT_EQ(required_bytes(95, 1000), 1104u);
  EXPECT_EQ(required_bytes(0, 1000), 1000u);
  // The first sum is two short of the maximum, and adding the tenth then saturates.
  EXPECT_EQ(required_bytes(kMax - 5, 3), kMax);
  EXPECT_EQ(required_bytes(kMax, 0), kMax);
}

TEST(Assess, TheVerdictComparesTheFreeBytesWithTheRequired) {
  // Equal numbers are enough, and the reserve of 7 is passed on without entering the comparison.
  EXPECT_EQ(assess(100, {100, 7}), (NextRunEstimate{100, 100, 7, SpaceVerdict::sufficient}));
  EXPECT_EQ(assess(100, {99, 0}), (NextRunEstimate{99, 100, 0, SpaceVerdict::insufficient}));
  EXPECT_EQ(assess(100, {std::nullopt, 0}),
            (NextRunEstimate{std::nullopt, 100, 0, SpaceVerdict::unknown}));
}

TYPED_TEST(EstimateTest, AnEmptyDestinationNeedsEveryFileAndTheDatabase) {
  EstimateScene<TypeParam> scene;
  scene.notebook.put_blob(std::string(1000, 'a'));
  scene.notebook.put_blob(std::string(50, 'b'));
  scene.notebook.put(testing::kSettingsKey, "{}");
  // 1000 + 50 + 2 bytes, whose tenth is 105.
  const std::uint64_t files = 1052;
  // With an empty database the sum below could not show that the database is counted.
  ASSERT_GT(scene.database(), 0u);

  auto estimate = scene.estimate();
  ASSERT_TRUE(estimate.has_value()) << estimate.error().debug();
  EXPECT_EQ(*estimate, (NextRunEstimate{1'000'000'000, files + files / 10 + scene.database(), 0,
                                        SpaceVerdict::sufficient}));
  // One head for each of the two blobs; the settings file is written on every run and never looked
  // up.
  EXPECT_EQ(scene.transport().calls(TransportMember::Head), 2);
  EXPECT_EQ(scene.transport().calls(TransportMember::Put), 0);
  EXPECT_EQ(scene.transport().calls(TransportMember::PutStream), 0);

  // Exactly as many free bytes as required fit; one fewer does not.
  scene.folder().free = estimate->required_for_next_run;
  EXPECT_EQ(scene.estimate()->verdict, SpaceVerdict::sufficient);
  scene.folder().free = estimate->required_for_next_run - 1;
  EXPECT_EQ(scene.estimate()->verdict, SpaceVerdict::insufficient);
}

TYPED_TEST(EstimateTest, BlobsAtTheDestinationAreNotCountedAgain) {
  EstimateScene<TypeParam> scene;
  scene.notebook.put_blob(std::string(1000, 'a'));
  const std::string settings = R"({"theme":"dark"})";
  scene.notebook.put(testing::kSettingsKey, settings);
  const ObjectNaming naming = object_naming_of(scene.transport());
  // Planned against no previous manifest, so both files are Write entries and the upload really
  // puts the blob.
  auto plan = plan_uploads(scene.notebook.root(), scene.transport(), nullptr, naming);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  auto uploaded =
      upload_bundle_files(scene.notebook.root(), scene.transport(), plan->entries, kGen, naming);
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().debug();
  // The last generation listed, whichever notebook it is of.
  const auto manifest = testing::manifest_of(*uploaded, "another-notebook");
  // Putting the manifest is what makes the generation listed; the estimate then finds the blob
  // recorded at its path and size.
  auto put = scene.transport().put(destination::manifest_object_key(kGen).value(),
                                   bytes_of(manifest.to_json().value()));
  ASSERT_TRUE(put.has_value()) << put.error().debug();

  auto estimate = scene.estimate();
  ASSERT_TRUE(estimate.has_value()) << estimate.error().debug();
  // The blob's 1000 bytes and their tenth are gone. The 16 bytes of settings remain, with a margin
  // of 1.
  EXPECT_EQ(estimate->required_for_next_run,
            settings.size() + settings.size() / 10 + scene.database());
}

// No manifest names the blob: a run that failed put it. Counted until this
// computer's record says that it put it, and again once the destination no
// longer holds it.
TYPED_TEST(EstimateTest, BlobsAFailedRunOfThisComputerPutAreNotCountedAgain) {
  EstimateScene<TypeParam> scene;
  scene.notebook.put_blob(std::string(1000, 'a'));
  const std::string settings = R"({"theme":"dark"})";
  scene.notebook.put(testing::kSettingsKey, settings);
  testing::TempDir data;
  const fs::path records = data / "backup-uploads";
  const ObjectNaming naming = object_naming_of(scene.transport());
  // Made once, before any upload, and used for both uploads below, so the second one writes the
  // blob again instead of finding it present.
  auto plan = plan_uploads(scene.notebook.root(), scene.transport(), nullptr, naming);
  ASSERT_TRUE(plan.has_value()) << plan.error().debug();
  // A failed estimate is reported and answered as 0, because ASSERT macros cannot be used in a
  // lambda that returns a value.
  const auto estimated = [&](const fs::path& folder) {
    auto estimate = estimate_next_run(scene.notebook.root(), scene.transport(), folder);
    EXPECT_TRUE(estimate.has_value()) << estimate.error().debug();
    return estimate ? estimate->required_for_next_run : 0;
  };
  // 1016 bytes with a margin of 101; without the blob, 16 with a margin of 1.
  const std::uint64_t everything = 1000 + settings.size();
  const std::uint64_t all = everything + everything / 10 + scene.database();
  const std::uint64_t but_the_blob = settings.size() + settings.size() / 10 + scene.database();

  ASSERT_TRUE(
      upload_bundle_files(scene.notebook.root(), scene.transport(), plan->entries, kGen, naming)
          .has_value());
  EXPECT_EQ(estimated(records), all) << "an object no run of this computer recorded";

  // The folder, destination id and notebook id have to match those the estimate loads its record
  // with, or it would find no acknowledged upload.
  UploadRecord record(records, destination_kind::destination_id_of(scene.transport()),
                      scene.notebook.notebook_id());
  ASSERT_TRUE(upload_bundle_files(scene.notebook.root(), scene.transport(), plan->entries, kGen,
                                  naming, &record)
                  .has_value());
  EXPECT_EQ(estimated(records), but_the_blob);
  EXPECT_EQ(estimated({}), all) << "without the record";

  // Plan entries are sorted by key bytes and "." comes before "b", so the blob is the last one.
  const std::string blob = std::get<UploadPlanEntry::Write>(plan->entries.back().action).key;
  ASSERT_TRUE(blob.starts_with("blobs/")) << blob;
  // The folder knows the object by its stored name, which is keyed when the destination is sealed,
  // so the plain key would not do for the deletion.
  auto name = naming::stored_object_name(naming, blob);
  ASSERT_TRUE(scene.folder().folder.delete_object(name.value()).has_value());
  // The record still lists the blob, but it counts only together with a head that finds the object
  // at that size.
  EXPECT_EQ(estimated(records), all) << "a blob gone from the destination";
}

TYPED_TEST(EstimateTest, TheReserveCountsOnlyAtItsFullSize) {
  for (const std::uint64_t size :
       {FolderTransport::kReserveSize, FolderTransport::kReserveSize - 1}) {
    EstimateScene<TypeParam> scene;
    // Written straight into the destination's folder, in a new scene for each size; one byte short
    // of the full size has to be reported as no reserve at all.
    testing::write_sized_file(scene.folder().dir / ".quillmark-backup-reserve", "",
                              static_cast<off_t>(size));
    auto estimate = scene.estimate();
    ASSERT_TRUE(estimate.has_value()) << estimate.error().debug();
    EXPECT_EQ(estimate->reserved, size == FolderTransport::kReserveSize ? size : 0) << size;
  }
}

TYPED_TEST(EstimateTest, AFolderNoLongerThereFailsTheEstimate) {
  EstimateScene<TypeParam> scene;
  // Removed only after the scene has opened it; the transport's own error has to come back
  // unchanged, through the seal as well.
  fs::remove_all(scene.folder().dir.path());
  auto estimate = scene.estimate();
  ASSERT_FALSE(estimate.has_value());
  EXPECT_EQ(estimate.error().debug(),
            SvcFileError(svc_error::DestinationUnavailable{std::string(FolderTransport::kRootGone)})
                .debug());
}

}  // namespace
}  // namespace qm::backup_run::upload_estimate_test
