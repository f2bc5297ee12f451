/*
 * Checks how an item's kind and id resolve to the node it belongs to, against a small notebook
 * built in SQL. The fixture's constructor plants the rows before each test, and the tests name
 * those rows by number through a helper that formats ids the same way. One test walks a table of
 * found and missing items; the other traces statements to show that an unhandled kind never
 * reaches the database.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "tags/tag_store.h"
#include "testing/tags/tag_store.h"

namespace qm::tag_store::tag_store_targets_test {
namespace {

// Zero-pads the number to twelve digits, so 2 gives the id ending in 000000000002 that the
// fixture's SQL spells out. The result is 36 characters plus the terminator, which fits the
// buffer.
std::string id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-7000-8000-%012d", n);
  return buf;
}

// A notebook (n1) with a page (p1) holding a table canvas (c1), its dataset
// (d1) and one row (r1); a second dataset (d2) whose canvas is gone behind
// the foreign keys' back.
class Targets : public TagStoreTest {
 protected:
  Targets() {
    exec(R"sql(
      INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) VALUES
        ('00000000-0000-7000-8000-000000000001', 'notebook', NULL, 'Notebook', '80', 1, 1),
        ('00000000-0000-7000-8000-000000000002', 'page', '00000000-0000-7000-8000-000000000001', 'Page', '80', 1, 1);
      INSERT INTO blobs (hash, size_bytes, created_at, updated_at) VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 1, 1, 1);
      INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, height,
                                    schema_version, created_at, updated_at) VALUES
        ('00000000-0000-7000-8000-000000000003', '00000000-0000-7000-8000-000000000002', 'database', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 0, 0, 1, 1, 1, 1, 1),
        ('00000000-0000-7000-8000-000000000004', '00000000-0000-7000-8000-000000000002', 'database', 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 0, 0, 1, 1, 1, 1, 1);
      INSERT INTO datasets (id, instance_id, source_kind, row_count, schema_version, created_at,
                            updated_at) VALUES ('00000000-0000-7000-8000-000000000005', '00000000-0000-7000-8000-000000000003', 'csv', 1, 1, 1, 1),
                                               ('00000000-0000-7000-8000-000000000006', '00000000-0000-7000-8000-000000000004', 'csv', 0, 1, 1, 1);
      INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, updated_at) VALUES
        ('00000000-0000-7000-8000-000000000007', '00000000-0000-7000-8000-000000000005', 0, '{}', 1, 1);
      PRAGMA foreign_keys = OFF;
      DELETE FROM canvas_instances WHERE id = '00000000-0000-7000-8000-000000000004';
      PRAGMA foreign_keys = ON;
    )sql");
  }
};

// The last three rows pair ids that exist with the wrong kind: 2 is a page, not a canvas, and 3 is
// a canvas that answers to "instance" but not to "canvas".
TEST_F(Targets, ANodeIsItselfATableItemItsPageAndAnythingElseNothing) {
  const struct {
    const char* kind;
    std::string id;
    std::optional<std::string> found;
  } cases[] = {
      {"node", id(2), id(2)},
      {"node", id(1), id(1)},
      {"node", id(99), std::nullopt},
      {"instance", id(3), id(2)},
      {"dataset", id(5), id(2)},
      {"dataset_row", id(7), id(2)},
      {"dataset", id(6), std::nullopt},  // its canvas is gone
      {"instance", id(2), std::nullopt},
      {"canvas", id(3), std::nullopt},
      {"page", id(2), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_target(db(), c.kind, c.id);
    // Stops on a database error, since the next line dereferences the result.
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, c.found) << c.kind << " " << c.id;
  }
}

// The fallback "failed" turns a database error into a non-empty value, so an error cannot pass for
// the expected empty answer.
TEST_F(Targets, AKindWithoutItemsReadsNothing) {
  testing::StatementTrace trace(db());
  EXPECT_EQ(find_target(db(), "canvas", "c1").value_or("failed"), std::nullopt);
  EXPECT_TRUE(trace.texts().empty());
}

}  // namespace
}  // namespace qm::tag_store::tag_store_targets_test
