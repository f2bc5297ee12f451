// Reclaim in a real bucket: the shared cases, and a bucket shared with
// another program, whose objects botocore put there.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/backup/moto_destination.h"
#include "testing/backup/reclaim_suite.h"
#include "testing/backup/sealed_destination.h"
#include "testing/process/program.h"

namespace qm::testing {

using ReclaimMotoKinds =
    ::testing::Types<ScriptedDestination<MotoPathStyle>,
                     ScriptedDestination<SealedDestination<MotoVirtualHosted>>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Moto, ReclaimOrphans, ReclaimMotoKinds);

namespace reclaim_moto_test {

// Adds to the shared reclaim fixture a way to write into the bucket without going through the
// destination under test.
template <class Destination>
class ReclaimInABucket : public ReclaimOrphans<Destination> {
 protected:
  // A sealed destination reaches its bucket through the plain one it wraps. The choice is made at
  // compile time because the branch not taken need not compile for the other kind.
  static const std::string& bucket_of(Destination& destination) {
    if constexpr (Destination::kSealed) {
      return destination.destination().plain().bucket;
    } else {
      return destination.destination().bucket;
    }
  }
  // Puts `objects` into the bucket with botocore.
  static void plant(Destination& destination, const std::map<std::string, std::string>& objects) {
    plant_objects(bucket_of(destination), objects);
  }
};
TYPED_TEST_SUITE(ReclaimInABucket, ReclaimMotoKinds);

// Foreign objects and two orphans lie in one bucket, and a single reclaim must take exactly the
// orphans.
TYPED_TEST(ReclaimInABucket, LeavesAnotherProgramsObjectsAlone) {
  using namespace reclaim_suite_detail;
  auto destination = this->fresh();
  this->generation(*destination, 1, 1);
  this->mark(*destination, watermark(1, 1));
  // Some keys resemble a backup's own, such as a blobs folder and a manifest.json below another
  // folder, so a match on part of a key would delete them.
  const std::map<std::string, std::string> foreign = {
      {"photos/a.jpg", std::string(5'000, 'j')},
      {"notes/todo.txt", "milk"},
      {"Work.quillmark/blobs/ab/abcdef", "a user's blob"},
      {"Work.quillmark/manifest.json", "{}"},
      {"snapshots.old/x.db", "x"},
  };
  this->plant(*destination, foreign);
  const ObjectKey blob = this->orphan(*destination, "blobs/cd/cdef01");
  // The test calls generation() only with 1, so this snapshot, named for generation_id(3), belongs
  // to no generation made here.
  const ObjectKey old_snapshot =
      this->snapshot_key(*destination, generation_id(3), std::string(64, 'e'));
  ASSERT_TRUE(put_object(this->writer(*destination), old_snapshot, kOrphanBody));

  // The count covers the blob and the old snapshot alone; a foreign object taken as well would
  // raise it above 2.
  EXPECT_EQ(tallied(this->reclaim(*destination)), "removed 2 bytes 2000 unmeasured 0");
  EXPECT_FALSE(this->present(*destination, blob));
  EXPECT_FALSE(this->present(*destination, old_snapshot));
  // Compares whole bodies, so an overwritten object fails as well as a deleted one. The read uses
  // plain() because these bodies were never sealed.
  for (const auto& [key, body] : foreign) {
    EXPECT_EQ(get_text(destination->plain(), key), body) << key;
  }
}

}  // namespace reclaim_moto_test
}  // namespace qm::testing
