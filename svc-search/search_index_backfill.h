// The whole-index operations: filling the index from the notebook's source
// tables in resumable batches (the backfill), emptying and refilling it (the
// full rebuild), rebuilding the two full-text tables, measuring the sources,
// and the full-text integrity check.
//
// A backfill walks eight stages, one source table each, in this order:
//   0 node  1 canvas (rich text)  2 dataset_column  3 dataset_cell
//   4 calendar_event  5 picture_caption  6 tag (tagged items)  7 meta
// Each stage reads its table ordered by its key after the cursor's last key
// (keyset pagination: a batch costs the same at any depth) and makes each
// source row's index rows with the same extractors and scope rules as the
// per-item upkeep, so a source gives the same rows either way. The backfill
// only upserts: a stale row of a source that no longer yields it stays.
//
// Every operation runs on a connection the caller holds locked; none takes
// a lock, starts a thread or audits. Failures are SQLite's own errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc-file/sqlite.h"
#include "svc-search/search_index.h"

namespace qm::search_index {

// The two full-text tables, in the order they are checked and rebuilt.
inline constexpr std::string_view kFtsTable = "search_index_fts";
inline constexpr std::string_view kTrigramTable = "search_index_trgm";

// The number of backfill stages; a cursor at this stage is done.
inline constexpr unsigned kBackfillStages = 8;

// Where a backfill stands. Lives only in the memory of whoever drives the
// backfill; never stored. A fresh cursor starts stage 0 from its first row
// (every key is non-empty text, so the empty text sorts before them all).
struct BackfillCursor {
  unsigned stage = 0;
  // The key of the last source row of `stage` a committed batch covered.
  std::string last_key;
  // The source kind of the last tagged item covered (stage 6 only).
  std::string last_kind;

  friend bool operator==(const BackfillCursor&, const BackfillCursor&) = default;
};

// What one batch did.
struct BackfillStep {
  Count rows_written = 0;     // index rows inserted or updated
  Count skipped_orphans = 0;  // tagged items (stage 6) or metadata rows (stage 7)
                              // whose item did not resolve
  bool done = false;          // the cursor is past the last stage

  friend bool operator==(const BackfillStep&, const BackfillStep&) = default;
};

// The source kind of a stage as failure reports name it ("node", "canvas",
// "dataset_column", "dataset_cell", "calendar_event", "picture_caption",
// "tag", "meta"); "meta" for a stage past the last.
std::string_view stage_source_kind(unsigned stage);

// One batch of the cursor's stage, at most `batch` source rows (0 counts as
// 1), in one BEGIN IMMEDIATE transaction. Only after its COMMIT does the
// cursor move: past the last row read, and to the next stage when fewer than
// `batch` rows came back (a stage of exactly `batch` rows takes one more,
// empty batch). A failure rolls back and leaves the cursor as it was, so a
// later call repeats the batch. A done cursor answers done and touches
// nothing.
sqlite::Result<BackfillStep> backfill_batch(sqlite::Database& db, BackfillCursor& cursor,
                                            std::size_t batch);

// Empties the index, backfills it from a fresh cursor in batches of `batch`
// and rebuilds both full-text tables, all in ONE immediate transaction: a
// failure anywhere rolls back to the index as it was before. The full-text
// triggers are set aside meanwhile (dropped and created again inside the
// transaction), so the full-text work is done once, by the 'rebuild', not
// row by row as well. Answers the rows written.
sqlite::Result<Count> full_rebuild(sqlite::Database& db, std::size_t batch);

// Deletes every index row and empties both full-text tables with their
// 'delete-all' (the triggers set aside meanwhile), in a transaction of its
// own.
sqlite::Result<void> clear_index(sqlite::Database& db);

// Drops the full-text triggers inside the caller's transaction and answers
// their CREATE statements, for `restore_triggers` to run before it commits
// (a rollback brings them back by itself). Meanwhile the table can be
// emptied in one step and rows go in without full-text work per row; the
// caller brings both full-text tables in step before it restores them.
sqlite::Result<std::vector<std::string>> set_aside_triggers(sqlite::Database& db);
sqlite::Result<void> restore_triggers(sqlite::Database& db,
                                      const std::vector<std::string>& created);

// FTS5's 'rebuild' of search_index_fts, then of search_index_trgm, from the
// index rows, in a transaction of its own; a failure of the first skips the
// second.
sqlite::Result<void> rebuild_fts(sqlite::Database& db);

inline constexpr Count kEverySource = std::numeric_limits<Count>::max();

// The source volume: the rows of each stage's table (pictures among the
// canvases), the distinct tagged items that exist and the metadata rows with
// a text value whose item exists. It counts sources, not the rows a backfill
// would write. Counting stops one past `at_most` (the answer is then
// at_most + 1), so that a question about a bound costs the bound, not the
// notebook.
sqlite::Result<Count> count_sources(sqlite::Database& db, Count at_most = kEverySource);

// True when the index holds no row and the source volume is above zero;
// reads no more than one row of each.
sqlite::Result<bool> needs_backfill(sqlite::Database& db);

// Tag applications (one per item_tags row) plus metadata rows with a text
// value whose item does not exist.
sqlite::Result<Count> count_orphan_tag_meta(sqlite::Database& db);

// FTS5's integrity check (rank 1: against the index rows) of search_index_fts,
// then of search_index_trgm. Nothing when both pass; the name of the first
// that reports corruption (the second is then not examined); any other
// failure is the error. Opens no transaction.
sqlite::Result<std::optional<std::string>> run_integrity_check(sqlite::Database& db);

}  // namespace qm::search_index
