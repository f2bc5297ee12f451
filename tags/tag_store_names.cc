/*
 * Validates tag names and finds, creates and renames tags by the folded form of the name. A fold
 * is looked up among tag names and then among aliases, so the two act as one namespace. Creating
 * and renaming validate the name before touching the database, then do their lookups and writes in
 * one immediate transaction, which keeps another writer from taking the fold between check and
 * write. Lookups have three outcomes: an error, a success holding nothing, or a record.
 */
#include <algorithm>
#include <ranges>

#include "platform/text.h"
#include "platform/uuid.h"
#include "tags/tag_store.h"
#include "tags/tag_store_sql.h"

namespace qm::tag_store {
namespace tag_store_names_detail {

constexpr std::string_view kSelectById =
    "SELECT id, name, name_folded, color, description FROM tags WHERE id = ?1";
constexpr std::string_view kSelectByFold =
    "SELECT id, name, name_folded, color, description FROM tags WHERE name_folded = ?1";
// Position 7 is just past "SELECT ". tag_at reads columns by number, so a column list that drifts
// from tag_columns stops the build instead of mixing up fields.
static_assert(kSelectById.substr(7, tag_columns.size()) == tag_columns);
static_assert(kSelectByFold.substr(7, tag_columns.size()) == tag_columns);

// The alias id takes column 0, so the tag starts at column 1. The prefixed column list is not
// covered by the assertions above and has to be kept in tag_columns order by hand.
constexpr std::string_view kSelectAlias =
    "SELECT a.id, t.id, t.name, t.name_folded, t.color, t.description FROM tag_aliases a "
    "JOIN tags t ON t.id = a.tag_id WHERE a.alias_folded = ?1";
// The conflict clause relies on name_folded being unique. When the fold already exists the
// statement succeeds without adding a row, so success alone does not mean that the new id was
// stored.
constexpr std::string_view kInsertTag =
    "INSERT INTO tags(id, name, name_folded, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, unixepoch(), unixepoch()) ON CONFLICT(name_folded) DO NOTHING";
constexpr std::string_view kRenameTag =
    "UPDATE tags SET name = ?1, name_folded = ?2, updated_at = unixepoch() WHERE id = ?3";
constexpr std::string_view kDeleteAliasById = "DELETE FROM tag_aliases WHERE id = ?1";

TagsError invalid(std::string sentence) { return tags_error::Invalid{std::move(sentence)}; }

// The tag whose `tag_columns` start at column `first` of the row.
TagsResult<TagRecord> tag_at(const sqlite::Statement& row, int first) {
  auto id = row.checked_text(first);
  auto name = row.checked_text(first + 1);
  auto folded = row.checked_text(first + 2);
  // The three required texts are checked in column order and the first bad one is reported. Color
  // and description may be NULL and become empty optionals.
  for (const auto* column : {&id, &name, &folded}) {
    if (!*column) return std::unexpected(sqlite_failure(column->error()));
  }
  return TagRecord{std::string(*id), std::string(*name), std::string(*folded),
                   row.optional_text(first + 3), row.optional_text(first + 4)};
}

// Whether the text holds a character the schema refuses in a name (NUL, LF,
// CR); other control characters are allowed. Bytes suffice: in UTF-8 these
// never occur inside another character.
bool has_forbidden_control(std::string_view text) {
  // The explicit length 3 matters: a view made from the literal alone would end at its leading NUL
  // and search for nothing.
  return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

// Whether some piece of the fold between "/" is blank: a leading or trailing
// "/", two in a row, a piece of white space only, or a fold of white space.
bool has_blank_segment(std::string_view folded) {
  // Splitting "a//b" gives "a", "" and "b", and "a/" gives "a" and "". An empty fold yields no
  // pieces and would pass, which is why validate_name rejects it beforehand.
  return std::ranges::any_of(folded | std::views::split('/'), [](auto piece) {
    return trim_unicode_white_space(std::string_view(piece.begin(), piece.end())).empty();
  });
}

// The first row of a tag query with one bound text, as a TagRecord.
TagsResult<std::optional<TagRecord>> find_tag(sqlite::Database& db, std::string_view sql,
                                              std::string_view bound) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, bound);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  // No row is a successful answer without a tag; callers must test the result for an error first
  // and then the optional inside it.
  if (!*row) return std::nullopt;
  auto tag = map_tag_row(**stmt);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return std::move(*tag);
}

// The tag named by `folded` through its name, else through an alias.
TagsResult<std::optional<TagRecord>> find_by_name_or_alias(sqlite::Database& db,
                                                           std::string_view folded) {
  auto by_name = find_by_folded_name(db, folded);
  // Returns both an error and a hit unchanged; only a clean miss goes on to the aliases. A tag's
  // own name therefore wins over an alias with the same fold.
  if (!by_name || *by_name) return by_name;
  auto alias = find_alias(db, folded);
  if (!alias) return std::unexpected(std::move(alias.error()));
  if (!*alias) return std::nullopt;
  return std::move((*alias)->tag);
}

TagsResult<TagRecord> insert_tag(sqlite::Database& db, const ValidatedName& name) {
  const std::string id = new_uuid_v7();
  if (auto r = run_statement(db, kInsertTag, {id, name.name, name.folded}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Read back by fold and not by the new id, because the insert may have left an existing row in
  // place; the caller then gets the tag that really holds the fold.
  auto stored = find_by_folded_name(db, name.folded);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::unexpected(tags_error::Sqlite{"upserted tag row not found"});
  return std::move(**stored);
}

// Fails when `folded` belongs to another tag than `id`, by name or alias;
// an alias of the tag itself is deleted, as the name now takes its place.
TagsResult<void> clear_fold_for(sqlite::Database& db, std::string_view id,
                                const std::string& folded) {
  auto by_name = find_by_folded_name(db, folded);
  if (!by_name) return std::unexpected(std::move(by_name.error()));
  // Finding the tag itself is no collision: renaming "cafe" to "Café" keeps the fold "cafe" and
  // must be allowed.
  if (*by_name && (*by_name)->id != id) return std::unexpected(tags_error::FoldedCollision{folded});
  auto alias = find_alias(db, folded);
  if (!alias) return std::unexpected(std::move(alias.error()));
  if (!*alias) return {};
  if ((*alias)->tag.id != id) return std::unexpected(tags_error::FoldedCollision{folded});
  // Runs in the transaction of rename, so the alias comes back if the update that follows fails.
  // For example, "Tea" with the alias "Chá" renamed to "CHA" loses that alias, since the fold
  // "cha" is now its name.
  if (auto r = run_statement(db, kDeleteAliasById, {(*alias)->alias_id}); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace tag_store_names_detail

TagsResult<TagRecord> map_tag_row(const sqlite::Statement& row) {
  using namespace tag_store_names_detail;
  return tag_at(row, 0);
}

// The order of the checks decides which error a text with several faults gets. The name keeps its
// trimmed spelling while the fold serves for comparison: "  Café " gives "Café" and "cafe".
TagsResult<ValidatedName> validate_name(std::string_view text) {
  using namespace tag_store_names_detail;
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid("name is blank"));
  // Counted in characters after trimming and before folding, so surrounding spaces do not use up
  // the limit.
  if (count_chars(trimmed) > kMaxNameChars) {
    return std::unexpected(
        invalid("name exceeds " + std::to_string(kMaxNameChars) + " characters"));
  }
  if (has_forbidden_control(trimmed)) {
    return std::unexpected(invalid("name contains control characters"));
  }
  std::string folded = fold_text(trimmed);
  // Reached by text made of combining accents alone, which is not blank but leaves nothing once
  // folded.
  if (folded.empty()) return std::unexpected(invalid("name folds to empty"));
  // Tested on the fold because a piece can vanish there: "a/", an accent and "/b" looks filled but
  // folds to "a//b".
  if (has_blank_segment(folded)) return std::unexpected(invalid("empty '/' path segment"));
  return ValidatedName{std::string(trimmed), std::move(folded)};
}

TagsResult<std::optional<TagRecord>> find_by_id(sqlite::Database& db, std::string_view id) {
  using namespace tag_store_names_detail;
  return find_tag(db, kSelectById, id);
}

// Expects text that is already folded and does not fold it itself; "Cafe" would miss a tag stored
// under "cafe".
TagsResult<std::optional<TagRecord>> find_by_folded_name(sqlite::Database& db,
                                                         std::string_view folded) {
  using namespace tag_store_names_detail;
  return find_tag(db, kSelectByFold, folded);
}

TagsResult<std::optional<FoundAlias>> find_alias(sqlite::Database& db, std::string_view folded) {
  using namespace tag_store_names_detail;
  auto stmt = db.cached(kSelectAlias);
  if (!stmt) return std::unexpected(sqlite_failure(stmt.error()));
  (*stmt)->bind(1, folded);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sqlite_failure(row.error()));
  if (!*row) return std::nullopt;
  auto alias_id = (*stmt)->checked_text(0);
  if (!alias_id) return std::unexpected(sqlite_failure(alias_id.error()));
  auto tag = tag_at(**stmt, 1);
  if (!tag) return std::unexpected(std::move(tag.error()));
  return FoundAlias{std::string(*alias_id), std::move(*tag)};
}

// When the fold is already a tag's name or alias, that tag comes back unchanged and the spelling
// passed in is dropped.
TagsResult<TagRecord> create_or_get(sqlite::Database& db, std::string_view name) {
  using namespace tag_store_names_detail;
  auto valid = validate_name(name);
  if (!valid) return std::unexpected(std::move(valid.error()));
  // BEGIN IMMEDIATE takes the write lock before the lookup, so a miss still holds when the insert
  // runs.
  return in_immediate_transaction(db, [&]() -> TagsResult<TagRecord> {
    auto existing = find_by_name_or_alias(db, valid->folded);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return std::move(**existing);
    return insert_tag(db, *valid);
  });
}

TagsResult<TagRecord> rename(sqlite::Database& db, std::string_view id, std::string_view new_name) {
  using namespace tag_store_names_detail;
  // Comes before the id is looked up, so a bad name is reported even when the tag does not exist.
  auto valid = validate_name(new_name);
  if (!valid) return std::unexpected(std::move(valid.error()));
  const auto not_found = [&] { return std::unexpected(tags_error::TagNotFound{std::string(id)}); };
  return in_immediate_transaction(db, [&]() -> TagsResult<TagRecord> {
    auto tag = find_by_id(db, id);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (!*tag) return not_found();
    // Must precede the update: it refuses a fold owned by another tag and removes the tag's own
    // alias, so that one fold is not both name and alias.
    if (auto cleared = clear_fold_for(db, id, valid->folded); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    if (auto r = run_statement(db, kRenameTag, {valid->name, valid->folded, id}); !r) {
      return std::unexpected(std::move(r.error()));
    }
    // Reads the row again so that the caller gets what the database now holds, including the color
    // and description that the update leaves alone.
    auto renamed = find_by_id(db, id);
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (!*renamed) return not_found();
    return std::move(**renamed);
  });
}

}  // namespace qm::tag_store
