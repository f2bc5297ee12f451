// The backfill's batches: one stage table's rows after the cursor, read into
// memory, turned into index rows, upserted, and only then the cursor moved.
#include "svc-search/search_index_backfill.h"

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "svc-search/extract.h"
#include "svc-search/extract_rows.h"

namespace qm::search_index {
namespace search_index_backfill_detail {

using sqlite::Database;
using sqlite::Result;

// The statement must order by the same columns it compares with the cursor, so that the last row
// read is exactly where the next batch goes on.
struct Stage {
  std::string_view kind;  // its name in failure reports
  std::string_view sql;   // ?1 last key (stage 6: ?1 last kind, ?2 last key), then the limit
};

// A stage's number is its position here. Paging goes by key, not by offset: with ids a, b, c and a
// limit of 2, the first batch reads a and b, the next binds b and reads c. The joins are inner, so
// a canvas text, column, dataset row or event whose canvas instance is gone is not read at all and
// counts as no orphan.
constexpr std::array<Stage, kBackfillStages> kStages{{
    {"node", "SELECT id, name FROM nodes WHERE id > ?1 ORDER BY id LIMIT ?2"},
    {"canvas",
     "SELECT rti.instance_id AS id, ci.page_id AS page_id, rti.data AS data "
     "FROM rich_text_instances rti "
     "JOIN canvas_instances ci ON ci.id = rti.instance_id "
     "WHERE rti.instance_id > ?1 ORDER BY rti.instance_id LIMIT ?2"},
    {"dataset_column",
     "SELECT dc.id, dc.dataset_id, dc.col_key, dc.name, ci.page_id "
     "FROM dataset_columns dc "
     "JOIN datasets d         ON d.id = dc.dataset_id "
     "JOIN canvas_instances ci ON ci.id = d.instance_id "
     "WHERE dc.id > ?1 ORDER BY dc.id LIMIT ?2"},
    {"dataset_cell",
     "SELECT dr.id, dr.dataset_id, dr.cells, ci.page_id "
     "FROM dataset_rows dr "
     "JOIN datasets d         ON d.id = dr.dataset_id "
     "JOIN canvas_instances ci ON ci.id = d.instance_id "
     "WHERE dr.id > ?1 ORDER BY dr.id LIMIT ?2"},
    {"calendar_event",
     "SELECT ce.id, ce.summary, ce.location, ce.description, ci.page_id "
     "FROM calendar_events ce "
     "JOIN canvas_instances ci ON ci.id = ce.instance_id "
     "WHERE ce.id > ?1 ORDER BY ce.id LIMIT ?2"},
    {"picture_caption",
     "SELECT id, page_id, settings FROM canvas_instances "
     "WHERE kind = 'picture' AND id > ?1 ORDER BY id LIMIT ?2"},
    {"tag",
     "SELECT DISTINCT source_kind, source_id FROM item_tags "
     "WHERE (source_kind, source_id) > (?1, ?2) "
     "ORDER BY source_kind, source_id LIMIT ?3"},
    {"meta",
     "SELECT id, source_kind, source_id, key, value_text FROM item_meta "
     "WHERE value_folded IS NOT NULL AND id > ?1 ORDER BY id LIMIT ?2"},
}};

// These are positions in kStages. Moving a statement there means renumbering here, or its columns
// would be read by another stage's rules.
constexpr unsigned kNodeStage = 0;
constexpr unsigned kCanvasStage = 1;
constexpr unsigned kColumnStage = 2;
constexpr unsigned kCellStage = 3;
constexpr unsigned kEventStage = 4;
constexpr unsigned kPictureStage = 5;
constexpr unsigned kTagStage = 6;
constexpr unsigned kMetaStage = 7;

// Whether a tagged item or a metadata row's item exists, over the alias `it`.
constexpr std::string_view kItemExists =
    "CASE it.source_kind "
    "WHEN 'node' THEN EXISTS(SELECT 1 FROM nodes x            WHERE x.id = it.source_id) "
    "WHEN 'instance' THEN EXISTS(SELECT 1 FROM canvas_instances x WHERE x.id = it.source_id) "
    "WHEN 'dataset' THEN EXISTS(SELECT 1 FROM datasets x         WHERE x.id = it.source_id) "
    "WHEN 'dataset_row' THEN EXISTS(SELECT 1 FROM dataset_rows x     WHERE x.id = it.source_id) "
    "ELSE 0 END";

// One source row read: its columns as text (NULL as empty text).
using SourceRow = std::vector<std::string>;

// One source row made into index rows; it moves the cursor even when it
// gives none.
struct Entry {
  // What the cursor compares next: the item's source id in stage 6, the source row's own id in the
  // others.
  std::string key;
  std::string kind;  // stage 6 only
  std::vector<IndexRow> rows;
};

// One entry per source row read, in reading order, those without index rows included. The cursor
// step relies on both: it takes the last entry's key and compares the number of entries with the
// batch size.
struct Made {
  std::vector<Entry> entries;
  Count skipped_orphans = 0;
};

// Carries an error over to a Result of another value type. The error is moved out, so the result
// passed in is spent afterwards.
template <class T>
std::unexpected<sqlite::Error> failed(Result<T>& result) {
  return std::unexpected(std::move(result.error()));
}

// Runs the stage's statement after the cursor and reads every row before
// anything is written; the statement is closed on return.
Result<std::vector<SourceRow>> read_stage(Database& db, const BackfillCursor& cursor,
                                          std::int64_t limit) {
  // The stage indexes the table unchecked; callers make sure it is below kBackfillStages.
  auto stmt = db.prepare(kStages[cursor.stage].sql);
  if (!stmt) return failed(stmt);
  if (cursor.stage == kTagStage) {
    stmt->bind(1, cursor.last_kind).bind(2, cursor.last_key).bind(3, limit);
  } else {
    stmt->bind(1, cursor.last_key).bind(2, limit);
  }
  std::vector<SourceRow> rows;
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return failed(stepped);
    if (!*stepped) return rows;
    SourceRow row;
    // Columns are stored in select-list order, and the row makers below address them by that
    // position, so a changed select list needs its maker changed too.
    for (int col = 0; col < stmt->column_count(); ++col) row.emplace_back(stmt->text(col));
    rows.push_back(std::move(row));
  }
}

std::vector<IndexRow> cell_rows(const SourceRow& r) {
  // id, dataset_id, cells, page_id; cells that do not read give none.
  const auto cells = extract::read_json(r[2]);
  // The source row still becomes an entry, just an empty one, so a row with unreadable cells does
  // not hold up the stage.
  if (!cells) return {};
  return extract::dataset_row_rows(r[1], r[0], r[3], *cells);
}

// The rows of a source row of a stage that needs no lookup.
std::vector<IndexRow> plain_rows(unsigned stage, const SourceRow& r) {
  // The positions follow each stage's select list. A column row, for example, is read as id,
  // dataset_id, col_key, name, page_id, so r[4] is the page that becomes the scope.
  switch (stage) {
    case kCanvasStage:
      return extract::rich_text_rows(r[1], r[0], r[2]);
    case kColumnStage:
      return extract::dataset_column_rows(r[1], r[4], r[2], r[3]);
    case kCellStage:
      return cell_rows(r);
    case kEventStage:
      return extract::calendar_event_rows(r[0], r[4], r[1], r[2], r[3]);
    case kPictureStage:
      return extract::picture_caption_rows(r[0], r[1], r[2]);
    // The node, tag and meta stages do not get here: make_entries sends them to their own
    // functions, which need the database.
    default:
      return {};
  }
}

// A node's rows, scoped to its notebook or, under none, to itself.
Result<Entry> node_entry(Database& db, const SourceRow& r) {
  auto notebook = notebook_of(db, r[0]);
  if (!notebook) return failed(notebook);
  // A failed lookup has already returned above; an empty answer means no notebook, so a node n1
  // outside every notebook gets the scope n1.
  const std::string scope = notebook->value_or(r[0]);
  return Entry{r[0], {}, extract::node_rows(r[0], scope, r[1])};
}

// A tagged item's tag row; an item that does not resolve is an orphan.
Result<Entry> tag_entry(Database& db, const SourceRow& r, Made& made) {
  // The statement selects the kind first and the id second, while an entry holds the id as its key
  // and the kind beside it.
  Entry entry{r[1], r[0], {}};
  auto scope = resolve_item_scope(db, r[0], r[1]);
  if (!scope) return failed(scope);
  if (!*scope) {
    ++made.skipped_orphans;
    // The empty entry has to be returned. Leaving it out would make a full batch look short, and
    // the stage would end with rows still unread.
    return entry;
  }
  // Called once per item for at most one index row, which is why the stage selects distinct pairs
  // of kind and id instead of every tag.
  auto row = extract::item_tag_names(db, r[0], r[1], **scope);
  if (!row) return failed(row);
  if (*row) entry.rows.push_back(std::move(**row));
  return entry;
}

// A metadata row's meta row, by the per-key rule of an item's metadata text.
Result<Entry> meta_entry(Database& db, const SourceRow& r, Made& made) {
  // id, source_kind, source_id, key, value_text
  Entry entry{r[0], {}, {}};
  auto scope = resolve_item_scope(db, r[1], r[2]);
  if (!scope) return failed(scope);
  if (!*scope) {
    ++made.skipped_orphans;
    return entry;
  }
  // A blank value gives no index row, but it is not an orphan and is not counted as one.
  if (!extract::is_blank(r[4])) {
    // The source id is item key, "#", metadata key: the key status on node n1 gives
    // node:n1#status.
    entry.rows.push_back(
        {SourceKind::meta, r[1] + ":" + r[2] + "#" + r[3], **scope, Field::meta, r[4]});
  }
  return entry;
}

Result<Made> make_entries(Database& db, unsigned stage, const std::vector<SourceRow>& read) {
  Made made;
  for (const SourceRow& r : read) {
    // Only the chosen branch runs, so the orphan count grows in the tag and meta stages alone. The
    // last branch is wrapped by hand because the branches must share one type.
    Result<Entry> entry = stage == kNodeStage  ? node_entry(db, r)
                          : stage == kTagStage ? tag_entry(db, r, made)
                          : stage == kMetaStage
                              ? meta_entry(db, r, made)
                              : Result<Entry>(Entry{r[0], {}, plain_rows(stage, r)});
    if (!entry) return failed(entry);
    made.entries.push_back(std::move(*entry));
  }
  return made;
}

// Uses upsert_each because a transaction is already open. Rows whose key exists are replaced and
// counted again, so the sum is rows written, not rows added.
Result<Count> write_entries(Database& db, const std::vector<Entry>& entries) {
  Count written = 0;
  for (const Entry& entry : entries) {
    auto count = upsert_each(db, entry.rows);
    if (!count) return count;
    written += *count;
  }
  return written;
}

// The next cursor after a committed batch of `entries` of at most `batch`.
BackfillCursor advanced(BackfillCursor cursor, const std::vector<Entry>& entries,
                        std::size_t batch) {
  // An empty batch has no last key to take; it is also shorter than any batch size, so the stage
  // ends below.
  if (!entries.empty()) {
    cursor.last_key = entries.back().key;
    if (cursor.stage == kTagStage) cursor.last_kind = entries.back().kind;
  }
  // Only a short batch ends a stage. Ten rows at a batch of 5 take two full batches and then an
  // empty one that moves on. The batch size must be at least 1, since with 0 no batch would ever
  // be short.
  if (entries.size() < batch) {
    ++cursor.stage;
    // The next stage reads another table, so its keys start again from the empty text, which sorts
    // before every other text.
    cursor.last_key.clear();
    cursor.last_kind.clear();
  }
  return cursor;
}

// One batch inside the caller's transaction: the step and the cursor it
// leads to, applied by the caller once its transaction commits.
struct Batch {
  BackfillStep step;
  BackfillCursor next;
};

Result<Batch> batch_in_transaction(Database& db, const BackfillCursor& cursor, std::size_t batch) {
  // A size above the signed range would turn negative when converted, and SQLite takes a negative
  // LIMIT as no limit at all.
  const auto limit = static_cast<std::int64_t>(
      std::min<std::uint64_t>(batch, std::numeric_limits<std::int64_t>::max()));
  auto read = read_stage(db, cursor, limit);
  if (!read) return failed(read);
  auto made = make_entries(db, cursor.stage, *read);
  if (!made) return failed(made);
  auto written = write_entries(db, made->entries);
  if (!written) return failed(written);
  BackfillCursor next = advanced(cursor, made->entries, batch);
  // True already for the short batch that ends the last stage, so no further call is needed to
  // learn that the work is finished.
  const bool done = next.stage >= kBackfillStages;
  return Batch{{*written, made->skipped_orphans, done}, std::move(next)};
}

// Inserting a command word into the column named after the table is how FTS5 takes commands. This
// one discards the full-text index and builds it anew from the content table, so search_index must
// already hold its final rows.
Result<void> rebuild_fts_in_transaction(Database& db) {
  for (std::string_view table : {kFtsTable, kTrigramTable}) {
    const std::string name(table);
    if (auto done = db.exec("INSERT INTO " + name + "(" + name + ") VALUES('rebuild')"); !done) {
      return done;
    }
  }
  return {};
}

// The triggers through which both full-text tables follow the index rows.
constexpr std::array<std::string_view, 3> kFullTextTriggers{
    "search_index_after_insert", "search_index_after_delete", "search_index_after_update"};

}  // namespace search_index_backfill_detail

