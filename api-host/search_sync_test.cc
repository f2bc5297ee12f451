// The upkeep hooks called directly on a migrated notebook whose canvases,
// datasets and events are rows written with SQL: what each writes to the
// index (read back with the sqlite3 shell), the one audit event each tells,
// and a read-only connection on which every write past its resolution fails
// and changes nothing.
#include "api-host/search_sync.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "api-host/search_sync_data.h"
#include "platform/uuid.h"
#include "svc-search/extract.h"
#include "testing/notebook/nodes.h"

namespace qm::search_sync {
namespace {

using testing::exec_sql;

// "op fields" of every search audit event (both targets), in order.
std::vector<std::string> search_events(const testing::LogCapture& capture) {
  // Both audit targets are caught by one prefix: the text has no closing boundary, so the failure
  // target matches too as long as its name begins the same way. Without that, the events built by
  // failed() would never reach a comparison.
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    if (line.find(" quillmark.search_mutation") != std::string::npos) {
      out.push_back(testing::audit_event(line));
    }
  }
  return out;
}

// The expected text must match the hook's event field for field and in this order, since tests
// compare whole strings. `count` is the number the hook reports, which for a dataset is index
// rows, not dataset rows.
std::string indexed(std::string_view kind, std::string_view id, int count) {
  return "search_indexed source_kind=" + std::string(kind) + " source_id=" + std::string(id) +
         " count=" + std::to_string(count);
}
std::string removed(std::string_view kind, std::string_view id, int count) {
  return "search_removed source_kind=" + std::string(kind) + " source_id=" + std::string(id) +
         " count=" + std::to_string(count);
}
// The default reason is the one audit_write gives when a write step yields no count; another
// reason has to be passed in.
std::string failed(std::string_view kind, std::string_view id,
                   std::string_view reason = "index_write_failed") {
  return "search_index_failed source_kind=" + std::string(kind) + " source_id=" + std::string(id) +
         " reason=" + std::string(reason);
}

// Throws on a bad literal, so a typing mistake in a test ends that test with its text instead of
// dereferencing an empty result.
records::JsonNode json(std::string_view text) {
  auto node = extract::read_json(text);
  if (!node) throw std::runtime_error("not JSON: " + std::string(text));
  return std::move(*node);
}

// gtest builds a new fixture for each test, so index rows and log lines do not carry over. The
// builders below write source rows only: the index stays empty until a hook is called or a test
// inserts into search_index itself.
class SearchSyncTest : public ::testing::Test {
 protected:
  // The blob's hash is 64 times the letter a, the same text canvas() stores as `source_hash`, so
  // every canvas of a test shares this one blob. Change both together.
  SearchSyncTest() {
    notebook_id_ = db_.add(NodeKind::notebook, std::nullopt, "Travel").id;
    page_id_ = db_.add(NodeKind::page, notebook_id_, "Packing").id;
    exec_sql(db_.conn(),
             "INSERT INTO blobs (hash, size_bytes, refcount, created_at, updated_at) "
             "VALUES ('" +
                 std::string(64, 'a') + "', 1, 0, 1, 1)");
  }

  const BundleConnection& conn() const { return db_.conn(); }

  // What the sqlite3 shell prints for `sql` on the notebook file.
  std::string shell(std::string_view sql) const {
    // The shell opens the notebook file by itself, so it sees committed changes only. A check
    // placed inside a transaction still open on conn() would read the state before it.
    return testing::shell_query(db_.dir() / "notebook.db", sql);
  }
  // The rows the full-text index finds for `query`, as "kind|id|scope|field|text" lines.
  std::string found(std::string_view query) const {
    // The inner query yields FTS rowids, which equal search_index.id; the outer one reads the
    // stored rows. `query` is pasted in unescaped, so pass plain words. Matching ignores case:
    // "packing" finds "Packing list".
    return shell(
        "SELECT source_kind, source_id, scope, field, text FROM search_index WHERE id IN "
        "(SELECT rowid FROM search_index_fts WHERE search_index_fts MATCH '" +
        std::string(query) + "') ORDER BY source_kind, source_id, field");
  }
  // Sorting by field as well puts a calendar event's body row before its title row, whatever order
  // they were written in.
  std::string all_rows() const {
    return shell(
        "SELECT source_kind, source_id, scope, field, text FROM search_index "
        "ORDER BY source_kind, source_id, field");
  }

