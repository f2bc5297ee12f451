// `search_query` through the real program against the bare full-text query,
// alternating in one run on one notebook (bench/alternating.h: every call
// timed, median and p95 of all calls).
//
// The notebook is generated (seeded): a few notebooks of groups of pages,
// each page a name and a rich-text document (a heading and paragraphs) drawn
// from a Zipf vocabulary with accented words and words of a second script,
// indexed by the search family's own extractors and writes; its position
// keys are the program's own, so pages can be added to it. Five searches
// are timed: a rare word, a word in more than 5,000 items (at 100,000
// pages), a prefix, a phrase found in several items and two words. Each runs
// as `search_query` (limit 20) through `quillmark --headless`, one call at a
// time, alternating in rounds of 10 calls with the raw FTS5 query of the
// same expression (MATCH, ORDER BY bm25, LIMIT 20, each row's snippet()) on
// a read-only connection of its own; `runs` calls of each are timed after
// `warmup`. The table gives p50 and p95 of both and their ratios (the goal
// for a rare word and a phrase: at most 2 at the median, at most 3 at p95),
// then those of a call that answers at once (`is_notebook_open`): the
// floor a call through the program costs whatever it does.
//
//   qm_search_query_bench [--pages=100000] [--runs=200] [--warmup=20] [--keep=FILE]
//                         [--from=FILE] [--searches-only]
//
// --keep copies the generated notebook database to FILE; --from takes FILE
// (one kept earlier, of the same --pages) instead of generating one;
// --searches-only times the searches and leaves out the rebuild and the open.
//
// In the same run, on the same notebook: `rebuild_search_index` through the
// program beside its floor, a bare INSERT of the same index rows (read back
// beforehand) into an empty copy of the index tables with their triggers in
// one transaction, as rows per second (the goal: at most 4 times the
// floor's time); the rebuild's phases (clear, batches, full-text rebuild)
// run one by one on a connection of the bench's own; and the time the open
// of the notebook takes with an empty index.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alternating.h"
#include "bench/bench_main.h"
#include "bench/headless_program.h"
#include "bench/page_inserts.h"
#include "platform/uuid.h"
#include "svc-file/bundle_connection.h"
#include "svc-file/position_key.h"
#include "svc-search/extract.h"
#include "svc-search/search_index.h"
#include "svc-search/search_index_backfill.h"
#include "testing/notebook/sql.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

struct Options {
  int pages = 100000;
  int runs = 200;
  int warmup = 20;
  std::string keep;  // where to copy the generated database, for a look
  std::string from;  // a database kept earlier, used instead of a generated one
  bool searches_only = false;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name, int& out) {
      if (!arg.starts_with(name)) return false;
      out = std::stoi(std::string(arg.substr(name.size())));
      return true;
    };
    if (arg.starts_with("--keep=")) {
      options.keep = std::string(arg.substr(7));
      continue;
    }
    if (arg.starts_with("--from=")) {
      options.from = std::string(arg.substr(7));
      continue;
    }
    if (arg == "--searches-only") {
      options.searches_only = true;
      continue;
    }
    if (!value("--pages=", options.pages) && !value("--runs=", options.runs) &&
        !value("--warmup=", options.warmup)) {
      fail("unknown argument " + std::string(arg));
    }
  }
  return options;
}

// ---- the vocabulary ----

// Words made of syllables: most plain Latin, some with accented letters,
// some in Greek. Rank r is drawn with weight 1 / (r + 1).
class Vocabulary {
 public:
  explicit Vocabulary(std::mt19937_64& random) {
    static constexpr std::string_view kLatin[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po",
                                                  "de", "ga", "vu", "ze", "bo", "fi", "ha", "ju"};
    static constexpr std::string_view kAccented[] = {"\u00e9",  "\u00fc", "\u00f1a",
                                                     "\u00e7o", "\u00e0", "\u00f8"};
    static constexpr std::string_view kGreek[] = {"\u03ba\u03b1", "\u03bb\u03bf", "\u03bc\u03b9",
                                                  "\u03bd\u03b5", "\u03c3\u03c5", "\u03c4\u03b1",
                                                  "\u03c1\u03b9", "\u03c0\u03bf"};
    const auto pick = [&](auto& list) { return list[random() % (sizeof(list) / sizeof(list[0]))]; };
    while (words_.size() < kWords) {
      std::string word;
      const int syllables = 2 + static_cast<int>(random() % 3);
      const unsigned style = random() % 10;  // 0: Greek, 1-2: accented
      for (int s = 0; s < syllables; ++s) {
        if (style == 0) {
          word += pick(kGreek);
        } else {
          word += pick(kLatin);
          if (style <= 2 && s == syllables - 1) word += pick(kAccented);
        }
      }
      words_.push_back(std::move(word));
    }
    double total = 0;
    for (std::size_t r = 0; r < kWords; ++r) {
      total += 1.0 / static_cast<double>(r + 1);
      cumulative_.push_back(total);
    }
  }