// Drops the full-text triggers and answers the statements that create them again. Call it inside a
// transaction: until restore_triggers has run, writes to search_index do not reach the full-text
// tables, and only a rollback brings the triggers back after a failure.
sqlite::Result<std::vector<std::string>> set_aside_triggers(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  std::vector<std::string> created;
  for (std::string_view name : kFullTextTriggers) {
    // The text must be read before the drop, which removes the trigger's row from sqlite_master.
    auto sql = db.first_row(
        "SELECT sql FROM main.sqlite_master WHERE type = 'trigger' AND name = ?1",
        [](const sqlite::Statement& s) { return std::string(s.text(0)); }, name);
    if (!sql) return failed(sql);
    if (!*sql) continue;  // a schema without it has nothing to restore
    if (auto dropped = db.exec("DROP TRIGGER main.\"" + std::string(name) + "\""); !dropped) {
      return failed(dropped);
    }
    created.push_back(std::move(**sql));
  }
  return created;
}

// Takes the list from set_aside_triggers, in the same transaction. A trigger that still exists
// makes its statement fail, and the first failure ends the loop.
sqlite::Result<void> restore_triggers(sqlite::Database& db,
                                      const std::vector<std::string>& created) {
  for (const std::string& sql : created) {
    if (auto done = db.exec(sql); !done) return done;
  }
  return {};
}

