// Test support for the tree store tests: a notebook database brought to the
// latest schema in a temporary folder, with small helpers to read and write
// it directly and to match the audit lines of the tree.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/connection.h"
#include "svc-file/migrations.h"
#include "svc-file/nodes.h"
#include "testing/test_support.h"

namespace qm::testing {

class NotebookDb {
 public:
  NotebookDb() {
    auto conn = bundle::open_connection(dir_ / "notebook.db");
    if (!conn) ADD_FAILURE() << conn.error().display();
    conn_ = std::move(*conn);
    if (auto migrated = migrations::migrate_to_latest(conn_); !migrated) {
      ADD_FAILURE() << migrated.error().display();
    }
  }

  const BundleConnection& conn() const { return conn_; }
  // The same connection, flagged read-only.
  BundleConnection read_only() const {
    BundleConnection copy = conn_;
    copy.read_only = true;
    return copy;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

  void exec(std::string_view sql) {
    auto guard = bundle::lock_connection(conn_);
    ASSERT_TRUE(guard.has_value());
    auto ran = guard->db().exec(sql);
    ASSERT_TRUE(ran.has_value()) << ran.error().message << "\n" << sql;
  }

  // The first column of the first row, as text ("NULL" for null); none
  // when the query yields no row.
  std::optional<std::string> text(std::string_view sql) {
    auto guard = bundle::lock_connection(conn_);
    if (!guard) return std::nullopt;
    auto stmt = guard->db().prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << stmt.error().message;
      return std::nullopt;
    }
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->is_null(0) ? std::string("NULL") : std::string(stmt->text(0));
  }

  std::string node_count() { return text("SELECT count(*) FROM nodes").value_or("?"); }
  std::string child_count(const std::string& id) {
    return text("SELECT child_count FROM nodes WHERE id = '" + id + "'").value_or("?");
  }

  // Inserts through the store and fails the test when that fails.
  NodeRow add(NodeKind kind, std::optional<std::string> parent, std::string name,
              NodePosition position = {}) {
    auto row = nodes::insert_node(
        conn_, NewNode{std::move(parent), kind, std::move(name), std::move(position)});
    if (!row) {
      ADD_FAILURE() << row.error().display();
      return {};
    }
    return *row;
  }

 private:
  TempDir dir_;
  BundleConnection conn_;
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
