/*
 * Lists, adds and deletes the aliases of tags and merges one tag into another. Adding and merging
 * do their lookups and writes inside one immediate transaction, so what a lookup found still holds
 * when the write runs; listing and deleting are a single statement each. What can be decided
 * without the database, a bad name or a merge of an id with itself, is answered before the
 * transaction opens. Every step returns at its first error, which the transaction wrapper turns
 * into a rollback.
 */
#include "platform/text.h"
#include "platform/uuid.h"
#include "tags/tag_store.h"
#include "tags/tag_store_sql.h"

namespace qm::tag_store {
namespace tag_store_aliases_detail {

constexpr std::string_view kListAliases =
    "SELECT alias_name, alias_folded FROM tag_aliases WHERE tag_id = ?1 ORDER BY alias_folded";
constexpr std::string_view kInsertAlias =
    "INSERT INTO tag_aliases(id, alias_name, alias_folded, tag_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, unixepoch())";
constexpr std::string_view kDeleteAliasByFold = "DELETE FROM tag_aliases WHERE alias_folded = ?1";

// The statements of a merge, in the order they run.
constexpr std::string_view kRepointApplications =
    "UPDATE OR IGNORE item_tags SET tag_id = ?1 WHERE tag_id = ?2";
// Must follow the repointing: the rows still naming the loser are then those OR IGNORE skipped
// because the winner already had the item. Run first, it would delete all the loser's
// applications.
constexpr std::string_view kDropLeftoverApplications = "DELETE FROM item_tags WHERE tag_id = ?1";
// Bound to the loser, so it must run before the aliases are repointed; afterwards no alias names
// the loser and nothing would match.
constexpr std::string_view kDropRedundantAliases =
    "DELETE FROM tag_aliases WHERE tag_id = ?1 AND alias_folded = ?2";
constexpr std::string_view kRepointAliases = "UPDATE tag_aliases SET tag_id = ?1 WHERE tag_id = ?2";
constexpr std::string_view kDeleteMergedTag = "DELETE FROM tags WHERE id = ?1";
// OR IGNORE skips an insert that would break a uniqueness constraint, instead of failing the whole
// merge.
constexpr std::string_view kKeepLoserNameAsAlias =
    "INSERT OR IGNORE INTO tag_aliases(id, alias_name, alias_folded, tag_id, created_at) "
    "VALUES (?1, ?2, ?3, ?4, unixepoch())";

// Reads the columns by position, in the order kListAliases selects them, and copies both texts
// into the record.
TagsResult<TagAliasRecord> map_alias_row(const sqlite::Statement& row) {
  auto name = row.checked_text(0);
  if (!name) return std::unexpected(sqlite_failure(name.error()));
  auto folded = row.checked_text(1);
  if (!folded) return std::unexpected(sqlite_failure(folded.error()));
  return TagAliasRecord{std::string(*name), std::string(*folded)};
}

// The tag of `id`, or TagNotFound carrying the id as passed in.
TagsResult<TagRecord> existing_tag(sqlite::Database& db, std::string_view id) {
  auto tag = find_by_id(db, id);
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The outer result tells of a database failure, the inner optional of an absent tag; only the
  // latter becomes TagNotFound.
  if (!*tag) return std::unexpected(tags_error::TagNotFound{std::string(id)});
  return std::move(**tag);
}

// Fails with a collision when `folded` is any tag's name or any alias.
TagsResult<void> require_unused_fold(sqlite::Database& db, const std::string& folded) {
  // Names and aliases live in two tables, and a unique index on one cannot see the other, so both
  // are searched.
  auto by_name = find_by_folded_name(db, folded);
  if (!by_name) return std::unexpected(std::move(by_name.error()));
  if (*by_name) return std::unexpected(tags_error::FoldedCollision{folded});
  auto alias = find_alias(db, folded);
  if (!alias) return std::unexpected(std::move(alias.error()));
  if (*alias) return std::unexpected(tags_error::FoldedCollision{folded});
  return {};
}

// Moves everything of `loser` to `winner` and deletes the loser.
TagsResult<MergeCounts> merge_rows(sqlite::Database& db, const TagRecord& loser,
                                   const TagRecord& winner) {
  MergeCounts counts;
  // The binds are views into the two records and the count pointers aim at the local counts, so
  // the table is valid only during this call.
  const struct {
    std::string_view sql;
    std::vector<std::string_view> binds;
    std::uint64_t* count;
  } steps[] = {
      {kRepointApplications, {winner.id, loser.id}, &counts.applications_repointed},
      {kDropLeftoverApplications, {loser.id}, &counts.duplicate_applications_dropped},
      {kDropRedundantAliases, {loser.id, winner.name_folded}, &counts.redundant_aliases_dropped},
      {kRepointAliases, {winner.id, loser.id}, &counts.aliases_repointed},
      {kDeleteMergedTag, {loser.id}, nullptr},
  };
  for (const auto& step : steps) {
    auto changed = run_statement(db, step.sql, step.binds);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (step.count) *step.count = *changed;
  }
  // Added once the loser's row is gone, so its fold is at no moment both a tag's name and an
  // alias. This row is not part of the counts.
  const std::string alias_id = new_uuid_v7();
  auto kept = run_statement(db, kKeepLoserNameAsAlias,
                            {alias_id, loser.name, loser.name_folded, winner.id});
  if (!kept) return std::unexpected(std::move(kept.error()));
  return counts;
}

}  // namespace tag_store_aliases_detail

TagsResult<std::vector<TagAliasRecord>> list_aliases(sqlite::Database& db,
                                                     std::string_view tag_id) {
  using namespace tag_store_aliases_detail;
  auto stmt = db.cached(kListAliases);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, tag_id);
  return collect_rows(**stmt, map_alias_row);
}