namespace search_index_backfill_detail {

Result<Count> count_of(Database& db, std::string_view sql) {
  auto count = db.first_row(sql, [](const sqlite::Statement& s) { return s.int64(0); });
  if (!count) return failed(count);
  return static_cast<Count>(count->value_or(0));
}

}  // namespace search_index_backfill_detail

std::string_view stage_source_kind(unsigned stage) {
  using namespace search_index_backfill_detail;
  // A finished cursor's stage is one past the table; it is held to the last entry, so stage 8
  // answers meta.
  return kStages[std::min(stage, kBackfillStages - 1)].kind;
}

// Runs one batch in its own transaction. The cursor changes only after that succeeds, so after an
// error the same call repeats the same batch, and upserting makes the repetition harmless.
sqlite::Result<BackfillStep> backfill_batch(sqlite::Database& db, BackfillCursor& cursor,
                                            std::size_t batch) {
  using namespace search_index_backfill_detail;
  if (cursor.stage >= kBackfillStages) return BackfillStep{0, 0, true};
  const std::size_t size = batch == 0 ? 1 : batch;
  auto ran = sqlite::in_transaction(db, sqlite::Begin::immediate,
                                    [&] { return batch_in_transaction(db, cursor, size); });
  if (!ran) return failed(ran);
  cursor = std::move(ran->next);
  return ran->step;
}

