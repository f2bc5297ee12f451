// The tag and metadata store: tags found by their folded name or by an
// alias, created, renamed and merged; aliases added, deleted and listed;
// tags applied to the items of a notebook (nodes, canvases, canvas
// instances, data tables and their rows) and removed from them; typed
// metadata values under checked keys; and the purge of everything a list of
// deleted items carried.
//
// These are plain functions over the open notebook's connection, which the
// caller has locked (bundle::lock_connection) for the whole call: nothing
// here locks, audits, or touches the search index. Every failure is a
// TagsError whose display text is the command's message. Input is checked
// before the database is touched. An operation that writes more than one
// statement (or reads before it writes) runs in one BEGIN IMMEDIATE
// transaction that it commits itself, and on any failure rolls back whatever
// it did; single statements (`remove`, `delete_alias`, `remove_meta`) run in
// autocommit. New rows take their ids from the program's one version-7 UUID
// generator and their times from the database clock (unixepoch()).
//
// Ids and item references are compared as exact byte strings, never trimmed
// or folded; names, aliases and metadata keys are compared in their fold
// (tag_store_fold.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "svc-file/sqlite.h"
#include "tags/tag_records.h"
#include "tags/tag_store_fold.h"
#include "tags/tags_error.h"

namespace qm::tag_store {

// ---- Tags and their names (tag_store_names.cc) ----

// The columns every tag read selects, in TagRecord's order.
inline constexpr std::string_view tag_columns = "id, name, name_folded, color, description";

// The most characters of a tag name or alias.
inline constexpr std::size_t kMaxNameChars = 255;

// The tag of a row read with `tag_columns` first; an id, name or fold that is
// not a text is a database error.
TagsResult<TagRecord> map_tag_row(const sqlite::Statement& row);

// The checked name, first failure only (each an Invalid sentence): trimmed
// of Unicode white space it is not blank ("name is blank"), at most 255
// characters ("name exceeds 255 characters"), free of U+0000, LF and CR
// ("name contains control characters"; a tab passes), its fold not empty
// ("name folds to empty"), and no piece of the fold between "/" blank after
// trimming ("empty '/' path segment"). For tag names and aliases alike.
TagsResult<ValidatedName> validate_name(std::string_view text);

// The tag with this id; none when there is none.
TagsResult<std::optional<TagRecord>> find_by_id(sqlite::Database& db, std::string_view id);
// The tag whose name folds to `folded`; none when there is none.
TagsResult<std::optional<TagRecord>> find_by_folded_name(sqlite::Database& db,
                                                         std::string_view folded);

// An alias found by its folded text: the alias row's id and its tag.
struct FoundAlias {
  std::string alias_id;
  TagRecord tag;
};
TagsResult<std::optional<FoundAlias>> find_alias(sqlite::Database& db, std::string_view folded);

// The tag the name denotes — the one whose name or alias has the same fold,
// unchanged — or else a new tag of that name.
TagsResult<TagRecord> create_or_get(sqlite::Database& db, std::string_view name);

// Gives tag `id` the new name and answers it as stored. The name check comes
// first, then TagNotFound; a fold that is another tag's name or alias is a
// FoldedCollision; a fold that is one of the tag's own aliases takes that
// alias's place. The old name does not become an alias.
TagsResult<TagRecord> rename(sqlite::Database& db, std::string_view id, std::string_view new_name);

// ---- Aliases and merging (tag_store_aliases.cc) ----

// The tag's aliases by their fold (byte order); empty for an unknown id.
TagsResult<std::vector<TagAliasRecord>> list_aliases(sqlite::Database& db, std::string_view tag_id);

// Adds `alias` (name-checked) to tag `tag_id`: TagNotFound, or a
// FoldedCollision when its fold is any tag's name (its own too) or any alias.
TagsResult<void> create_alias(sqlite::Database& db, std::string_view alias,
                              std::string_view tag_id);

// Deletes the alias with the fold of the trimmed text; whether one went.
// Nothing is checked: a blank text, or a tag's name, deletes nothing.
TagsResult<bool> delete_alias(sqlite::Database& db, std::string_view alias);

// Merges tag `loser_id` into `winner_id`: the loser's applications and
// aliases move to the winner (an application the winner has already, or an
// alias equal to the winner's name, is dropped), the loser is deleted and
// its name becomes an alias of the winner. SelfMerge (decided before any
// statement), then TagNotFound for the loser, then for the winner.
TagsResult<MergeCounts> merge(sqlite::Database& db, std::string_view loser_id,
                              std::string_view winner_id);

// ---- Items and their tags (tag_store_items.cc) ----

// The taggable kinds, lower-case words compared byte for byte. "canvas"
// names no current table: such references pass the check, but the commands
// find no such item.
inline constexpr std::array<std::string_view, 5> kTaggableKinds = {"node", "canvas", "dataset",
                                                                   "instance", "dataset_row"};
bool taggable_kind(std::string_view kind);

// UnknownTaggableKind, or Invalid "source_id is blank" for an id of white
// space only. The id itself is used as given, never trimmed.
TagsResult<void> check_item_ref(std::string_view source_kind, std::string_view source_id);

// Applies tag `tag_id` to the item: true when the item gets it now, false
// when it had it. Checks the reference, then TagNotFound.
TagsResult<bool> apply(sqlite::Database& db, std::string_view tag_id, std::string_view source_kind,
                       std::string_view source_id);
// Takes the tag off the item: true when it had it. An unknown tag is false.
TagsResult<bool> remove(sqlite::Database& db, std::string_view tag_id, std::string_view source_kind,
                        std::string_view source_id);
// The item's tags by folded name; empty for an item without tags or unknown.
TagsResult<std::vector<TagRecord>> tags_for_item(sqlite::Database& db, std::string_view source_kind,
                                                 std::string_view source_id);
// The items carrying the tag, by kind then id (byte order); empty for an
// unknown tag.
TagsResult<std::vector<TaggableItem>> items_for_tag(sqlite::Database& db, std::string_view tag_id);
// Every tag with its number of applications, by folded name.
TagsResult<std::vector<TagWithCount>> list_with_counts(sqlite::Database& db);
// Deletes the tag with its applications and aliases; TagNotFound when there
// is no such tag. The caller lists the items to re-index before the call.
TagsResult<void> delete_tag(sqlite::Database& db, std::string_view tag_id);

// The most items one purge statement names (two parameters each).
inline constexpr std::size_t kPurgeChunk = 450;
// Deletes every application and metadata row of the items, in one
// transaction, chunk after chunk. Kinds are not checked. An empty list runs
// nothing.
TagsResult<PurgeCounts> purge_items(sqlite::Database& db, std::span<const TaggableItem> items);

// ---- The items themselves (tag_store_targets.cc) ----

// Where a taggable item sits, read from the notebook's own tables: for a
// `node` its own id when the node exists, for an `instance`, `dataset` or
// `dataset_row` the page holding it. Nothing for a missing item or a chain
// broken on the way to its page, and, without reading, for any other kind
// word (`canvas` included). The tag and metadata commands' test that their
// target exists, and the first step of the search index's scope of an item.
sqlite::Result<std::optional<std::string>> find_target(sqlite::Database& db,
                                                       std::string_view source_kind,
                                                       std::string_view source_id);

// ---- Item metadata (tag_store_meta.cc) ----

inline constexpr std::size_t kMaxMetaKeyChars = 255;
inline constexpr std::size_t kMaxMetaTextChars = 1000;
inline constexpr std::size_t kMaxProvenanceChars = 64;

// The one kind a folded key takes: capture_time datetime, geo geo, place,
// camera and every other key text.
MetaKind well_known_kind(std::string_view folded_key);

// The folded key, or Invalid: blank after trimming, over 255 characters, any
// white space or control character inside, or a fold that is empty.
TagsResult<std::string> validate_meta_key(std::string_view key);

// Replaces the item's value under `key` (one row per item and key) with
// `value`, written by `source` ("user", "exif"). Checks, in order: the item
// reference, the key, the value's kind against the key's (WrongValueType),
// the value's rules (Invalid or ValueOutOfRange), the provenance (Invalid:
// blank, over 64 characters, or with white space or a control character).
// Does not check that the item exists.
TagsResult<void> set_meta(sqlite::Database& db, std::string_view source_kind,
                          std::string_view source_id, std::string_view key,
                          const MetaValueDto& value, std::string_view source);

// The item's metadata rows by folded key, then id.
TagsResult<std::vector<ItemMetaRecord>> get_meta(sqlite::Database& db, std::string_view source_kind,
                                                 std::string_view source_id);

// Deletes the item's value under `key` (checked and folded); the rows deleted.
TagsResult<std::uint64_t> remove_meta(sqlite::Database& db, std::string_view source_kind,
                                      std::string_view source_id, std::string_view key);

}  // namespace qm::tag_store
