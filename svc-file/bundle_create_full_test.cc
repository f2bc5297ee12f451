// Creating a notebook on a disk with too little room for it, on a small
// file system of the test's own (skipped where none can be mounted): the
// answer is the notebook's own no-room text, with the room a new notebook
// takes and what the disk has, however little is free; nothing of the
// create is left; with room the create goes through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "svc-file/bundle.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/errors/notebook.h"
#include "testing/small_filesystem.h"
#include "testing/test_support.h"

namespace qm::bundle_create_full_test {

namespace fs = std::filesystem;

TEST(CreateOnAFullDisk, TooLittleRoomIsToldAsSuchHoweverLittle) {
  auto small = testing::mount_small_filesystem(4 << 20);
  if (!small) GTEST_SKIP() << small.error();
  testing::ManualClock clock(testing::utc(2024, 3, 11, 12));
  const fs::path folder = small->root() / "Trip.quillmark";
  {
    // What a new notebook takes, with its journal, fits what is asked.
    fs::create_directories(folder);
    const std::uint64_t before = small->available();
    auto made = NotebookBundle::create_with_cleanup(folder, clock);
    ASSERT_TRUE(made.has_value()) << made.error().debug();
    const std::uint64_t took = before - small->available();
    EXPECT_LE(took, bundle::kCreateRoom) << "took " << took;
  }
  fs::remove_all(folder);
  for (const std::uint64_t left : {8'192u, 40'960u, 122'880u, 204'800u}) {
    SCOPED_TRACE(std::to_string(left) + " bytes left");
    fs::create_directories(folder);
    ASSERT_TRUE(small->fill());
    ASSERT_TRUE(small->leave(left));
    const std::uint64_t free = small->available();
    auto made = NotebookBundle::create_with_cleanup(folder, clock);
    ASSERT_FALSE(made.has_value());
    const auto* no_room = made.error().get<svc_error::NotebookNoRoom>();
    ASSERT_NE(no_room, nullptr) << made.error().debug();
    EXPECT_EQ(made.error().display(),
              "the notebook cannot be created: the disk holding " + folder.string() + " has " +
                  std::to_string(free) + " bytes free, and a new notebook needs " +
                  std::to_string(bundle::kCreateRoom) +
                  " there. Free up space on that disk and create the notebook again.");
    EXPECT_FALSE(fs::exists(folder / "notebook.db"));
    EXPECT_FALSE(fs::exists(folder / "format.json"));
    small->unfill();
    fs::remove_all(folder);
  }
  fs::create_directories(folder);
  EXPECT_TRUE(NotebookBundle::create_with_cleanup(folder, clock).has_value());
}

}  // namespace qm::bundle_create_full_test
