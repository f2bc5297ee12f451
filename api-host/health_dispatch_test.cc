// The health commands on real notebooks in temporary folders: reports of
// sound and damaged databases, the depths, the search-index step, the repair
// outcomes with their protective copy, and the audit events.
#include "api-host/health_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "svc-file/bundle.h"
#include "testing/notebook/health.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::health_dispatch {
namespace {

namespace fs = std::filesystem;
using testing::exec_sql;
using testing::hash_of;

// "op fields" of the lifecycle audit events.
std::vector<std::string> lifecycle_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines_for("quillmark.bundle_lifecycle")) {
    out.push_back(testing::audit_event(line));
  }
  return out;
}

std::vector<std::string> checks_of(const HealthReportDto& report) {
  std::vector<std::string> out;
  for (const HealthFindingDto& f : report.findings) out.push_back(f.check);
  return out;
}

class HealthTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  HealthTest() { create_bundle(); }

  // Opens the bundle into the handle.
  void open() { handle_.active.lock()->emplace(open_bundle()); }
  void close() { handle_.active.lock()->reset(); }
  const BundleConnection& conn() { return *(*handle_.active.lock())->connection(); }

  // A page with one picture canvas naming blob "a", stored with `refcount`.
  void add_referenced_blob(std::int64_t refcount) {
    auto guard = bundle::lock_connection(conn());
    ASSERT_TRUE(guard);
    testing::add_page(guard->db());
    testing::add_blob(guard->db(), hash_of('a'));
    testing::add_canvas(guard->db(), hash_of('a'), 1);
    exec_sql(guard->db(), "UPDATE blobs SET refcount = " + std::to_string(refcount));
    fs::create_directories(root_ / "blobs" / "sha256" / "aa" / "aa");
    testing::write_text(root_ / "blobs" / "sha256" / "aa" / "aa" / (hash_of('a') + ".bin"), "x");
  }

  // Takes one row out of the trigram index while the index table keeps it.
  void desync_trigram_index() {
    exec_sql(conn(),
             "INSERT INTO search_index(id, source_kind, source_id, scope, field, text) "
             "VALUES (1, 'node', 'n1', 's', 'name', 'hello world');"
             "INSERT INTO search_index_trgm(search_index_trgm, rowid, text) "
             "VALUES ('delete', 1, 'hello world')");
  }

  std::expected<RepairOutcomeDto, std::string> repair(RepairPlanDto plan) {
    return repair_notebook({plan}, handle_);
  }

  fs::path backup() const { return root_ / "notebook.db.bak-repair"; }

  testing::LogCapture capture_;
  NotebookHandle handle_;
};

TEST_F(HealthTest, WithoutAnOpenNotebookNothingIsChecked) {
  EXPECT_EQ(check_notebook_health({}, handle_).error(), "no active notebook");
  EXPECT_EQ(repair(RepairPlanDto{true, true, true, true}).error(), "no active notebook");
  EXPECT_TRUE(lifecycle_events(capture_).empty());
}

TEST_F(HealthTest, WithoutItsDatabaseNothingIsChecked) {
  open();
  (*handle_.active.lock())->release_connection();
  capture_.clear();
  EXPECT_EQ(check_notebook_health({}, handle_).error(), "internal: notebook db unavailable");
  EXPECT_EQ(repair(RepairPlanDto{true, true, true, true}).error(),
            "internal: notebook db unavailable");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(lifecycle_events(capture_).empty());
}

TEST_F(HealthTest, ASoundNotebookReportsNothingAtEitherDepth) {
  open();
  for (bool quick : {true, false}) {
    const auto report = check_notebook_health({quick}, handle_);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->findings.empty());
    EXPECT_FALSE(report->has_critical);
    EXPECT_EQ(records::to_text(*report), "{\"findings\":[],\"has_critical\":false}");
  }
  EXPECT_EQ(lifecycle_events(capture_),
            (std::vector<std::string>{
                "notebook_health_checked depth=quick findings=0 critical=0 checks=",
                "notebook_health_checked depth=full findings=0 critical=0 checks="}));
}

