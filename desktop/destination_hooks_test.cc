// The destination commands when their blocking work does not run to its end
// (the test hook throws inside the pool's closure): the backup family's
// fallback failure, and the program going on as before.
#include <gtest/gtest.h>

#include <string>

#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::destination_hooks_test {

TEST(DestinationHooksTest, AListingThatDoesNotCompleteAnswersTheFallbackAndTheNextOneWorks) {
  testing::TempDir data;
  testing::Headless app(data.path(),
                        testing::Headless::Hooks{"abort=list_registered_destinations"});
  EXPECT_EQ(app.text("list_registered_destinations"),
            R"("err":{"step":"write","message":"the backup task did not run to completion",)"
            R"("locked_reason":null})");
  // The pool thread that threw serves on: the hook aborts every listing, and
  // each is answered; the next call answers normally.
  EXPECT_EQ(app.text("list_registered_destinations"),
            R"("err":{"step":"write","message":"the backup task did not run to completion",)"
            R"("locked_reason":null})");
  EXPECT_EQ(app.text("health_check", {{"req", {{"message", "ping"}}}}),
            testing::ok_text(R"({"status":"ok","echo":"echo: ping"})"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::destination_hooks_test
