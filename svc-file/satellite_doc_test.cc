// The document stores of sketch and rich-text canvases on real notebooks in
// temporary folders: the statements inside a caller's transaction (misses,
// double seeds, unknown canvases), the wrappers with their own transaction
// (insert-or-update of strokes, a rich-text save that never creates, the
// read-only refusal before any lock), the sketch canvas made with its
// document or not at all, and the reply form of a document.
#include "svc-file/satellite_doc.h"

#include <gtest/gtest.h>

#include <string>

#include "records/record.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/instances.h"
#include "svc-file/nodes.h"
#include "svc-file/rich_text_docs.h"
#include "svc-file/sketch_docs.h"
#include "testing/notebook/instances.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"

namespace qm {
namespace {

// The document a read found; a failed read fails the test.
std::optional<SatelliteDoc> found(const SvcResult<std::optional<SatelliteDoc>>& read) {
  // A fatal ASSERT needs a void function, so the failure is only recorded and the test goes on.
  // The empty result then looks the same as "no row"; the recorded failure is what tells them
  // apart.
  if (!read) {
    ADD_FAILURE() << read.error().display();
    return std::nullopt;
  }
  return *read;
}

// A notebook with one page, one blob and one canvas of each kind that has a
// document (a sketch, a rich-text canvas) and a picture, all without
// documents yet.
class DocStoreTest : public ::testing::Test, protected testing::NotebookFolder {
 protected:
  // The order follows the references: the blob and the page exist before the canvases that name
  // them. Each of the three canvases takes one reference on the blob, a count the last test relies
  // on.
  DocStoreTest() {
    create_bundle();
    bundle_.emplace(open_bundle());
    testing::exec_sql(conn(), testing::blob_row_sql(blob_));
    auto notebook = nodes::insert_node(conn(), NewNode{std::nullopt, NodeKind::notebook, "N", {}});
    auto page = nodes::insert_node(conn(), NewNode{notebook->id, NodeKind::page, "P", {}});
    page_ = page->id;
    sketch_ = place("sketch");
    rich_text_ = place("rich_text");
    picture_ = place("picture");
  }

  const NotebookBundle& notebook() const { return *bundle_; }
  const BundleConnection& conn() const { return *bundle_->connection(); }

  // The final 1 is the schema version that `create_canvas` hands on to the seed, so a sketch made
  // from this value gets a document row ending in "|1".
  instances::NewInstance canvas(const std::string& kind) const {
    return {page_, kind, blob_, 0, 0, 10, 10, 0, "{}", 1};
  }
  // Places the bare canvas only and writes no document row. It throws because the fixture's
  // constructor calls it, where a fatal gtest assertion cannot return a value.
  std::string place(const std::string& kind) const {
    auto row = instances::create_instance(conn(), canvas(kind));
    if (!row) throw std::runtime_error(row.error().display());
    return row->id;
  }

  // Runs `work(db)` under the connection mutex.
  template <class Work>
  auto locked(Work&& work) const {
    // The guard lives until `work` has returned, and the plain `auto` return type hands the result
    // out by value, so nothing in it should point into the connection.
    auto guard = testing::lock_for_test(conn());
    return work(guard.db());
  }

  std::string value(const std::string& sql) const { return testing::query_text(conn(), sql); }
  // Joins both columns into one text so that a single comparison checks them: a new sketch of
  // version 1 reads as its seed followed by "|1".
  std::string doc_row(std::string_view table, const std::string& id) const {
    return value("SELECT data || '|' || schema_version FROM " + std::string(table) +
                 " WHERE instance_id = '" + id + "'");
  }

  // Reopens the notebook read-only (its schema one version newer).
  void reopen_read_only() {
    // The old connection goes first, so that the version is changed in a file this fixture no
    // longer holds open and the next open reads the new value.
    bundle_.reset();
    testing::set_user_version(root() / "notebook.db", 19);
    bundle_.emplace(open_bundle());
    // A failed ASSERT leaves only this helper; the calling test would still run on.
    ASSERT_TRUE(bundle_->read_only());
  }

