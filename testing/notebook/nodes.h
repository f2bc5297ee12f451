// Test support for the tree store tests: a notebook database brought to the
// latest schema in a temporary folder, with the tree's counts and inserts,
// position collisions made on demand, and matchers of the audit lines of
// the tree.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/nodes.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::testing {

// A notebook database at the latest schema, with the tree's own counts and
// inserts through the store.
class NotebookDb : public NotebookDir {
 public:
  std::string node_count() const { return query_text(conn_, "SELECT count(*) FROM nodes"); }
  std::string child_count(const std::string& id) const {
    return query_text(conn_, "SELECT child_count FROM nodes WHERE id = '" + id + "'");
  }

  // Inserts through the store; throws, failing the test, when that fails.
  NodeRow add(NodeKind kind, std::optional<std::string> parent, std::string name,
              NodePosition position = {}) {
    auto row =
        nodes::insert_node(conn_, NewNode{std::move(parent), kind, name, std::move(position)});
    if (!row) throw std::runtime_error("cannot insert " + name + ": " + row.error().display());
    return *row;
  }
};

// Makes inserts of nodes collide for as long as a budget lasts: a temporary
// trigger asks the SQL function collide() whether to strike and, when told
// so, first writes a squatter row holding the very key the insert computed,
// so that the insert's own row breaks the unique index on (parent_id,
// position). The failing statement takes the squatter with it, so the next
// attempt computes the same key again.
class CollisionInjector {
 public:
  CollisionInjector(NotebookDb& db, int budget) : db_(db), budget_(budget) {
    auto guard = bundle::lock_connection(db_.conn());
    EXPECT_EQ(sqlite3_create_function_v2(guard->db().get(), "collide", 0, SQLITE_UTF8, this,
                                         &CollisionInjector::collide, nullptr, nullptr, nullptr),
              SQLITE_OK);
    exec_sql(guard->db(),
             "CREATE TEMP TRIGGER squat BEFORE INSERT ON main.nodes "
             "WHEN CASE WHEN NEW.name = 'squatter' THEN 0 ELSE collide() END "
             "BEGIN "
             "INSERT INTO nodes (id, kind, parent_id, name, position, created_at, updated_at) "
             "VALUES (lower(hex(randomblob(18))), 'page', NEW.parent_id, 'squatter', NEW.position, "
             "unixepoch(), unixepoch()); "
             "END");
  }
  ~CollisionInjector() {
    auto guard = bundle::lock_connection(db_.conn());
    EXPECT_TRUE(guard->db().exec("DROP TRIGGER temp.squat").has_value());
    sqlite3_create_function_v2(guard->db().get(), "collide", 0, SQLITE_UTF8, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
  }

  int attempts() const { return attempts_; }

 private:
  static void collide(::sqlite3_context* ctx, int, ::sqlite3_value**) {
    auto* self = static_cast<CollisionInjector*>(sqlite3_user_data(ctx));
    ++self->attempts_;
    sqlite3_result_int(ctx, self->budget_-- > 0 ? 1 : 0);
  }

  NotebookDb& db_;
  int budget_;
  int attempts_ = 0;
};

inline NodePosition after(std::string id) { return {NodePosition::Type::After, std::move(id)}; }
inline NodePosition before(std::string id) { return {NodePosition::Type::Before, std::move(id)}; }
inline NodePosition prepend() { return {NodePosition::Type::Prepend, {}}; }

// The audit line of the tree as the logger writes it after the timestamp.
inline std::string hierarchy_line(bool success, std::string_view op, std::string_view fields) {
  return std::string(success ? "  INFO quillmark.hierarchy_mutation: "
                             : "  WARN quillmark.hierarchy_mutation_failed: ") +
         "op=\"" + std::string(op) + "\" fields=" + std::string(fields) + "\n";
}

// Every audit line of the tree, both targets, in order.
inline std::vector<std::string> hierarchy_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.find(" quillmark.hierarchy_mutation") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Whether the single captured tree line is `expected` (a hierarchy_line).
inline ::testing::AssertionResult only_hierarchy_line(const LogCapture& log,
                                                      const std::string& expected) {
  const auto lines = hierarchy_lines(log);
  if (lines.size() != 1) {
    auto r = ::testing::AssertionFailure() << lines.size() << " tree lines:";
    for (const auto& l : lines) r << "\n" << l;
    return r;
  }
  if (!lines[0].ends_with(expected)) {
    return ::testing::AssertionFailure() << lines[0] << "does not end with\n" << expected;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qm::testing
