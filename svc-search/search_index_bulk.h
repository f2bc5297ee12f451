// Index writes of many rows at once: a whole table canvas's dataset, written
// the way SQLite fills full-text tables fastest. Rows go into the index table
// from one cached statement with the full-text triggers set aside, and each
// full-text table takes all of them in one statement at the end (a trigger
// firing per row makes FTS5 flush its pending terms per statement, which
// costs a table of 50,000 rows minutes). The rows written, and what a search
// finds, are those of the per-row writes.
#pragma once

#include <string_view>

#include "svc-file/sqlite.h"
#include "svc-search/search_index.h"

namespace qm::search_index {

// Replaces the column and cell rows of dataset `dataset_id` (scoped to
// `page_id`) with those its stored columns and rows give, in one BEGIN
// IMMEDIATE transaction: columns by position, then the rows by `seq`, read
// one at a time, so that no more than a batch of index rows is held. The
// same rows as `replace_dataset` with the rows of every column and row;
// the count is of the rows written. A failure anywhere rolls back to the
// index as it was.
sqlite::Result<Count> reindex_dataset(sqlite::Database& db, std::string_view dataset_id,
                                      std::string_view page_id);

}  // namespace qm::search_index
