// The fixture of the tag store's tests: a notebook database migrated to the
// current schema, its connection held for the whole test, and the few
// helpers every test file uses. Helpers that must succeed fail the test
// loudly (an exception) when they do not.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "svc-file/bundle_connection.h"
#include "tags/tag_store.h"
#include "testing/notebook/sql.h"
#include "testing/notebook/statement_trace.h"

namespace qm::tag_store {

template <class T>
T must(TagsResult<T> result) {
  if (!result) throw std::runtime_error("unexpected failure: " + result.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The display text of the failure; a success fails the test.
template <class T>
std::string failure(const TagsResult<T>& result) {
  if (result) throw std::runtime_error("the call succeeded where it must fail");
  return result.error().display();
}

class TagStoreTest : public ::testing::Test {
 protected:
  sqlite::Database& db() { return guard_.db(); }

  TagRecord tag(std::string_view name) { return must(create_or_get(db(), name)); }
  std::string count(std::string_view table) {
    return testing::query_text(db(), "SELECT count(*) FROM " + std::string(table));
  }
  std::string query(std::string_view sql) { return testing::query_text(db(), sql); }
  void exec(std::string_view sql) { testing::exec_sql(db(), sql); }
  // Every row of the tag tables, for checking that a failed call changed nothing.
  std::string snapshot() {
    return query(
        "SELECT group_concat(r, ';') FROM (SELECT id || name || name_folded || updated_at AS r "
        "FROM tags UNION ALL SELECT id || alias_folded || tag_id FROM tag_aliases UNION ALL "
        "SELECT id || tag_id || source_kind || source_id FROM item_tags UNION ALL "
        "SELECT id || key || ifnull(value_text, '') FROM item_meta ORDER BY 1)");
  }

  testing::NotebookDir notebook_;
  ConnectionGuard guard_ = testing::lock_for_test(notebook_.conn());
};

}  // namespace qm::tag_store
