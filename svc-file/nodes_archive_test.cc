// Archiving, retrieving and snapshotting subtrees on a real migrated
// notebook database in a temporary folder: the listing both snapshots share,
// what a failed archive leaves behind, and the reply texts of the errors.
#include "svc-file/nodes_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/nodes.h"
#include "testing/peak_memory.h"
#include "testing/process/program.h"

namespace qm {
namespace {

using testing::exec_sql;
using testing::NotebookDb;
using testing::query_text;

// notebook
// ├── group: second (80), first (before it, 7f80)
// │   └── first: leaf
class ArchiveStoreTest : public ::testing::Test {
 protected:
  ArchiveStoreTest() {
    notebook_ = db_.add(NodeKind::notebook, std::nullopt, "Notebook");
    group_ = db_.add(NodeKind::group, notebook_.id, "Group");
    second_ = db_.add(NodeKind::group, group_.id, "Second");
    first_ = db_.add(NodeKind::group, group_.id, "First", testing::prepend());
    leaf_ = db_.add(NodeKind::page, first_.id, "Leaf");
  }

  std::filesystem::path sidecar(const std::string& id) const {
    return db_.dir() / ".archive" / (id + ".tar.gz");
  }

  NotebookDb db_;
  NodeRow notebook_, group_, second_, first_, leaf_;
};

TEST_F(ArchiveStoreTest, TheListingGoesByDepthThenByPlaceAmongSiblings) {
  auto guard = bundle::lock_connection(db_.conn());
  ASSERT_TRUE(guard.has_value());
  auto listed = nodes::list_subtree(guard->db(), group_.id);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  std::vector<std::string> order;
  for (const nodes::SubtreeNode& n : *listed) {
    order.push_back(n.node.name + "@" + std::to_string(n.depth));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Group@0", "First@1", "Second@1", "Leaf@2"}));
  EXPECT_EQ(listed->front().node.parent_id, notebook_.id);
  EXPECT_EQ(listed->front().node.kind, NodeKind::group);

  auto none = nodes::list_subtree(guard->db(), "no-such-node");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto missing = nodes::find_node(guard->db(), "no-such-node");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  auto found = nodes::find_node(guard->db(), leaf_.id);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(**found, leaf_);
}

TEST_F(ArchiveStoreTest, AFailedMarkLeavesTheRowAndTheSidecarForTheNextArchive) {
  exec_sql(db_.conn(),
           "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF is_archived ON main.nodes "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto refused =
      nodes::archive_node(db_.conn(), db_.dir(), group_.id, ArchiveReason::wrong, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "sqlite error: refused by test");
  EXPECT_EQ(query_text(db_.conn(), "SELECT is_archived FROM nodes WHERE id = '" + group_.id + "'"),
            "0");
  EXPECT_TRUE(std::filesystem::exists(sidecar(group_.id)));

  exec_sql(db_.conn(), "DROP TRIGGER refuse");
  auto archived =
      nodes::archive_node(db_.conn(), db_.dir(), group_.id, ArchiveReason::wrong, std::nullopt);
  ASSERT_TRUE(archived.has_value()) << archived.error().display();
  EXPECT_TRUE(archived->is_archived);
  EXPECT_TRUE(std::filesystem::exists(sidecar(group_.id)));
}

TEST_F(ArchiveStoreTest, ANodeStoredInALoopOfParentsStillEnds) {
  // A damaged file: a group and the page below it are each other's parent.
  exec_sql(db_.conn(), "DROP TRIGGER nodes_parent_kind_check_update");
  exec_sql(db_.conn(),
           "UPDATE nodes SET parent_id = '" + leaf_.id + "' WHERE id = '" + first_.id + "'");
  auto guard = bundle::lock_connection(db_.conn());
  ASSERT_TRUE(guard.has_value());
  auto listed = nodes::list_subtree(guard->db(), first_.id);
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  EXPECT_EQ(listed->back().depth, nodes::kMaxArchiveDepth + 1);
}

// Compares the lines of a sidecar's "nodes.jsonl", read by Python's tarfile
// and json, with the rows of a subtree one level deep read by its sqlite3, as
// they were before the archive marked the root; prints the count of lines and
// the size of the member, or the first line that differs.
constexpr std::string_view kCompareSnapshot = R"py(
import json, sqlite3, sys, tarfile
sidecar, db, root = sys.argv[1:]
rows = sqlite3.connect(db).execute(
    "SELECT id, kind, parent_id, name, position, 0, is_template, created_at, updated_at"
    " FROM nodes WHERE id = ?1 OR parent_id = ?1 ORDER BY id", (root,)).fetchall()
keys = ["id", "kind", "parent_id", "name", "position", "is_archived", "is_template",
        "created_at", "updated_at"]
with tarfile.open(sidecar) as t:
    member = t.getmember("nodes.jsonl")
    lines = t.extractfile(member).read().decode().split("\n")
assert lines.pop() == ""
for line, row in zip(lines, rows):
    expected = dict(zip(keys, row))
    expected["is_archived"] = False
    expected["is_template"] = bool(row[6])
    node = json.loads(line)
    if row[0] == root:  # the archive marked it after the snapshot
        assert node["updated_at"] <= expected["updated_at"]
        expected["updated_at"] = node["updated_at"]
    if list(node.items()) != list(expected.items()):
        sys.exit("differs: " + line[:80])
print(len(lines), len(rows), member.size)
)py";

// The pages of the large subtree below: enough for a snapshot past 64 MiB,
// a tenth of that under the sanitizers' unoptimised build (minutes of JSON
// otherwise), or the count QM_ARCHIVE_TEST_PAGES gives.
int large_subtree_pages() {
  if (const char* pages = std::getenv("QM_ARCHIVE_TEST_PAGES")) return std::atoi(pages);
  return testing::kSanitizedBuild ? 2100 : 21000;
}

// Runs `work`, printing its wall time and the peak resident memory it added.
std::optional<long> timed_step(std::string_view name, const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const auto growth = testing::peak_memory_growth_kib(work);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::cout << name << ": " << ms << " ms, peak resident memory grew by "
            << (growth ? std::to_string(*growth / 1024) + " MiB" : "(not measured)") << "\n";
  return growth;
}

// A subtree whose snapshot is larger than the writer once allowed (64 MiB):
// 21,000 pages whose names and positions are as long as a row allows, of
// characters written as six-byte escapes. Its sidecar holds every row as it
// was, as Python's tarfile and json read it, and retrieve finds it sound in
// memory that does not grow with it.
TEST_F(ArchiveStoreTest, ASubtreeOfAnySizeIsArchivedAndRetrieved) {
  const int pages = large_subtree_pages();
  exec_sql(db_.conn(),
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(pages - 1) +
               ") INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
               "SELECT printf('page-%031d', i), 'page', '" +
               second_.id +
               "', replace(printf('%255s', ''), ' ', char(1)), "
               "replace(printf('%250s', ''), ' ', char(1)) || printf('%06d', i), "
               "unixepoch(), unixepoch() FROM n");
  SvcResult<NodeRow> archived;
  timed_step("archive", [&] {
    archived =
        nodes::archive_node(db_.conn(), db_.dir(), second_.id, ArchiveReason::wrong, std::nullopt);
  });
  ASSERT_TRUE(archived.has_value()) << archived.error().display();

  testing::ChildProcess python(
      {"python3", "-c", std::string(kCompareSnapshot), sidecar(second_.id).string(),
       (db_.dir() / "notebook.db").string(), second_.id},
      {});
  const std::string counts = python.read_line().value_or("");
  EXPECT_EQ(python.wait(), 0) << python.stderr_text();
  std::istringstream read(counts);
  std::size_t lines = 0, rows = 0;
  std::uint64_t size = 0;
  read >> lines >> rows >> size;
  EXPECT_EQ(lines, static_cast<std::size_t>(pages) + 1) << counts;
  EXPECT_EQ(rows, lines) << counts;
  if (pages >= 21000) {
    EXPECT_GT(size, std::uint64_t{64} << 20) << counts;
  }

  SvcResult<NodeRow> retrieved;
  const auto growth = timed_step(
      "retrieve", [&] { retrieved = nodes::retrieve_node(db_.conn(), db_.dir(), second_.id); });
  ASSERT_TRUE(retrieved.has_value()) << retrieved.error().display();
  EXPECT_FALSE(retrieved->is_archived);
  // Only a sound sidecar is removed.
  EXPECT_FALSE(std::filesystem::exists(sidecar(second_.id)));
  if (growth) {
    EXPECT_LT(*growth, 8 * 1024 + testing::kFreedMemoryHeldKib) << "the check held the snapshot";
  }
}

TEST(ArchiveErrorMessage, NamesTheRefusalsTheFrontEndTellsApart) {
  const struct {
    SvcFileError error;
    std::string message;
  } cases[] = {
      {svc_error::ReadOnlyBundle{}, "read_only: notebook is open read-only"},
      {svc_error::AlreadyArchived{"n1"}, "already_archived: already archived: n1"},
      {svc_error::NotArchived{"n1"}, "not_archived: not archived: n1"},
      {svc_error::InvalidLifecycle{"the `other` reason requires a note"},
       "invalid_lifecycle: invalid lifecycle transition: the `other` reason requires a note"},
      {svc_error::NodeNotFound{"n1"}, "node not found: n1"},
      {svc_error::ArchiveIo{"sidecar_escapes_archive_dir"},
       "archive io error: sidecar_escapes_archive_dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(nodes::archive_error_message(c.error), c.message);
}

}  // namespace
}  // namespace qm