// Refills the whole index in one transaction, so a failure at any step brings back the old rows,
// full-text tables and triggers together. With the triggers set aside, the full-text tables are
// built once at the end instead of row by row.
sqlite::Result<Count> full_rebuild(sqlite::Database& db, std::size_t batch) {
  using namespace search_index_backfill_detail;
  const std::size_t size = batch == 0 ? 1 : batch;
  return sqlite::in_transaction(db, sqlite::Begin::immediate, [&]() -> Result<Count> {
    auto triggers = set_aside_triggers(db);
    if (!triggers) return failed(triggers);
    // Runs after the triggers are gone, which lets SQLite empty the table without visiting each
    // row. The full-text tables are stale from here until the rebuild below.
    if (auto cleared = db.exec("DELETE FROM search_index"); !cleared) return failed(cleared);
    Count total = 0;
    for (BackfillCursor cursor; cursor.stage < kBackfillStages;) {
      // Calls the inner batch directly, since the transaction is already open. The cursor is local
      // and may move at once: if a later batch fails, everything written is rolled back with it.
      auto ran = batch_in_transaction(db, cursor, size);
      if (!ran) return failed(ran);
      total += ran->step.rows_written;
      cursor = std::move(ran->next);
    }
    if (auto rebuilt = rebuild_fts_in_transaction(db); !rebuilt) return failed(rebuilt);
    // Comes after the rebuild but before the commit, so no committed state lacks the triggers.
    if (auto restored = restore_triggers(db, *triggers); !restored) return failed(restored);
    return total;
  });
}