  const std::string& draw(std::mt19937_64& random) const {
    const double x = std::uniform_real_distribution<double>(0, cumulative_.back())(random);
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), x);
    return words_[static_cast<std::size_t>(it - cumulative_.begin())];
  }
  const std::vector<std::string>& words() const { return words_; }

 private:
  static constexpr std::size_t kWords = 100000;
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

std::string sentence(const Vocabulary& vocabulary, std::mt19937_64& random, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += vocabulary.draw(random);
  }
  return out;
}

std::string text_node(const std::string& text) {
  return R"({"type":"text","text":)" + Json(text).dump() + "}";
}

// A heading and three to six paragraphs.
std::string document(const Vocabulary& vocabulary, std::mt19937_64& random) {
  std::string doc = R"({"type":"doc","content":[{"type":"heading","content":[)" +
                    text_node(sentence(vocabulary, random, 4)) + "]}";
  const int paragraphs = 3 + static_cast<int>(random() % 4);
  for (int p = 0; p < paragraphs; ++p) {
    doc += R"(,{"type":"paragraph","content":[)" +
           text_node(sentence(vocabulary, random, 8 + static_cast<int>(random() % 16))) + "]}";
  }
  return doc + "]}";
}

// ---- the notebook ----

constexpr int kNotebooks = 4;
constexpr int kPagesPerGroup = 100;

// Writes the pages into the notebook database at `db_path` (made by the
// program, closed meanwhile): nodes and canvases directly, index rows
// through the index's own writes.
void generate(const fs::path& db_path, const std::string& root, int pages) {
  std::mt19937_64 random(35);
  const Vocabulary vocabulary(random);
  auto conn = bundle::open_connection(db_path);
  if (!conn) fail(conn.error().display());
  auto guard = testing::lock_for_test(*conn);
  sqlite::Database& db = guard.db();
  const std::string hash(64, '0');
  testing::exec_with(db,
                     "INSERT INTO blobs (hash, size_bytes, created_at, updated_at) "
                     "VALUES (?1, 1, unixepoch(), unixepoch())",
                     hash);

  bench::PageInserts inserts = bench::PageInserts::prepare(db);

  std::string notebook_key(position_key::kFirstKey);  // the root's
  std::vector<std::string> notebooks{root};
  std::vector<std::string> group_keys(kNotebooks);  // the last of each notebook
  std::string page_key;
  std::vector<search_index::IndexRow> rows;
  const auto flush = [&] {
    if (auto written = search_index::upsert_rows(db, rows); !written) {
      fail(written.error().message);
    }
    rows.clear();
  };
  testing::exec_sql(db, "BEGIN IMMEDIATE");
  for (int n = 1; n < kNotebooks; ++n) {
    notebooks.push_back(new_uuid_v7());
    inserts.node.bind(1, notebooks.back()).bind(2, "notebook").bind_null(3);
    inserts.node.bind(4, sentence(vocabulary, random, 2))
        .bind(5, bench::next_position_key(notebook_key));
    bench::run_insert(inserts.node);
  }
  std::string group;
  std::string group_notebook;
  for (int p = 0; p < pages; ++p) {
    if (p % kPagesPerGroup == 0) {
      group = new_uuid_v7();
      const std::size_t n = static_cast<std::size_t>(p / kPagesPerGroup) % notebooks.size();
      group_notebook = notebooks[n];
      const std::string name = sentence(vocabulary, random, 2);
      inserts.node.bind(1, group).bind(2, "group").bind(3, group_notebook).bind(4, name);
      inserts.node.bind(5, bench::next_position_key(group_keys[n]));
      page_key.clear();
      bench::run_insert(inserts.node);
      for (auto& row : extract::node_rows(group, group_notebook, name)) rows.push_back(row);
    }
    const std::string page = new_uuid_v7();
    const std::string name = sentence(vocabulary, random, 1 + static_cast<int>(random() % 3));
    inserts.node.bind(1, page).bind(2, "page").bind(3, group).bind(4, name);
    inserts.node.bind(5, bench::next_position_key(page_key));
    bench::run_insert(inserts.node);
    const std::string instance = new_uuid_v7();
    inserts.canvas.bind(1, instance).bind(2, page).bind(3, hash);
    bench::run_insert(inserts.canvas);
    const std::string doc = document(vocabulary, random);
    inserts.rich.bind(1, instance).bind(2, doc);
    bench::run_insert(inserts.rich);
    for (auto& row : extract::node_rows(page, group_notebook, name)) rows.push_back(row);
    for (auto& row : extract::rich_text_rows(page, instance, doc)) rows.push_back(row);
  }
  testing::exec_sql(db, "COMMIT");
  // The index's writes are transactions of their own, a batch at a time.
  std::vector<search_index::IndexRow> all = std::move(rows);
  for (std::size_t from = 0; from < all.size(); from += 4000) {
    const std::size_t to = std::min(all.size(), from + 4000);
    rows.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(to)));
    flush();
  }
  testing::exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// ---- the two sides ----