  // The canvas is put on page_id_; a test that needs another page updates the row afterwards.
  // `settings` goes between single quotes as it is, so it must hold none.
  std::string canvas(std::string_view kind, std::string_view settings = "{}") {
    const std::string id = new_uuid_v7();
    exec_sql(conn(),
             "INSERT INTO canvas_instances (id, page_id, kind, source_hash, x, y, width, "
             "height, settings, schema_version, created_at, updated_at) VALUES ('" +
                 id + "', '" + page_id_ + "', '" + std::string(kind) + "', '" +
                 std::string(64, 'a') + "', 0, 0, 10, 10, '" + std::string(settings) +
                 "', 1, 1, 1)");
    return id;
  }
  std::string dataset(const std::string& instance) {
    const std::string id = new_uuid_v7();
    exec_sql(conn(),
             "INSERT INTO datasets (id, instance_id, source_kind, schema_version, "
             "created_at, updated_at) VALUES ('" +
                 id + "', '" + instance + "', 'csv', 1, 1, 1)");
    return id;
  }
  // The two names play different parts: `key` ends the index row's source id, while `name` is the
  // text that can be found.
  void column(const std::string& dataset, std::string_view key, std::string_view name, int pos) {
    exec_sql(conn(),
             "INSERT INTO dataset_columns (id, dataset_id, col_key, name, position, "
             "created_at, updated_at) VALUES ('" +
                 new_uuid_v7() + "', '" + dataset + "', '" + std::string(key) + "', '" +
                 std::string(name) + "', " + std::to_string(pos) + ", 1, 1)");
  }
  std::string row(const std::string& dataset, std::string_view cells, int seq) {
    const std::string id = new_uuid_v7();
    // Lets a test store cells that are not a JSON object, such as an array or a bare string, which
    // the table's check would otherwise refuse. It is switched off again after the insert, so
    // later statements on this connection are checked as usual.
    exec_sql(conn(), "PRAGMA ignore_check_constraints = ON");
    exec_sql(conn(),
             "INSERT INTO dataset_rows (id, dataset_id, seq, cells, created_at, "
             "updated_at) VALUES ('" +
                 id + "', '" + dataset + "', " + std::to_string(seq) + ", '" + std::string(cells) +
                 "', 1, 1)");
    exec_sql(conn(), "PRAGMA ignore_check_constraints = OFF");
    return id;
  }
  std::string event(const std::string& instance, std::string_view summary,
                    std::string_view location, std::string_view description, int start) {
    // The end is 60 after `start`. Give events of one calendar different starts, because the order
    // in which they are collected is compared.
    const std::string id = new_uuid_v7();
    exec_sql(conn(),
             "INSERT INTO calendar_events (id, instance_id, summary, location, "
             "description, start_utc, end_utc, created_at, updated_at) VALUES ('" +
                 id + "', '" + instance + "', '" + std::string(summary) + "', '" +
                 std::string(location) + "', '" + std::string(description) + "', " +
                 std::to_string(start) + ", " + std::to_string(start + 60) + ", 1, 1)");
    return id;
  }