  // Optional so that one test can close the notebook and open it again. As a member it is
  // destroyed before the NotebookFolder base, so the connection closes before the folder object
  // goes.
  std::optional<NotebookBundle> bundle_;
  const std::string blob_ = testing::blob_hash('a');
  std::string page_, sketch_, rich_text_, picture_;
  // A well-formed id that no row has; it stands for an unknown canvas and, in the last test, for
  // an unknown page.
  const std::string nowhere_ = "01890000-0000-7000-8000-00000000dead";
};

// The document is carried as a string and never parsed, so its quotes come out escaped and text
// that is not JSON passes unchanged. The second case holds the largest 32-bit version, which must
// not turn negative.
TEST(SatelliteDocRecord, WritesTheDocumentAsAStringAndItsVersionAsANumber) {
  EXPECT_EQ(records::to_text(SatelliteDoc{R"({"v":1,"strokes":[]})", 1}),
            R"({"data":"{\"v\":1,\"strokes\":[]}","schema_version":1})");
  EXPECT_EQ(records::to_text(SatelliteDoc{"not json", 4294967295u}),
            R"({"data":"not json","schema_version":4294967295})");
}

// The -1 case tells a range check from a plain cast, which would give 4294967295. The other two
// sit on either side of the upper limit: 2^32 - 1 is kept, 2^32 becomes 0.
TEST(SatelliteDocRecord, AStoredVersionOutside32BitsReadsAsZero) {
  EXPECT_EQ(satellite_doc::narrow_schema_version(-1), 0u);
  EXPECT_EQ(satellite_doc::narrow_schema_version(4294967295), 4294967295u);
  EXPECT_EQ(satellite_doc::narrow_schema_version(4294967296), 0u);
}

// A length catches a lost or added byte but not an edit of equal length. The sketch and heading
// seeds are also compared in full, as stored, by the seed test below.
TEST(SatelliteDocSeeds, FixedBytes) {
  EXPECT_EQ(sketch_docs::kSeed.size(), 20u);
  EXPECT_EQ(rich_text_docs::kParagraphSeed.size(), 47u);
  EXPECT_EQ(rich_text_docs::kHeadingSeed.size(), 65u);
  EXPECT_EQ(sketch_docs::kBlankMarker.size(), 23u);
  EXPECT_EQ(rich_text_docs::kBlankMarker.size(), 26u);
}

TEST_F(DocStoreTest, GetAnswersNoneForAnyIdWithoutARow) {
  // A canvas without a document, a canvas of another kind, an unknown id and an empty id all give
  // the same answer: an empty optional, not an error.
  for (const std::string& id : {sketch_, picture_, nowhere_, std::string()}) {
    EXPECT_EQ(found(locked([&](sqlite::Database& db) { return sketch_docs::get(db, id); })),
              std::optional<SatelliteDoc>())
        << id;
    EXPECT_EQ(found(locked([&](sqlite::Database& db) { return rich_text_docs::get(db, id); })),
              std::optional<SatelliteDoc>())
        << id;
  }
}

TEST_F(DocStoreTest, SeedsStoreTheirDocumentsAndNameTheirFailures) {
  // No transaction is begun here and `seed` begins none, so SQLite commits each insert by itself
  // and the later calls find the rows stored.
  ASSERT_TRUE(locked([&](sqlite::Database& db) { return sketch_docs::seed(db, sketch_, 1); }));
  ASSERT_TRUE(
      locked([&](sqlite::Database& db) { return rich_text_docs::seed(db, rich_text_, 1, true); }));
  EXPECT_EQ(doc_row("sketch_instances", sketch_), R"({"v":1,"strokes":[]}|1)");
  EXPECT_EQ(doc_row("rich_text_instances", rich_text_),
            R"({"type":"doc","content":[{"type":"heading","attrs":{"level":1}}]}|1)");

  // The second insert hits the primary key. 1555 is SQLite's extended code for that: 19
  // (constraint) + 6 * 256.
  const auto again_sketch =
      locked([&](sqlite::Database& db) { return sketch_docs::seed(db, sketch_, 1); });
  ASSERT_FALSE(again_sketch);
  EXPECT_EQ(again_sketch.error().display(),
            "sqlite constraint violation (extended_code=1555): "
            "sketch satellite already seeded for this instance");
  // The rich-text seed passes SQLite's own message on for the same clash, where the sketch seed
  // words its own.
  const auto again_rich =
      locked([&](sqlite::Database& db) { return rich_text_docs::seed(db, rich_text_, 1, false); });
  ASSERT_FALSE(again_rich);
  EXPECT_EQ(again_rich.error().display(),
            "sqlite error: UNIQUE constraint failed: rich_text_instances.instance_id");

  // The sketch seed does not look the canvas up first; the foreign key refuses the row, and that
  // refusal is turned into InstanceNotFound.
  const auto no_canvas =
      locked([&](sqlite::Database& db) { return sketch_docs::seed(db, nowhere_, 1); });
  ASSERT_FALSE(no_canvas);
  EXPECT_EQ(no_canvas.error().display(), "canvas instance not found: " + nowhere_);
  const auto no_canvas_rich =
      locked([&](sqlite::Database& db) { return rich_text_docs::seed(db, nowhere_, 1, false); });
  ASSERT_FALSE(no_canvas_rich);
  EXPECT_EQ(no_canvas_rich.error().display(), "canvas instance not found: " + nowhere_);
}

TEST_F(DocStoreTest, UpdateOfAnInstanceWithoutARowWritesNothing) {
  // The picture is an existing canvas, so InstanceNotFound here means that it has no document row,
  // not that the canvas is missing.
  const auto sketch =
      locked([&](sqlite::Database& db) { return sketch_docs::update(db, picture_, "{}", 1); });
  ASSERT_FALSE(sketch);
  EXPECT_TRUE(sketch.error().is<svc_error::InstanceNotFound>());
  const auto rich =
      locked([&](sqlite::Database& db) { return rich_text_docs::update(db, rich_text_, "{}", 1); });
  ASSERT_FALSE(rich);
  EXPECT_EQ(rich.error().display(), "canvas instance not found: " + rich_text_);
  // Adding both counts lets one value prove that neither table gained a row.
  EXPECT_EQ(value("SELECT (SELECT count(*) FROM sketch_instances) + "
                  "(SELECT count(*) FROM rich_text_instances)"),
            "0");
}

TEST_F(DocStoreTest, SketchSaveCreatesAPicturesStrokesThenUpdatesThem) {
  // The first save finds no row, seeds one and replaces the seed in the same transaction, so only
  // "[1]" is ever seen.
  ASSERT_TRUE(sketch_docs::save(notebook(), picture_, "[1]", 1));
  EXPECT_EQ(found(sketch_docs::load(notebook(), picture_)), (SatelliteDoc{"[1]", 1}));
  // An empty document is a stored document and differs from having none. The version is replaced
  // along with the text, and the count below shows that the row was reused.
  ASSERT_TRUE(sketch_docs::save(notebook(), picture_, "", 2));
  EXPECT_EQ(found(sketch_docs::load(notebook(), picture_)), (SatelliteDoc{"", 2}));
  EXPECT_EQ(value("SELECT count(*) FROM sketch_instances"), "1");
}

TEST_F(DocStoreTest, RichTextSaveNeverCreatesARow) {
  const auto missing = rich_text_docs::save(notebook(), rich_text_, "{}", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "canvas instance not found: " + rich_text_);
  EXPECT_EQ(value("SELECT count(*) FROM rich_text_instances"), "0");

  // With `false` the paragraph seed is written; the heading seed goes with `true`.
  ASSERT_TRUE(rich_text_docs::initialize(notebook(), rich_text_, 1, false));
  EXPECT_EQ(found(rich_text_docs::load(notebook(), rich_text_)),
            (SatelliteDoc{std::string(rich_text_docs::kParagraphSeed), 1}));
  // The text goes in and out byte for byte: 0xFF can never occur in valid UTF-8, yet it comes back
  // as it was.
  ASSERT_TRUE(rich_text_docs::save(notebook(), rich_text_, "not json \xff", 1));
  EXPECT_EQ(found(rich_text_docs::load(notebook(), rich_text_)),
            (SatelliteDoc{"not json \xff", 1}));
}

TEST_F(DocStoreTest, AFailedWrapperLeavesNoTransactionOpen) {
  // Two different failures: a known canvas without a row, and an id that is no canvas.
  ASSERT_FALSE(rich_text_docs::save(notebook(), rich_text_, "{}", 1));
  ASSERT_FALSE(rich_text_docs::initialize(notebook(), nowhere_, 1, false));
  // `Transaction::begin` nests inside an open transaction instead of failing, so a later success
  // alone would not reveal one left open. The connection is therefore asked directly.
  EXPECT_FALSE(locked([](sqlite::Database& db) { return db.in_transaction(); }));
  // The connection is usable again at once.
  ASSERT_TRUE(rich_text_docs::initialize(notebook(), rich_text_, 1, true));
}

TEST_F(DocStoreTest, AReadOnlyNotebookIsRefusedBeforeTheLockAndStillRead) {
  // Written before the reopening, since a read-only notebook refuses `save`.
  ASSERT_TRUE(sketch_docs::save(notebook(), sketch_, "[7]", 1));
  reopen_read_only();
  // A poisoned mutex fails every lock: the refusal comes before one.
  {
    // The block ends the guard's life, so the mutex is poisoned but no longer held when the calls
    // below run.
    auto guard = testing::lock_for_test(conn());
    guard.poison();
  }
  // Had any of these calls locked first, its error would be the `Sqlite` one that `load` gives
  // below.
  for (const auto& result : {sketch_docs::save(notebook(), picture_, "[]", 1),
                             rich_text_docs::initialize(notebook(), rich_text_, 1, false),
                             rich_text_docs::save(notebook(), rich_text_, "{}", 1)}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<svc_error::ReadOnlyBundle>()) << result.error().debug();
  }
  // `load` has no read-only refusal and so reaches the lock. Its failure shows that the mutex is
  // really poisoned, which gives the three refusals above their meaning.
  const auto poisoned = sketch_docs::load(notebook(), sketch_);
  ASSERT_FALSE(poisoned);
  EXPECT_TRUE(poisoned.error().is<svc_error::Sqlite>());
}

TEST_F(DocStoreTest, LoadWorksOnANotebookOpenReadOnly) {
  ASSERT_TRUE(sketch_docs::save(notebook(), sketch_, "[7]", 1));
  reopen_read_only();
  // The row was saved while the notebook was writable. The rich-text canvas never got one, and
  // that still reads as none, not as an error.
  EXPECT_EQ(found(sketch_docs::load(notebook(), sketch_)), (SatelliteDoc{"[7]", 1}));
  EXPECT_EQ(found(rich_text_docs::load(notebook(), rich_text_)), std::optional<SatelliteDoc>());
}

TEST_F(DocStoreTest, AStoredVersionOutside32BitsIsServedAsZero) {
  ASSERT_TRUE(sketch_docs::save(notebook(), sketch_, "[]", 1));
  // Plain SQL is needed because `save` takes a 32-bit version and could not write 2^32. Only the
  // version then reads as 0; the text is untouched.
  testing::exec_sql(conn(), "UPDATE sketch_instances SET schema_version = 4294967296");
  EXPECT_EQ(found(sketch_docs::load(notebook(), sketch_)), (SatelliteDoc{"[]", 0}));
}

TEST_F(DocStoreTest, DeletingACanvasTakesItsDocumentsWithIt) {
  ASSERT_TRUE(sketch_docs::save(notebook(), sketch_, "[]", 1));
  ASSERT_TRUE(rich_text_docs::initialize(notebook(), rich_text_, 1, false));
  // Only the canvases are deleted here; the document rows in both tables have to follow through
  // the foreign key.
  ASSERT_TRUE(instances::delete_instance(conn(), sketch_));
  ASSERT_TRUE(instances::delete_instance(conn(), rich_text_));
  EXPECT_EQ(value("SELECT (SELECT count(*) FROM sketch_instances) + "
                  "(SELECT count(*) FROM rich_text_instances)"),
            "0");
}

TEST_F(DocStoreTest, ASketchCanvasComesWithItsDocumentOrNotAtAll) {
  auto created = sketch_docs::create_canvas(conn(), canvas("sketch"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->kind, "sketch");
  EXPECT_EQ(doc_row("sketch_instances", created->id), R"({"v":1,"strokes":[]}|1)");

  // Here the canvas insert itself fails, so no seed is attempted.
  instances::NewInstance lost = canvas("sketch");
  lost.page_id = nowhere_;
  const auto no_page = sketch_docs::create_canvas(conn(), lost);
  ASSERT_FALSE(no_page);
  EXPECT_EQ(no_page.error().display(), "node not found: " + nowhere_);

  // The trigger lets the canvas insert succeed and stops the seed after it. RAISE(ABORT) undoes
  // just the failing statement and leaves the transaction open, so removing the canvas is up to
  // the rollback in `create_canvas`.
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_seed BEFORE INSERT ON sketch_instances "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const auto refused = sketch_docs::create_canvas(conn(), canvas("sketch"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "sqlite error: refused");
  // Two sketches: the fixture's and the first one created here. The refused canvas left no row.
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances WHERE kind = 'sketch'"), "2");
  // Three fixture canvases and one created here make 4; a failed attempt that kept its reference
  // would make it 5 or more.
  EXPECT_EQ(value("SELECT refcount FROM blobs"), "4");
  EXPECT_FALSE(locked([](sqlite::Database& db) { return db.in_transaction(); }));
}

}  // namespace
}  // namespace qm