TEST_F(HealthTest, TooHighACountIsOneRepairableWarningThatTheRepairCorrects) {
  open();
  add_referenced_blob(3);
  const auto quick = check_notebook_health({true}, handle_);
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->findings.empty()) << "a quick check runs no blob audit";

  const auto report = check_notebook_health({false}, handle_);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->findings.size(), 1u);
  const HealthFindingDto& f = report->findings[0];
  EXPECT_EQ(f.check, "blob_refcount");
  EXPECT_EQ(f.severity, "warning");
  EXPECT_EQ(f.detail,
            "1 blob(s) claim MORE references than exist, so their space is never reclaimed "
            "(aaaaaaaa)");
  EXPECT_TRUE(f.repairable);
  EXPECT_FALSE(report->has_critical);

  capture_.clear();
  const auto outcome = repair({true, false, false, false});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->refused, std::nullopt);
  EXPECT_EQ(outcome->detail, "the repair completed");
  EXPECT_EQ(outcome->refcounts_corrected, 1.0);
  EXPECT_EQ(outcome->backup_bytes, static_cast<double>(fs::file_size(backup())));
  EXPECT_GT(outcome->backup_bytes, 0.0);
  EXPECT_TRUE(outcome->remaining.findings.empty());
  EXPECT_EQ(lifecycle_events(capture_),
            std::vector<std::string>{"notebook_repaired refused=none refcounts=1 orphans=0 "
                                     "vacuumed=false search_rebuilt=false remaining=0"});
  const std::string json = records::to_text(*outcome);
  EXPECT_EQ(json, "{\"refused\":null,\"detail\":\"the repair completed\",\"backup_bytes\":" +
                      records::to_text(outcome->backup_bytes) +
                      ",\"refcounts_corrected\":1.0,\"orphan_files_removed\":0.0,"
                      "\"vacuumed\":false,\"search_index_rebuilt\":false,\"required_bytes\":null,"
                      "\"available_bytes\":null,\"remaining\":{\"findings\":[],"
                      "\"has_critical\":false}}");
}

TEST_F(HealthTest, AnEmptyPlanCompletesWithoutACopyAndStillReports) {
  open();
  add_referenced_blob(1);
  testing::write_text(root_ / "blobs" / "sha256" / "aa" / "aa" / (hash_of('b') + ".bin"), "y");
  const auto outcome = repair({false, false, false, false});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->detail, "the repair completed");
  EXPECT_EQ(outcome->backup_bytes, 0.0);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(checks_of(outcome->remaining), std::vector<std::string>{"blob_orphan_file"});

  const auto swept = repair({false, true, false, false});
  ASSERT_TRUE(swept) << swept.error();
  EXPECT_EQ(swept->orphan_files_removed, 1.0);
  EXPECT_TRUE(fs::exists(backup()));
  EXPECT_TRUE(swept->remaining.findings.empty());
}

TEST_F(HealthTest, TheSearchIndexStepNamesTheTableOutOfStepAndTheRebuildMendsIt) {
  open();
  desync_trigram_index();
  const auto report = check_notebook_health({false}, handle_);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(checks_of(*report), std::vector<std::string>{"fts_index"});
  EXPECT_EQ(report->findings[0].detail,
            "the search index (search_index_trgm) is out of step with the notebook, so some "
            "content will not be found by search until it is rebuilt");
  EXPECT_TRUE(report->findings[0].repairable);
  EXPECT_EQ(report->findings[0].severity, "warning");

  const auto outcome = repair({false, false, false, true});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->search_index_rebuilt);
  EXPECT_FALSE(fs::exists(backup())) << "a rebuild alone needs no protective copy";
  EXPECT_TRUE(outcome->remaining.findings.empty());
}

TEST_F(HealthTest, ASearchIndexThatCannotBeCheckedIsAWarning) {
  open();
  exec_sql(conn(), "DROP TABLE search_index_trgm");
  const auto report = check_notebook_health({false}, handle_);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(checks_of(*report), std::vector<std::string>{"fts_index"});
  EXPECT_EQ(report->findings[0].detail, "the search index could not be checked");
  EXPECT_FALSE(report->has_critical);
  const auto outcome = repair({false, false, false, true});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->search_index_rebuilt);
}