sqlite::Result<void> clear_index(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  return sqlite::in_transaction(db, sqlite::Begin::immediate, [&]() -> Result<void> {
    auto triggers = set_aside_triggers(db);
    if (!triggers) return failed(triggers);
    if (auto cleared = db.exec("DELETE FROM search_index"); !cleared) return cleared;
    // External content: the full-text tables are emptied by their own
    // command, not row by row.
    for (std::string_view table : {kFtsTable, kTrigramTable}) {
      const std::string name(table);
      if (auto done = db.exec("INSERT INTO " + name + "(" + name + ") VALUES('delete-all')");
          !done) {
        return done;
      }
    }
    return restore_triggers(db, *triggers);
  });
}

sqlite::Result<void> rebuild_fts(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  // One transaction for both tables, so they are rebuilt together or not at all.
  return sqlite::in_transaction(db, sqlite::Begin::immediate,
                                [&] { return rebuild_fts_in_transaction(db); });
}

// Counts source rows, not index rows, and stops early: a volume above at_most is answered as
// at_most + 1, whatever its real size. The joins of the stages are not applied, so the count can
// exceed what a backfill reads.
sqlite::Result<Count> count_sources(sqlite::Database& db, Count at_most) {
  using namespace search_index_backfill_detail;
  const std::string exists(kItemExists);
  // Each table's rows, counted no further than the budget left.
  const std::array<std::string, 8> sources{
      "SELECT 1 FROM nodes",
      "SELECT 1 FROM rich_text_instances",
      "SELECT 1 FROM dataset_columns",
      "SELECT 1 FROM dataset_rows",
      "SELECT 1 FROM calendar_events",
      "SELECT 1 FROM canvas_instances WHERE kind = 'picture'",
      "SELECT DISTINCT it.source_kind, it.source_id FROM item_tags it WHERE " + exists,
      "SELECT 1 FROM item_meta it WHERE it.value_folded IS NOT NULL AND " + exists,
  };
  const bool capped = at_most < kEverySource;
  Count volume = 0;
  for (const std::string& rows : sources) {
    // LIMIT -1 is no limit; a capped count stops one past `at_most`.
    const std::int64_t left =
        capped ? static_cast<std::int64_t>(at_most - volume) + 1 : std::int64_t{-1};
    auto count = db.first_row(
        "SELECT COUNT(*) FROM (" + rows + " LIMIT ?1)",
        [](const sqlite::Statement& s) { return s.int64(0); }, left);
    if (!count) return failed(count);
    volume += static_cast<Count>(count->value_or(0));
    if (capped && volume > at_most) return at_most + 1;
  }
  return volume;
}

sqlite::Result<bool> needs_backfill(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  auto any = db.first_row("SELECT EXISTS(SELECT 1 FROM search_index)",
                          [](const sqlite::Statement& s) { return s.int64(0) != 0; });
  if (!any) return failed(any);
  // A single index row is enough for this answer; how far a backfill has come is known only from
  // its cursor.
  if (any->value_or(false)) return false;
  // A cap of 0 ends the count at the first source row found, so a large notebook is not counted
  // through.
  auto volume = count_sources(db, 0);
  if (!volume) return failed(volume);
  return *volume > 0;
}

// Counts table rows, not items: a missing item with three tags adds 3 here, but 1 to the skipped
// orphans of a backfill. An item of a kind that kItemExists does not list counts as missing.
sqlite::Result<Count> count_orphan_tag_meta(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  const std::string exists(kItemExists);
  auto tags = count_of(db, "SELECT COUNT(*) FROM item_tags it WHERE NOT (" + exists + ")");
  if (!tags) return tags;
  auto meta =
      count_of(db, "SELECT COUNT(*) FROM item_meta it WHERE it.value_folded IS NOT NULL AND NOT (" +
                       exists + ")");
  if (!meta) return meta;
  return *tags + *meta;
}

sqlite::Result<std::optional<std::string>> run_integrity_check(sqlite::Database& db) {
  using namespace search_index_backfill_detail;
  for (std::string_view table : {kFtsTable, kTrigramTable}) {
    const std::string name(table);
    // The 1 given for rank makes FTS5 compare its index with the rows of the content table too,
    // not just check its own structure.
    auto done =
        db.exec("INSERT INTO " + name + "(" + name + ", rank) VALUES('integrity-check', 1)");
    if (done) continue;
    // Corruption is an answer here, not an error: the first damaged table is named and a later one
    // is not checked. Nothing is answered only when both pass.
    if (done.error().code == SQLITE_CORRUPT) return name;
    return failed(done);
  }
  return std::nullopt;
}

}  // namespace qm::search_index
