// The failure helper with service errors raised by a real notebook in a
// temporary folder: each message form, the rules tried in order, a rule with
// its own test, the fallback, and the display-text form.
#include "api-host/command_failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "svc-file/bundle.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::command_failure {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnknownId = "00000000-0000-7000-8000-000000000000";

bool is_poisoned_connection(const SvcFileError& error) {
  return error.is<svc_error::Sqlite>() && error.display().find("poisoned") != std::string::npos;
}

// A family's table, as a canvas family writes it.
constexpr FailureRule kRules[] = {
    when<svc_error::NodeNotFound>("page_missing", display_text()),
    when<svc_error::ReadOnlyBundle>("read_only", sentence("notebook is open read-only")),
    {&is_poisoned_connection, "busy", prefixed("try again: ")},
    // Never reached for a poisoned connection: the rule above comes first.
    when<svc_error::Sqlite>("sqlite", display_text()),
};
constexpr FailureTable kTable{kRules, internal_failure("instance operation")};

class CommandFailureTest : public ::testing::Test {
 protected:
  CommandFailureTest() : root_(fs::canonical(dir_.path()) / "Notes.quillmark") {
    fs::create_directory(root_);
    EXPECT_TRUE(NotebookBundle::create(root_).has_value());
  }

  // The notebook, opened anew (after a change to its files).
  const BundleConnection& open() {
    auto bundle = NotebookBundle::open(root_);
    EXPECT_TRUE(bundle) << bundle.error().display();
    bundle_.emplace(std::move(*bundle));
    return *bundle_->connection();
  }

  testing::TempDir dir_;
  fs::path root_;
  std::optional<NotebookBundle> bundle_;
};

TEST_F(CommandFailureTest, EachRuleGivesItsReasonAndMessage) {
  const BundleConnection& conn = open();

  const auto missing = nodes::rename_node(conn, kUnknownId, "x");
  ASSERT_FALSE(missing);
  const CommandFailure page_missing = describe_failure(missing.error(), kTable);
  EXPECT_EQ(page_missing.reason, "page_missing");
  EXPECT_EQ(page_missing.message, "node not found: " + std::string(kUnknownId));

  bundle_->connection()->shared->lock().poison();
  const auto poisoned = bundle::lock_connection(conn);
  ASSERT_FALSE(poisoned);
  const CommandFailure busy = describe_failure(poisoned.error(), kTable);
  EXPECT_EQ(busy.reason, "busy");
  EXPECT_EQ(busy.message, "try again: " + poisoned.error().display());
  EXPECT_TRUE(busy.message.starts_with("try again: sqlite error: connection mutex poisoned"));
}

TEST_F(CommandFailureTest, AReadOnlyNotebookGetsTheFamilysSentence) {
  bundle_.reset();
  testing::set_user_version(root_ / "notebook.db", migrations::kLatestVersion + 1);
  const BundleConnection& conn = open();
  ASSERT_TRUE(conn.read_only);
  const auto refused = nodes::delete_node(conn, kUnknownId);
  ASSERT_FALSE(refused);
  const CommandFailure failure = describe_failure(refused.error(), kTable);
  EXPECT_EQ(failure.reason, "read_only");
  EXPECT_EQ(failure.message, "notebook is open read-only");
  EXPECT_EQ(failure_message(refused.error(), kTable), "notebook is open read-only");
}

TEST_F(CommandFailureTest, AnErrorNoRuleCatchesAnswersTheFallback) {
  const SvcFileError other = svc_error::GroupNotFound{"g1"};
  const CommandFailure internal = describe_failure(other, kTable);
  EXPECT_EQ(internal.reason, "internal");
  EXPECT_EQ(internal.message, "internal: instance operation failed");

  // A table of no rules answers its fallback, a sentence here.
  constexpr FailureTable kSentenceOnly{
      {}, {"internal", sentence("internal: the repair could not be run")}};
  EXPECT_EQ(failure_message(other, kSentenceOnly), "internal: the repair could not be run");
}

TEST_F(CommandFailureTest, TheDisplayFormPassesResultsOnAndFailuresAsTheirText) {
  const BundleConnection& conn = open();
  const auto found = display_failure(nodes::get_node(conn, kUnknownId));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::nullopt);

  const auto deleted = display_failure(nodes::delete_node(conn, kUnknownId));
  EXPECT_EQ(deleted, std::unexpected("node not found: " + std::string(kUnknownId)));
}

}  // namespace
}  // namespace qm::command_failure
