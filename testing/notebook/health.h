// Test support for the health-check and rollback-copy tests: canvases that
// reference blobs, and a database damaged on disk the way a failing drive
// would damage it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "svc-file/health.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm {

// How test failures show a finding.
inline void PrintTo(const HealthFinding& f, std::ostream* os) {
  *os << (f.critical ? "critical " : "warning ") << f.check << ": " << f.detail;
}

}  // namespace qm

namespace qm::testing {

// A content file's place in the store's layout, for a name of at least four
// bytes.
inline std::filesystem::path content_path(const std::filesystem::path& blobs_root,
                                          const std::string& name) {
  return blobs_root / "sha256" / name.substr(0, 2) / name.substr(2, 2) / (name + ".bin");
}

// A small file at `path`, with the folders it needs.
inline void place_file(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, "content");
}

// A well-formed blob hash made of one repeated hex digit.
inline std::string hash_of(char digit) { return std::string(64, digit); }

// A notebook root and one page, for canvases to stand on (schema 18).
inline constexpr std::string_view kPageId = "00000000-0000-7000-8000-000000000002";
inline void add_page(sqlite::Database& db) {
  exec_sql(db,
           "INSERT INTO nodes(id, kind, parent_id, name, position, created_at, updated_at) VALUES"
           "('00000000-0000-7000-8000-000000000001', 'notebook', NULL, 'nb', '80', 1, 1),"
           "('00000000-0000-7000-8000-000000000002', 'page', "
           "'00000000-0000-7000-8000-000000000001', 'p', '80', 1, 1)");
}

// A `blobs` row with the given stored count (set after the insert, so the
// canvas triggers do not matter).
inline void add_blob(sqlite::Database& db, const std::string& hash, std::int64_t refcount = 0) {
  exec_sql(db, "INSERT INTO blobs(hash, size_bytes, refcount, created_at, updated_at) VALUES ('" +
                   hash + "', 1, " + std::to_string(refcount) + ", 1, 1)");
}

// A picture canvas on the page naming `hash`; `n` keeps the ids apart.
inline void add_canvas(sqlite::Database& db, const std::string& hash, int n) {
  char id[37];
  std::snprintf(id, sizeof id, "00000000-0000-7000-8000-%012d", 100 + n);
  exec_sql(db,
           "INSERT INTO canvas_instances(id, page_id, kind, source_hash, x, y, width, height, "
           "schema_version, created_at, updated_at) VALUES ('" +
               std::string(id) + "', '" + std::string(kPageId) + "', 'picture', '" + hash +
               "', 0, 0, 10, 10, 1, 1, 1)");
}

// Where the damage of `damage_index` goes: the root page of an index.
struct IndexPage {
  std::int64_t page = 0;
  std::int64_t page_size = 0;
};

// Creates the table `damage_me` with an index over 20 rows and answers the
// index's page. `damage_index` later empties that page on disk behind
// SQLite's back, which both the quick and the full integrity check notice.
inline IndexPage add_damageable_index(sqlite::Database& db) {
  exec_sql(db,
           "CREATE TABLE damage_me(a TEXT); CREATE INDEX damage_me_a ON damage_me(a);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20)"
           " INSERT INTO damage_me SELECT 'row' || i FROM n");
  return {
      std::stoll(query_text(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'damage_me_a'")),
      std::stoll(query_text(db, "PRAGMA page_size"))};
}

// Sets the cell count of the index page to 0. Every connection to the file
// must be closed first, so the write-ahead log has been folded in.
inline void damage_index(const std::filesystem::path& db_path, IndexPage where) {
  ASSERT_FALSE(std::filesystem::exists(db_path.string() + "-wal"));
  std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open());
  f.seekp((where.page - 1) * where.page_size + 3);  // b-tree page header: cell count at offset 3
  f.write("\0\0", 2);
  ASSERT_TRUE(f.good());
}

// A notebook database at schema 18 in `dir`, closed, with its damageable
// index page emptied on disk; answers that page.
inline IndexPage make_damaged_notebook(const std::filesystem::path& dir) {
  IndexPage index;
  {
    auto conn = open_notebook_at(dir, 18);
    index = add_damageable_index(lock_for_test(conn).db());
  }
  damage_index(dir / "notebook.db", index);
  return index;
}

// The first row of either integrity check of the damaged index page, as
// SQLite words it.
inline std::string damaged_index_first_row(std::int64_t page) {
  return "*** in database main ***\nFragmentation of 190 bytes reported as 0 on page " +
         std::to_string(page);
}

}  // namespace qm::testing
