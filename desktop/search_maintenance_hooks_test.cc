// Process-level test of the search index maintenance that needs the test
// hooks: a backfill whose thread cannot start (the hooks refuse it) leaves
// the notebook as it was, and the next open and a rebuild still work.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/trip_notebook.h"

namespace qm::desktop::search_maintenance_hooks_test {
namespace {

using Json = nlohmann::ordered_json;
using testing::Headless;
using testing::ok_text;

constexpr std::string_view kArea = "quillmark.search_mutation";

class SearchMaintenanceHooksTest : public testing::TripNotebookTest {};

TEST_F(SearchMaintenanceHooksTest, AThreadThatCannotStartLeavesTheNextOpenFree) {
  {
    Headless maker(data_.path());
    open_trip(maker);
    EXPECT_EQ(maker.finish(), 0);
  }
  sql(testing::insert_pages_under_root_sql(5000));
  sql("DELETE FROM search_index");
  const std::size_t before = events_of(kArea).size();
  Headless app(data_.path(), Headless::Hooks{"refuse=thread_start"});
  reopen(app);
  reopen(app);
  const std::string rebuilt = app.text("rebuild_search_index", {{"req", Json::object()}});
  EXPECT_EQ(rebuilt, ok_text(R"({"rows_indexed":5001})"));
  EXPECT_EQ(app.finish(), 0);
  const std::string started = "search_backfill_started volume=5001 mode=background";
  const std::string step_failed =
      "search_index_failed source_kind=node source_id=<backfill> reason=backfill_step_failed";
  EXPECT_EQ(testing::audit_events_from(data_.path(), kArea, before),
            (std::vector<std::string>{started, step_failed, started, step_failed,
                                      "search_rebuilt rows=5001 skipped_orphans=0"}));
}

}  // namespace
}  // namespace qm::desktop::search_maintenance_hooks_test
