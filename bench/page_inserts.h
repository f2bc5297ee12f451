// Pages of rich text written straight into a notebook's database, for the
// benchmarks that need a large notebook fast: the three inserts of a page
// (its node, its canvas, the canvas's document), each run and reset in one
// call, and position keys made as the program makes them, so that the
// program can still place new nodes among the generated ones. Failures
// throw std::runtime_error: a benchmark that cannot build its notebook has
// nothing to measure.
#pragma once

#include <string>

#include "svc-file/sqlite.h"

namespace qm::bench {

struct PageInserts {
  sqlite::Statement node;    // ?1 id, ?2 kind, ?3 parent (or null), ?4 name, ?5 position
  sqlite::Statement canvas;  // ?1 id, ?2 page, ?3 source blob's hash
  sqlite::Statement rich;    // ?1 canvas id, ?2 document

  static PageInserts prepare(sqlite::Database& db);
};

// Runs the statement once with what is bound, then resets it.
void run_insert(sqlite::Statement& stmt);

// The key of the sibling after `last` (the first key when `last` is empty),
// stored in `last` and returned.
const std::string& next_position_key(std::string& last);

}  // namespace qm::bench