// A vacuum needs room for a second copy of the database: with less free
// space than its size the plan is refused before anything is written.
TEST_F(HealthTest, TooLittleFreeSpaceRefusesAVacuum) {
  open();
  add_referenced_blob(3);
  const double db_size = static_cast<double>(fs::file_size(root_ / "notebook.db"));
  const FreeSpaceFn one_byte = [](const fs::path&) -> IoResult<std::uint64_t> { return 1; };
  capture_.clear();
  const auto outcome = repair_bundle(conn(), root_, {true, false, true, true}, one_byte);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->refused, "insufficient_space");
  EXPECT_EQ(outcome->detail, "there is not enough free space to reorganise this notebook safely");
  EXPECT_EQ(outcome->required_bytes, db_size);
  EXPECT_EQ(outcome->available_bytes, 1.0);
  EXPECT_EQ(outcome->refcounts_corrected, 0.0);
  EXPECT_FALSE(outcome->search_index_rebuilt);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_EQ(checks_of(outcome->remaining), std::vector<std::string>{"blob_refcount"});
  EXPECT_EQ(lifecycle_events(capture_),
            std::vector<std::string>{"notebook_repaired refused=insufficient_space refcounts=0 "
                                     "orphans=0 vacuumed=false search_rebuilt=false remaining=1"});
  const std::string json = records::to_text(*outcome);
  EXPECT_NE(
      json.find("\"required_bytes\":" + records::to_text(db_size) + ",\"available_bytes\":1.0,"),
      std::string::npos)
      << json;

  // Without a vacuum the free-space rule does not apply.
  const auto recounted = repair_bundle(conn(), root_, {true, false, false, false}, one_byte);
  ASSERT_TRUE(recounted) << recounted.error();
  EXPECT_EQ(recounted->refused, std::nullopt);
  EXPECT_EQ(recounted->refcounts_corrected, 1.0);
}

// A holder that gave up midway poisons the connection: neither command can
// work, both say so in their own words, and nothing is written or audited.
TEST_F(HealthTest, AConnectionThatCannotBeLockedIsAnErrorWithoutAnEvent) {
  open();
  {
    auto guard = bundle::lock_connection(conn());
    ASSERT_TRUE(guard);
    guard->poison();
  }
  EXPECT_EQ(check_notebook_health({false}, handle_).error(),
            "internal: the notebook could not be checked");
  EXPECT_EQ(repair({true, true, true, true}).error(), "internal: the repair could not be run");
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(lifecycle_events(capture_).empty());
}

// Schema version 19 opens read-only: the check stops after the critical
// finding, while the repair's re-check still runs the blob audit.
TEST_F(HealthTest, AReadOnlyNotebookIsReportedAndCannotBeRepaired) {
  open();
  add_referenced_blob(3);
  close();
  testing::set_user_version(root_ / "notebook.db", 19);
  open();
  ASSERT_TRUE(conn().read_only);
  const auto report = check_notebook_health({false}, handle_);
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(checks_of(*report), std::vector<std::string>{"schema_version"});
  EXPECT_EQ(report->findings[0].detail, "the database is at schema version 19, expected 18");
  EXPECT_TRUE(report->has_critical);

  const auto outcome = repair({true, false, false, false});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->refused, "backup_failed");
  EXPECT_EQ(outcome->detail, "a protective copy could not be made, so nothing was changed");
  EXPECT_EQ(checks_of(outcome->remaining),
            (std::vector<std::string>{"schema_version", "blob_refcount"}));
}

TEST_F(HealthTest, ADamagedDatabaseIsCriticalAndRefusesEveryPlan) {
  open();
  testing::IndexPage page;
  {
    auto guard = bundle::lock_connection(conn());
    ASSERT_TRUE(guard);
    page = testing::add_damageable_index(guard->db());
  }
  close();
  testing::damage_index(root_ / "notebook.db", page);
  open();

  const auto report = check_notebook_health({true}, handle_);
  ASSERT_TRUE(report) << report.error();
  ASSERT_FALSE(report->findings.empty());
  EXPECT_EQ(report->findings[0].check, "integrity");
  EXPECT_EQ(report->findings[0].severity, "critical");
  EXPECT_FALSE(report->findings[0].repairable);
  EXPECT_TRUE(report->has_critical);

  capture_.clear();
  const auto outcome = repair({false, false, false, true});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->refused, "integrity_failure");
  EXPECT_TRUE(outcome->detail.starts_with("the database failed its integrity check ("))
      << outcome->detail;
  EXPECT_TRUE(outcome->detail.ends_with(
      ". This cannot be repaired in place \u2014 restore this notebook from a backup."));
  EXPECT_FALSE(outcome->search_index_rebuilt);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_TRUE(outcome->remaining.has_critical);
  const auto events = lifecycle_events(capture_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(
      events[0].starts_with("notebook_repaired refused=integrity_failure refcounts=0 "
                            "orphans=0 vacuumed=false search_rebuilt=false remaining="))
      << events[0];
}

TEST(HealthCheck, EchoesTheMessage) {
  EXPECT_EQ(records::to_text(health_check({"ping"})),
            "{\"status\":\"ok\",\"echo\":\"echo: ping\"}");
  EXPECT_EQ(health_check({""}).echo, "echo: ");
}

}  // namespace
}  // namespace qm::health_dispatch