  // Members are built in this order and before the constructor's body runs, so the database is
  // ready for the inserts there and the log capture starts after it has been opened.
  testing::NotebookDb db_;
  std::string notebook_id_;
  std::string page_id_;
  testing::LogCapture log_;
};

TEST_F(SearchSyncTest, ANodeIsScopedToItsNotebookAndANotebookOrAnOrphanToItself) {
  // No node row is inserted for this id, so the notebook lookup finds none and the scope falls
  // back to the id itself.
  const std::string loose = "01890000-0000-7000-8000-000000000000";  // under no notebook
  // The guard is a temporary that lives to the end of the full expression: the hook runs under the
  // lock, and the next statement can take it again.
  index_node(testing::lock_for_test(conn()).db(), notebook_id_, "Travel");
  index_node(testing::lock_for_test(conn()).db(), page_id_, "Packing list");
  index_node(testing::lock_for_test(conn()).db(), loose, "Loose leaf");
  EXPECT_EQ(found("packing"), "node|" + page_id_ + "|" + notebook_id_ + "|name|Packing list\n");
  EXPECT_EQ(found("travel"), "node|" + notebook_id_ + "|" + notebook_id_ + "|name|Travel\n");
  EXPECT_EQ(found("loose"), "node|" + loose + "|" + loose + "|name|Loose leaf\n");

  // Indexing the same node again replaces its row: the old name is no longer found, and the event
  // still counts 1, the row written, without the one replaced.
  index_node(testing::lock_for_test(conn()).db(), page_id_, "Tickets");
  EXPECT_EQ(found("packing"), "");
  EXPECT_EQ(search_events(log_),
            (std::vector{indexed("node", notebook_id_, 1), indexed("node", page_id_, 1),
                         indexed("node", loose, 1), indexed("node", page_id_, 1)}));
}

TEST_F(SearchSyncTest, AnEmptyCaptureRemovesNothingAndTellsNothing) {
  index_node(testing::lock_for_test(conn()).db(), page_id_, "Packing");
  // Drops the event of the indexing above, so that the empty list checked below speaks for
  // remove_subtree alone.
  log_.clear();
  remove_subtree(testing::lock_for_test(conn()).db(), {});
  EXPECT_EQ(found("packing"), "node|" + page_id_ + "|" + notebook_id_ + "|name|Packing\n");
  EXPECT_TRUE(search_events(log_).empty());
}

TEST_F(SearchSyncTest, ASubtreeMovedIntoAnotherNotebookTakesItsNodeTagAndMetaRowsAlong) {
  const std::string group = db_.add(NodeKind::group, notebook_id_, "Trips").id;
  const std::string page = db_.add(NodeKind::page, group, "Rome").id;
  const std::string other = db_.add(NodeKind::notebook, std::nullopt, "Archive").id;
  index_node(testing::lock_for_test(conn()).db(), group, "Trips");
  index_node(testing::lock_for_test(conn()).db(), page, "Rome");
  const std::string caption = canvas("picture", R"({"caption":"Colosseum"})");
  // canvas() put the picture on the fixture's page; it belongs on the page inside the group, so
  // that it lies in the subtree that moves.
  exec_sql(conn(),
           "UPDATE canvas_instances SET page_id = '" + page + "' WHERE id = '" + caption + "'");
  // A caption row is scoped to its page, not to the notebook. The move leaves the page id as it
  // was, so this row must come out unchanged.
  index_picture_caption(testing::lock_for_test(conn()).db(), page, caption,
                        R"({"caption":"Colosseum"})");
  // Tag and meta rows are written by hand with source ids of the form "node:<id>" and
  // "node:<id>#<key>". The third belongs to the old notebook itself, outside the moved group, and
  // shows that the rescoping does not take every row of the old scope.
  exec_sql(conn(),
           "INSERT INTO search_index (source_kind, source_id, scope, field, text) VALUES "
           "('tag', 'node:" +
               page + "', '" + notebook_id_ +
               "', 'tag', 'italy'), "
               "('meta', 'node:" +
               group + "#season', '" + notebook_id_ +
               "', 'meta', 'spring'), "
               "('tag', 'node:" +
               notebook_id_ + "', '" + notebook_id_ + "', 'tag', 'stay')");
  log_.clear();

  // The parent has not changed yet, so the scope stays the same, but the call still tells its
  // event with a count of 2.
  rescope_moved_subtree(testing::lock_for_test(conn()).db(),
                        group);  // moved within its notebook: same scope
  // The hook reads the new notebook from the tree, so the parent must be changed before it runs.
  exec_sql(conn(), "UPDATE nodes SET parent_id = '" + other + "' WHERE id = '" + group + "'");
  rescope_moved_subtree(testing::lock_for_test(conn()).db(), group);

  // The 2 stands for the node rows of the group and the page. The tag and meta rows that move
  // along are not in the count.
  EXPECT_EQ(search_events(log_),
            (std::vector{indexed("node", group, 2), indexed("node", group, 2)}));
  // The expected lines put the group before the page and the notebook's tag before the page's tag,
  // so node ids have to sort in the order they were created.
  EXPECT_EQ(shell("SELECT source_kind, source_id, scope FROM search_index ORDER BY source_kind, "
                  "source_id"),
            "meta|node:" + group + "#season|" + other + "\n" + "node|" + group + "|" + other +
                "\n" + "node|" + page + "|" + other + "\n" + "picture_caption|" + caption + "|" +
                page + "\n" + "tag|node:" + notebook_id_ + "|" + notebook_id_ + "\n" +
                "tag|node:" + page + "|" + other + "\n");
}

TEST_F(SearchSyncTest, ACellWithoutTextLosesItsRowAndANumberOrBooleanIsIndexed) {
  const std::string table = canvas("spreadsheet");
  const std::string data = dataset(table);
  // The stored cells stay "{}" throughout: the hook indexes the value it is handed, not what the
  // row holds.
  const std::string r = row(data, "{}", 0);
  // A cell's source id joins dataset, row and column key with "#".
  const std::string source = data + "#" + r + "#c";
  // The cases run in order on one cell, and each starts from what the one before left. Null after
  // "again" removes 1 row, a second null removes 0 and is still told, and the object removes the
  // row that 12.5 wrote. Reordering them changes the expected counts.
  const struct {
    std::string value;
    std::string event;
    std::string rows;
  } cases[] = {
      {R"("Lisbon")", indexed("dataset_cell", source, 1), "Lisbon"},
      {R"("")", removed("dataset_cell", source, 1), ""},
      {R"("again")", indexed("dataset_cell", source, 1), "again"},
      {"null", removed("dataset_cell", source, 1), ""},
      {"null", removed("dataset_cell", source, 0), ""},
      {"[1]", removed("dataset_cell", source, 0), ""},
      {"12.5", indexed("dataset_cell", source, 1), "12.5"},
      {R"({"a":1})", removed("dataset_cell", source, 1), ""},
      {"true", indexed("dataset_cell", source, 1), "true"},
  };
  for (const auto& c : cases) {
    log_.clear();
    index_dataset_row(testing::lock_for_test(conn()).db(), table, r, "c", json(c.value));
    EXPECT_EQ(search_events(log_), std::vector{c.event}) << c.value;
    // The shell ends a line with a newline and prints nothing at all when no row matches, hence
    // the two forms.
    EXPECT_EQ(shell("SELECT text FROM search_index WHERE source_id = '" + source + "'"),
              c.rows.empty() ? "" : c.rows + "\n")
        << c.value;
  }
}

TEST_F(SearchSyncTest, DatasetHooksOnACanvasWithoutDatasetDoNothing) {
  // This canvas exists but has no dataset row, so there is nothing to build a source id from.
  // Unlike a removal that finds 0 rows, these calls tell no event.
  const std::string picture = canvas("picture");
  index_dataset(testing::lock_for_test(conn()).db(), picture);
  index_dataset_columns(testing::lock_for_test(conn()).db(), picture, "c", "Name");
  index_dataset_row(testing::lock_for_test(conn()).db(), picture, "r", "c", json(R"("x")"));
  remove_dataset_row(testing::lock_for_test(conn()).db(), picture, "r");
  remove_dataset_column(testing::lock_for_test(conn()).db(), picture, "c");
  // The last two calls name an instance that does not exist at all, which is the same quiet case.
  index_dataset(testing::lock_for_test(conn()).db(), "01890000-0000-7000-8000-000000000000");
  index_calendar_events(testing::lock_for_test(conn()).db(),
                        "01890000-0000-7000-8000-000000000000");
  EXPECT_TRUE(search_events(log_).empty());
  EXPECT_EQ(all_rows(), "");
}

TEST_F(SearchSyncTest, IndexDatasetWritesColumnsAndObjectCellsAndDropsWhatIsGone) {
  const std::string table = canvas("database");
  const std::string data = dataset(table);
  column(data, "city", "City", 0);
  column(data, "note", "Remarks", 1);
  // The key "old" has no column, yet its cell is indexed: cells are taken from the object's keys,
  // not from the column list.
  const std::string r1 = row(data, R"({"city":"Porto","note":"harbour","old":"kept cell"})", 0);
  // This row and the next are valid JSON but not objects, so they add no cells and do not stop the
  // rest of the dataset from being indexed.
  row(data, R"(["not","an","object"])", 1);
  row(data, R"("text")", 2);
  index_dataset(testing::lock_for_test(conn()).db(), table);
  // 5 is the columns City and Remarks plus the cells Porto, harbour and kept cell. One event
  // covers both kinds, under "dataset_cell" and the dataset's id.
  EXPECT_EQ(search_events(log_), std::vector{indexed("dataset_cell", data, 5)});
  EXPECT_EQ(found("porto"),
            "dataset_cell|" + data + "#" + r1 + "#city|" + page_id_ + "|cell|Porto\n");
  EXPECT_EQ(found("remarks"), "dataset_column|" + data + "#note|" + page_id_ + "|name|Remarks\n");
  EXPECT_EQ(found("object"), "");

  // Column and cells are changed behind the index, so it is out of date until index_dataset runs
  // again and rebuilds the dataset's rows.
  exec_sql(conn(), "DELETE FROM dataset_columns WHERE col_key = 'note'");
  exec_sql(conn(), R"(UPDATE dataset_rows SET cells = '{"city":"Porto"}' WHERE id = ')" + r1 + "'");
  log_.clear();
  index_dataset(testing::lock_for_test(conn()).db(), table);
  // What is left is the column City and the cell Porto, so the count is 2; the three rows dropped
  // are not reported.
  EXPECT_EQ(search_events(log_), std::vector{indexed("dataset_cell", data, 2)});
  EXPECT_EQ(found("remarks"), "");
  EXPECT_EQ(found("harbour"), "");
  EXPECT_EQ(found("kept"), "");
  // Only the column's name matches. The Porto cell has "city" in its source id, but that is not
  // searched text.
  EXPECT_EQ(found("city"), "dataset_column|" + data + "#city|" + page_id_ + "|name|City\n");
}

TEST_F(SearchSyncTest, ColumnAndRowHooksWriteAndRemoveTheirOwnRows) {
  const std::string table = canvas("spreadsheet");
  const std::string data = dataset(table);
  column(data, "a", "Alpha", 0);
  const std::string r1 = row(data, R"({"a":"one","b":"two"})", 0);
  const std::string r2 = row(data, R"({"a":"three"})", 1);
  // Starts the index with four rows: the column a, two cells of r1 and one of r2.
  index_dataset(testing::lock_for_test(conn()).db(), table);
  log_.clear();

  // The three calls depend on their order. Renaming rewrites 1 row, removing r1 takes its cells a
  // and b, and removing column a then takes the column's row and r2's cell, 2 in all. With the
  // column removed first, the counts would be 3 for it and 1 for the row.
  index_dataset_columns(testing::lock_for_test(conn()).db(), table, "a", "Renamed");
  remove_dataset_row(testing::lock_for_test(conn()).db(), table, r1);
  remove_dataset_column(testing::lock_for_test(conn()).db(), table, "a");
  // The ids differ in form: indexing a column names it "<dataset>#a", while the removals give the
  // bare row id and the bare column key.
  EXPECT_EQ(search_events(log_),
            (std::vector{indexed("dataset_column", data + "#a", 1), removed("dataset_cell", r1, 2),
                         removed("dataset_column", "a", 2)}));
  EXPECT_EQ(all_rows(), "");
  (void)r2;
}

TEST_F(SearchSyncTest, CalendarEventsAreIndexedWithTitleAndBody) {
  const std::string calendar = canvas("calendar");
  const std::string e1 = event(calendar, "Ferry to Naxos", "Piraeus", "Gate E7", 200);
  // An event with no text at all gets no index row, but it is still collected below.
  const std::string e2 = event(calendar, "", "", "", 100);
  index_calendar_events(testing::lock_for_test(conn()).db(), calendar);
  EXPECT_EQ(search_events(log_), std::vector{indexed("calendar_event", calendar, 2)});
  // Location and description share one body row, joined by a newline, which is why that row spans
  // two printed lines.
  EXPECT_EQ(all_rows(), "calendar_event|" + e1 + "|" + page_id_ + "|body|Piraeus\nGate E7\n" +
                            "calendar_event|" + e1 + "|" + page_id_ + "|title|Ferry to Naxos\n");
  (void)e2;

  log_.clear();
  // The ids are gathered before the removal and handed to it, so that remove_instance knows which
  // index rows belong to the canvas.
  const InstanceSources sources =
      collect_instance_sources(testing::lock_for_test(conn()).db(), calendar);
  // e2 comes first because it starts at 100 and e1 at 200, although e1 was inserted earlier.
  EXPECT_EQ(sources.event_ids, (std::vector{e2, e1}));
  remove_instance(testing::lock_for_test(conn()).db(), calendar, sources);
  EXPECT_EQ(search_events(log_), std::vector{removed("calendar_event", calendar, 2)});
  EXPECT_EQ(all_rows(), "");
}

// The hooks run inside the change's own transaction: an index write that
// fails undoes only its own savepoint, is audited, and leaves the change to
// commit; a change rolled back takes the index rows written in it along.
TEST_F(SearchSyncTest, AnIndexFailureUndoesOnlyItselfAndTheChangeStillCommits) {
  // A TEMP trigger belongs to this connection and leaves the notebook file's schema alone.
  // RAISE(ABORT) fails the one insert but keeps the surrounding transaction open, which lets the
  // change go on.
  exec_sql(conn(),
           "CREATE TEMP TRIGGER refuse_index BEFORE INSERT ON search_index "
           "WHEN NEW.text = 'Refused' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  {
    // The guard is held for the whole transaction, and the hooks get the same `db`, so their
    // savepoints nest inside `change`.
    auto guard = testing::lock_for_test(conn());
    sqlite::Database& db = guard.db();
    auto change = sqlite::Transaction::begin_immediate(db);
    ASSERT_TRUE(change);
    exec_sql(db, "UPDATE nodes SET name = 'Refused' WHERE id = '" + page_id_ + "'");
    index_node(db, page_id_, "Kept");     // written in the change
    index_node(db, page_id_, "Refused");  // fails: its savepoint alone is undone
    ASSERT_TRUE(change->commit());
  }
  // The failure reaches the caller through the audit event alone: index_node gives the test
  // nothing to check, and the commit follows as usual.
  EXPECT_EQ(search_events(log_),
            (std::vector{indexed("node", page_id_, 1), failed("node", page_id_)}));
  // This name comes from the UPDATE, which the trigger does not watch, so the change itself went
  // through.
  EXPECT_EQ(shell("SELECT name FROM nodes WHERE id = '" + page_id_ + "'"), "Refused\n");
  // The row written just before in the same transaction is still there, so the undo went no
  // further than the second call's own savepoint.
  EXPECT_EQ(found("kept"), "node|" + page_id_ + "|" + notebook_id_ + "|name|Kept\n");

  {
    auto guard = testing::lock_for_test(conn());
    sqlite::Database& db = guard.db();
    auto change = sqlite::Transaction::begin_immediate(db);
    ASSERT_TRUE(change);
    index_node(db, page_id_, "Dropped");
    change->rollback();
  }
  // The hook had succeeded here, so the rollback of the outer transaction is what takes its row
  // away and brings back the one committed earlier.
  EXPECT_EQ(found("dropped"), "");
  EXPECT_EQ(found("kept"), "node|" + page_id_ + "|" + notebook_id_ + "|name|Kept\n");
}

}  // namespace
}  // namespace qm::search_sync