using Program = bench::HeadlessProgram;

struct Search {
  std::string name;
  Json tree;        // what search_query runs
  std::string fts;  // the same expression for FTS5
};

Json text_leaf(const std::string& token, bool prefix = false) {
  return {{"op", "leaf"}, {"leaf", {{"kind", "text"}, {"token", token}, {"prefix", prefix}}}};
}
std::string fts_string(const std::string& text) { return "\"" + text + "\""; }

// How many index rows, and how many items (pages' canvases and nodes),
// hold the expression.
std::int64_t count_of(sqlite::Database& db, std::string_view sql, const std::string& fts) {
  auto stmt = db.prepare(sql);
  if (!stmt) fail(stmt.error().message);
  stmt->bind(1, fts);
  auto row = stmt->step();
  if (!row || !*row) fail("cannot count");
  return stmt->int64(0);
}
std::int64_t items_of(sqlite::Database& db, const std::string& fts) {
  return count_of(db,
                  "SELECT count(DISTINCT s.source_kind || s.source_id) FROM search_index_fts "
                  "JOIN search_index s ON s.id = search_index_fts.rowid WHERE "
                  "search_index_fts MATCH ?1",
                  fts);
}

// Two neighbouring words of a body row, found in several items: at least
// 3 (at 1,000 pages or more: 5) and at most 200. The words of body rows
// spread through the notebook are tried pair by pair.
std::pair<std::string, std::string> choose_phrase(sqlite::Database& db, int pages) {
  const std::int64_t fewest = pages >= 1000 ? 5 : 3;
  auto stmt = db.prepare("SELECT text FROM search_index WHERE field = 'body' LIMIT 1 OFFSET ?1");
  if (!stmt) fail(stmt.error().message);
  for (int row = 0; row < 200; ++row) {
    stmt->reset();
    stmt->bind(1, static_cast<std::int64_t>(pages) * row / 200);
    if (auto found = stmt->step(); !found || !*found) fail("no body row");
    std::vector<std::string> words;
    const std::string body(stmt->text(0));
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t end = std::min(body.find_first_of(" \n", at), body.size());
      if (end > at) words.push_back(body.substr(at, end - at));
      at = end + 1;
    }
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
      const std::int64_t n = items_of(db, fts_string(words[w] + " " + words[w + 1]));
      if (n >= fewest && n <= 200) return {words[w], words[w + 1]};
    }
  }
  fail("no phrase in several items");
}