TagsResult<void> create_alias(sqlite::Database& db, std::string_view alias,
                              std::string_view tag_id) {
  using namespace tag_store_aliases_detail;
  auto valid = validate_name(alias);
  if (!valid) return std::unexpected(std::move(valid.error()));
  return in_immediate_transaction(db, [&]() -> TagsResult<void> {
    auto tag = existing_tag(db, tag_id);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The tag was looked up first, so an unknown tag with a colliding alias gives TagNotFound, not
    // a collision.
    if (auto unused = require_unused_fold(db, valid->folded); !unused) return unused;
    const std::string id = new_uuid_v7();
    auto inserted = run_statement(db, kInsertAlias, {id, valid->name, valid->folded, tag_id});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
  });
}

TagsResult<bool> delete_alias(sqlite::Database& db, std::string_view alias) {
  using namespace tag_store_aliases_detail;
  const std::string folded = fold_text(trim_unicode_white_space(alias));
  // A text that is not blank can still fold to nothing, such as a lone combining accent; this
  // answers without running a statement.
  if (folded.empty()) return false;
  auto deleted = run_statement(db, kDeleteAliasByFold, {folded});
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return *deleted > 0;
}

TagsResult<MergeCounts> merge(sqlite::Database& db, std::string_view loser_id,
                              std::string_view winner_id) {
  using namespace tag_store_aliases_detail;
  // With one id for both, the steps of merge_rows would delete the tag itself and its
  // applications.
  if (loser_id == winner_id) return std::unexpected(tags_error::SelfMerge{});
  return in_immediate_transaction(db, [&]() -> TagsResult<MergeCounts> {
    auto loser = existing_tag(db, loser_id);
    if (!loser) return std::unexpected(std::move(loser.error()));
    auto winner = existing_tag(db, winner_id);
    if (!winner) return std::unexpected(std::move(winner.error()));
    return merge_rows(db, *loser, *winner);
  });
}

}  // namespace qm::tag_store
