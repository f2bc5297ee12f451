// `back_up_now` whose blocking work does not run to completion (the test
// hooks make its closure throw before the handler): the family's fallback
// failure, and nothing opened or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/process/headless.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::backup_now_hooks_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

class BackupNowHooksTest : public testing::TripNotebookTest {};

TEST_F(BackupNowHooksTest, AnAbortedBackupAnswersTheFallbackAndWritesNothing) {
  testing::TempDir destinations;
  const fs::path folder = destinations.path() / "backups";
  Headless app(data_.path(), Headless::Hooks{"abort=back_up_now"});
  open_trip(app);
  EXPECT_EQ(
      app.text("back_up_now",
               testing::req({{"destination", {{"kind", "path"}, {"path", folder.string()}}}})),
      R"("err":{"step":"write","message":"the backup task did not run to completion",)"
      R"("locked_reason":null})");
  // The program goes on serving.
  EXPECT_EQ(app.ok("is_notebook_open"), true);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace qm::desktop::backup_now_hooks_test