// The five searches, their words chosen by their counts in this notebook.
std::vector<Search> choose_searches(sqlite::Database& db, int pages) {
  std::mt19937_64 random(35);
  const Vocabulary vocabulary(random);
  const auto& words = vocabulary.words();
  // Broad: the least frequent word still in more than 5,000 items (at
  // fewer pages: in the most items there are).
  std::string broad = words[0];
  const std::int64_t broad_floor = std::min<std::int64_t>(5001, pages / 4);
  for (std::size_t r = 0; r < 200; ++r) {
    if (items_of(db, fts_string(words[r])) < broad_floor) break;
    broad = words[r];
  }
  // Rare: a word in 1 to 10 items, from the tail.
  std::string rare;
  for (std::size_t r = words.size() - 1; r > words.size() / 2 && rare.empty(); r -= 7) {
    const std::int64_t n = items_of(db, fts_string(words[r]));
    if (n >= 1 && n <= 10) rare = words[r];
  }
  if (rare.empty()) fail("no rare word");
  // Prefix: the first two syllables of a word ranked about 100th.
  const std::string prefix = words[100].substr(0, 4);
  // Phrase: two neighbouring words of documents that several items hold.
  const auto [phrase_a, phrase_b] = choose_phrase(db, pages);
  const std::string two_a = words[3];
  const std::string two_b = words[9];
  return {
      {"rare word", text_leaf(rare), fts_string(rare)},
      {"broad word", text_leaf(broad), fts_string(broad)},
      {"prefix", text_leaf(prefix, true), fts_string(prefix) + " *"},
      {"phrase",
       {{"op", "leaf"}, {"leaf", {{"kind", "phrase"}, {"words", {phrase_a, phrase_b}}}}},
       fts_string(phrase_a + " " + phrase_b)},
      {"two words",
       {{"op", "and"}, {"left", text_leaf(two_a)}, {"right", text_leaf(two_b)}},
       fts_string(two_a) + " AND " + fts_string(two_b)},
  };
}

// The raw query: rows best first by bm25, the first 20, each with its
// excerpt, every column read.
std::size_t raw_query(sqlite::Statement& stmt, const std::string& fts) {
  stmt.reset();
  stmt.bind(1, fts);
  std::size_t rows = 0;
  for (;;) {
    auto more = stmt.step();
    if (!more) fail(more.error().message);
    if (!*more) return rows;
    ++rows;
  }
}

// ---- the rebuild ----

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct StoredRow {
  std::string kind, id, scope, field, text;
};

std::vector<StoredRow> read_index(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT source_kind, source_id, scope, field, text FROM search_index");
  if (!stmt) fail(stmt.error().message);
  std::vector<StoredRow> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) fail(more.error().message);
    if (!*more) return rows;
    rows.push_back({std::string(stmt->text(0)), std::string(stmt->text(1)),
                    std::string(stmt->text(2)), std::string(stmt->text(3)),
                    std::string(stmt->text(4))});
  }
}

// The floor: the rows inserted into an empty copy of the index tables (their
// own statements from the notebook's schema: the table, its indexes, the two
// full-text tables and the triggers) in one transaction. Answers seconds.
double insert_floor(sqlite::Database& notebook_db, const fs::path& copy_path,
                    const std::vector<StoredRow>& rows) {
  auto copy = sqlite::Database::open(copy_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!copy) fail(copy.error().message);
  auto schema = notebook_db.prepare(
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL AND (name IN ('search_index', "
      "'search_index_fts', 'search_index_trgm') OR (type IN ('index', 'trigger') AND "
      "tbl_name = 'search_index')) ORDER BY type = 'trigger', type = 'index', rowid");
  if (!schema) fail(schema.error().message);
  for (;;) {
    auto more = schema->step();
    if (!more) fail(more.error().message);
    if (!*more) break;
    testing::exec_sql(*copy, schema->text(0));
  }
  const auto t0 = Clock::now();
  testing::exec_sql(*copy, "BEGIN IMMEDIATE");
  auto insert = copy->prepare(
      "INSERT INTO search_index (source_kind, source_id, scope, field, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) fail(insert.error().message);
  for (const StoredRow& row : rows) {
    insert->bind(1, row.kind).bind(2, row.id).bind(3, row.scope).bind(4, row.field);
    insert->bind(5, row.text);
    if (auto ran = insert->run(); !ran) fail(ran.error().message);
    insert->reset();
  }
  testing::exec_sql(*copy, "COMMIT");
  return seconds_since(t0);
}

// The rebuild's three phases one by one, each in its own transactions as the
// backfill runs them.
void time_phases(const fs::path& db_path) {
  auto conn = bundle::open_connection(db_path);
  if (!conn) fail(conn.error().display());
  auto guard = testing::lock_for_test(*conn);
  sqlite::Database& db = guard.db();
  auto t0 = Clock::now();
  if (!search_index::clear_index(db)) fail("clear failed");
  const double clear = seconds_since(t0);
  t0 = Clock::now();
  search_index::BackfillCursor cursor;
  search_index::Count rows = 0;
  for (bool done = false; !done;) {
    auto step = search_index::backfill_batch(db, cursor, 200);
    if (!step) fail(step.error().message);
    rows += step->rows_written;
    done = step->done;
  }
  const double write = seconds_since(t0);
  t0 = Clock::now();
  if (!search_index::rebuild_fts(db)) fail("full-text rebuild failed");
  const double fts = seconds_since(t0);
  std::printf("phases: clear %.2f s, batches %.2f s (%llu rows), full-text rebuild %.2f s\n", clear,
              write, static_cast<unsigned long long>(rows), fts);
  if (!search_index::clear_index(db)) fail("clear failed");
}

void bench_rebuild(Program& program, sqlite::Database& raw_db, const fs::path& scratch) {
  const auto t0 = Clock::now();
  // A rebuild of 100,000 pages takes longer than a call is given otherwise.
  const Json rebuilt =
      program.value("rebuild_search_index", Json{{"req", Json::object()}}, 1'800'000);
  const double rebuild = seconds_since(t0);
  // The rows the rebuild wrote, read back, then inserted bare.
  const std::vector<StoredRow> rows = read_index(raw_db);
  if (rebuilt["rows_indexed"].get<std::uint64_t>() != rows.size()) {
    fail("the rebuild reports another number of rows than it wrote");
  }
  const double floor = insert_floor(raw_db, scratch / "floor.db", rows);
  const auto per_second = [](std::size_t n, double s) { return static_cast<double>(n) / s; };
  std::printf("\nrebuild_search_index: %zu rows in %.2f s, %.0f rows/s\n", rows.size(), rebuild,
              per_second(rows.size(), rebuild));
  std::printf("floor (bare INSERT, one transaction): %.2f s, %.0f rows/s\n", floor,
              per_second(rows.size(), floor));
  std::printf("rebuild / floor: %.2f (the goal: at most 4)\n", rebuild / floor);
}

// The open of the notebook with an empty index, through the program: the
// time until the open answers (a large notebook's backfill goes on behind).
void bench_open_with_empty_index(const fs::path& data_home, const std::string& open_args) {
  const auto t0 = Clock::now();
  Program program(data_home);
  const double start = seconds_since(t0);
  const auto t1 = Clock::now();
  // The open's catalog refresh takes the connection once per node, between
  // the batches of a background backfill: it can take long.
  program.call("open_notebook", open_args, 1'800'000);
  std::printf("open with an empty index: %.3f s (program start %.3f s)\n", seconds_since(t1),
              start);
  if (program.finish() != 0) fail("the program did not end cleanly");
}

int run_bench(const Options& options) {
  testing::TempDir data;
  testing::TempDir folder;
  const fs::path notebook = fs::canonical(folder.path()) / "Bench.quillmark";
  const fs::path db_path = notebook / "notebook.db";
  const std::string open_args = Json{{"req", {{"path", notebook.string()}}}}.dump();
  std::string root;
  {
    Program maker(data.path());
    root = maker.value("open_or_create_notebook", Json::parse(open_args))["root_nodes"][0]["id"];
    if (maker.finish() != 0) fail("the program did not end cleanly");
  }
  const auto g0 = Clock::now();
  if (options.from.empty()) {
    generate(db_path, root, options.pages);
    std::printf("generated %d pages in %.1f s\n", options.pages,
                std::chrono::duration<double>(Clock::now() - g0).count());
  } else {
    // A notebook generated earlier (its own root and pages) in place of this one.
    fs::remove(fs::path(db_path.string() + "-wal"));
    fs::remove(fs::path(db_path.string() + "-shm"));
    fs::copy_file(options.from, db_path, fs::copy_options::overwrite_existing);
  }
  if (!options.keep.empty()) {
    fs::copy_file(db_path, options.keep, fs::copy_options::overwrite_existing);
  }

  auto raw_db = sqlite::Database::open(db_path, SQLITE_OPEN_READONLY);
  if (!raw_db) fail(raw_db.error().message);
  const std::vector<Search> searches = choose_searches(*raw_db, options.pages);
  auto raw_stmt = raw_db->prepare(
      "SELECT rowid, bm25(search_index_fts), snippet(search_index_fts, 3, '[', ']', "
      "'\u2026', 10) FROM search_index_fts WHERE search_index_fts MATCH ?1 "
      "ORDER BY bm25(search_index_fts) LIMIT 20");
  if (!raw_stmt) fail(raw_stmt.error().message);

  Program program(data.path());
  program.call("open_or_create_notebook", open_args);
  // Each search alternates with its raw query, round after round; the
  // counts are printed first, the timings together at the end.
  const bench::Rounds rounds{
      .rounds = std::max(1, options.runs / 10), .calls = 10, .warmup = options.warmup};
  std::printf("\n%-11s %8s %8s  %s\n", "search", "items", "hits", "expression");
  std::vector<bench::Alternation> runs(searches.size());
  std::vector<std::pair<const bench::Side*, const bench::Side*>> sides;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const Search& search = searches[i];
    const std::string args =
        Json{{"req", {{"query", search.tree}, {"limit", 20}, {"offset", 0}}}}.dump();
    const Json first = program.value("search_query", Json::parse(args));
    if (first["returned"].get<int>() == 0 || raw_query(*raw_stmt, search.fts) == 0) {
      fail(search.name + " found nothing");
    }
    std::printf("%-11s %8lld %8d  %s\n", search.name.c_str(),
                static_cast<long long>(items_of(*raw_db, search.fts)), first["returned"].get<int>(),
                search.fts.c_str());
    const auto& prog =
        runs[i].side(search.name, [&program, args] { program.call("search_query", args); });
    const auto& raw = runs[i].side("raw FTS5 + snippet()",
                                   [&raw_stmt, &search] { raw_query(*raw_stmt, search.fts); });
    runs[i].run(rounds);
    sides.emplace_back(&prog, &raw);
  }
  // The floor of every call: one that answers at once, on the same pool and
  // through the same line reading and reply writing as a search (against a
  // bare pipe echo in qm_tree_commands_bench).
  bench::Alternation empty;
  const auto& floor =
      empty.side("is_notebook_open", [&] { program.call("is_notebook_open", "{}"); });
  empty.run(rounds);
  std::printf("\n");
  bench::print_header();
  for (std::size_t i = 0; i < searches.size(); ++i) {
    // The goal holds for a rare word and a phrase; the others are shown.
    const bool goal = searches[i].name == "rare word" || searches[i].name == "phrase";
    bench::print_ratio("search_query " + searches[i].name, *sides[i].first, *sides[i].second,
                       goal ? 2.0 : 0);
  }
  std::printf("x = through `quillmark --headless` / the raw FTS5 query with snippet()\n");
  std::printf("is_notebook_open p50 %s p95 %s\n", bench::format_micros(floor.p50()).c_str(),
              bench::format_micros(floor.p95()).c_str());
  if (options.searches_only) return program.finish() == 0 ? 0 : 1;
  bench_rebuild(program, *raw_db, fs::canonical(folder.path()));
  if (program.finish() != 0) return 1;
  time_phases(db_path);  // leaves the index empty
  bench_open_with_empty_index(data.path(), open_args);
  return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
  return qm::bench::run_main("search_query_bench",
                             [&] { return qm::run_bench(qm::read_options(argc, argv)); });
}
