// The canvas store on a real migrated notebook database: placing on top of a
// layer, re-layering, the references it checks, the blob counts its triggers
// keep, the cascade of a delete, the read-only refusals, and rows whose
// stored values it must read (or refuse to read) as they are.
#include "svc-file/instances.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/instances.h"

namespace qm::instances_test {
namespace {

using testing::exec_sql;
using testing::query_text;

// Calls the canvas store's insert, read, list, update and delete functions and compares what they
// answer with what a later read or plain SQL finds. Canvases are usually placed through the
// fixture's database helper, which starts them in layer 0 unless a layer is given. Plain SQL
// brings rows into states a test needs directly, such as a gap in a layer or lifecycle columns
// that break the archive rules. A CanvasInstance held by a test is a copy and does not follow
// later changes, so tests read the row again where the current values matter.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

class InstancesTest : public ::testing::Test {
 protected:
  // The ids of the page's canvases in layer order.
  std::vector<std::string> listed(const std::string& page_id) {
    std::vector<std::string> ids;
    // A failed listing is recorded as a test failure and answered as an empty list, so the
    // caller's comparison still runs without touching a missing value.
    auto rows = instances::list_by_page(db_.conn(), page_id);
    EXPECT_TRUE(rows.has_value()) << rows.error().display();
    if (rows) {
      for (const CanvasInstance& row : *rows) ids.push_back(row.id);
    }
    return ids;
  }

  CanvasInstance get(const std::string& id) {
    auto row = instances::get_instance(db_.conn(), id);
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value. The exception
    // ends the test as failed instead of letting it go on with an empty row.
    if (!row || !*row) throw std::runtime_error("no canvas " + id);
    return **row;
  }

  // An update that only moves the canvas to `z_index` (and `z_minor`).
  SvcResult<CanvasInstance> relayer(const CanvasInstance& row, std::int64_t z_index,
                                    std::optional<std::int64_t> z_minor = std::nullopt) {
    // Position, size and settings come from the row passed in, not from the database. Passing an
    // old copy therefore writes its old values back, which is why later calls hand in a fresh
    // `get`.
    return instances::update_instance(
        db_.conn(), row.id, {row.x, row.y, row.width, row.height, z_index, z_minor, row.settings});
  }

  void set_z_minor(const CanvasInstance& row, int z_minor) {
    // Writes the column directly, so nothing but `z_minor` changes, `updated_at` included.
    exec_sql(db_.conn(), "UPDATE canvas_instances SET z_minor = " + std::to_string(z_minor) +
                             " WHERE id = '" + row.id + "'");
  }

  // A new one for each test, as GoogleTest builds the fixture anew; this is why counts over the
  // whole table can be compared with fixed numbers.
  testing::CanvasDb db_;
};

TEST_F(InstancesTest, ACreatedCanvasIsReadBackWithEveryValueItWasGiven) {
  // The numbers all differ, so two swapped columns would be noticed, and the negative x shows that
  // a canvas may start left of the origin.
  const instances::NewInstance wanted{db_.page.id, "rich_text", db_.blob_b,           -5, 7, 300,
                                      200,         3,           R"({"caption":"x"})", 4};
  const CanvasInstance row = db_.place(wanted);

  // 32 hexadecimal digits and 4 hyphens make 36 characters.
  EXPECT_EQ(row.id.size(), 36u);
  // Eight digits, a hyphen, four digits and a hyphen come first, so index 14 is the start of the
  // third group, where a UUID keeps its version.
  EXPECT_EQ(row.id[14], '7') << "a version-7 id: " << row.id;
  EXPECT_EQ(row.id, ascii_lower(row.id));
  EXPECT_EQ((std::vector<std::string>{row.page_id, row.kind, row.source_hash, row.settings}),
            (std::vector<std::string>{db_.page.id, "rich_text", db_.blob_b, R"({"caption":"x"})"}));
  EXPECT_EQ(
      (std::vector<std::int64_t>{row.x, row.y, row.width, row.height, row.z_index, row.z_minor}),
      (std::vector<std::int64_t>{-5, 7, 300, 200, 3, 0}));
  EXPECT_EQ(row.schema_version, 4u);
  EXPECT_GT(row.created_at, 0);
  EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_EQ(row.group_id, std::nullopt);
  EXPECT_EQ(row.lifecycle, Lifecycle());
  EXPECT_EQ(row.lifecycle_at, std::nullopt);
  // The row answered by the insert equals one read separately, in every field the comparison
  // covers.
  EXPECT_EQ(get(row.id), row);
}

TEST_F(InstancesTest, EachCanvasGoesOnTopOfItsLayerOnItsPage) {
  const CanvasInstance first = db_.place(db_.picture(db_.page.id));
  const CanvasInstance second = db_.place(db_.picture(db_.page.id));
  // Other pages and other layers do not count.
  EXPECT_EQ(db_.place(db_.picture(db_.other.id)).z_minor, 0);
  EXPECT_EQ(db_.place(db_.picture(db_.page.id, 1)).z_minor, 0);
  const CanvasInstance third = db_.place(db_.picture(db_.page.id));
  // The third canvas gets 2 although two others were placed in between, since those lie on another
  // page and in another layer.
  EXPECT_EQ((std::vector<std::int64_t>{first.z_minor, second.z_minor, third.z_minor}),
            (std::vector<std::int64_t>{0, 1, 2}));

  // An archived canvas keeps its place in the layer.
  exec_sql(db_.conn(), testing::lifecycle_sql(third.id, "archived", "wrong", std::nullopt));
  // The archived canvas holds the largest place, 2, so the next gets 3; skipping it would give 2 a
  // second time.
  EXPECT_EQ(db_.place(db_.picture(db_.page.id)).z_minor, 3);
}

TEST_F(InstancesTest, AGapInTheLayerIsNotFilled) {
  db_.place(db_.picture(db_.page.id));
  db_.place(db_.picture(db_.page.id));
  // The places were 0, 1 and 2; lifting the last to 5 leaves 2 to 4 free. The next canvas gets 5 +
  // 1 = 6, as the largest value counts and not the number of rows.
  set_z_minor(db_.place(db_.picture(db_.page.id)), 5);
  EXPECT_EQ(db_.place(db_.picture(db_.page.id)).z_minor, 6);
}

TEST_F(InstancesTest, AnUpdateKeepsRetopsOrStoresTheOrderInsideTheLayer) {
  // Starting places: a is 0 and b is 1 in layer 0, c is 0 and d is 1 in layer 2. The steps below
  // build on each other in this order.
  const CanvasInstance a = db_.place(db_.picture(db_.page.id));
  const CanvasInstance b = db_.place(db_.picture(db_.page.id));
  const CanvasInstance c = db_.place(db_.picture(db_.page.id, 2));
  const CanvasInstance d = db_.place(db_.picture(db_.page.id, 2));

  // Same layer, no z_minor: b keeps 1, and gets its new place and settings.
  auto moved = instances::update_instance(db_.conn(), b.id, {40, 50, 60, 70, 0, {}, "{\"k\":1}"});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ((std::vector<std::int64_t>{moved->x, moved->y, moved->width, moved->height,
                                       moved->z_index, moved->z_minor}),
            (std::vector<std::int64_t>{40, 50, 60, 70, 0, 1}));
  EXPECT_EQ(moved->settings, "{\"k\":1}");
  EXPECT_EQ((std::vector<std::string>{moved->kind, moved->source_hash}),
            (std::vector<std::string>{"picture", db_.blob_a}));

  // Into layer 2: on top of c (0) and d (1), itself not counted.
  EXPECT_EQ(relayer(a, 2).value().z_minor, 2);
  // Into an empty layer: 0.
  EXPECT_EQ(relayer(c, 9).value().z_minor, 0);
  // Back into layer 2 with its own z_minor counted out: on top of d (1) and a (2).
  EXPECT_EQ(relayer(get(c.id), 2).value().z_minor, 3);
  // An explicit z_minor is stored, even one another canvas of the layer has;
  // creation order then decides.
  EXPECT_EQ(relayer(get(c.id), 2, 1).value().z_minor, 1);
  // Layer 0 holds only b. In layer 2, c and d share place 1 and c was created first, and a follows
  // with 2.
  EXPECT_EQ(listed(db_.page.id), (std::vector<std::string>{b.id, c.id, d.id, a.id}));
}

TEST_F(InstancesTest, ANegativeZMinorIsRefusedAndTheRowStaysAsItWas) {
  const CanvasInstance row = db_.place(db_.picture(db_.page.id));
  // The new layer is valid and only the place is not. The comparison at the end thus also shows
  // that layer 4 was not stored on its own.
  auto refused = relayer(row, 4, -1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<svc_error::Sqlite>()) << refused.error().debug();
  // This is SQLite's own wording, so the refusal comes from a constraint of the schema and its
  // text reaches the caller.
  EXPECT_NE(refused.error().display().find("CHECK constraint failed"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(get(row.id), row);
}

TEST_F(InstancesTest, TheListingIsInLayerOrderWithArchivedCanvasesAndNothingElse) {
  // The canvases are created in an order unlike the expected one, so a listing by creation time
  // would fail.
  const CanvasInstance top = db_.place(db_.picture(db_.page.id, 5));
  const CanvasInstance low = db_.place(db_.picture(db_.page.id, -1));
  const CanvasInstance mid1 = db_.place(db_.picture(db_.page.id));
  const CanvasInstance mid0 = db_.place(db_.picture(db_.page.id));
  // mid1 was placed first and held 0, mid0 holds 1. Lifting mid1 to 7 turns the two round, so the
  // place must win over the creation order.
  set_z_minor(mid1, 7);
  db_.place(db_.picture(db_.other.id));
  exec_sql(db_.conn(), testing::lifecycle_sql(mid0.id, "archived", "other", "kept for now"));

  EXPECT_EQ(listed(db_.page.id), (std::vector<std::string>{low.id, mid0.id, mid1.id, top.id}));
  // An unknown page is answered with an empty list, not with NodeNotFound.
  EXPECT_EQ(listed(kUnknownId), std::vector<std::string>{});
  auto rows = instances::list_by_page(db_.conn(), db_.page.id);
  ASSERT_TRUE(rows);
  // Index 1 is mid0, the archived canvas, after the one in layer -1.
  EXPECT_EQ((*rows)[1].lifecycle.reason(), ArchiveReason::other);
  EXPECT_EQ((*rows)[1].lifecycle.note(), "kept for now");
}

TEST_F(InstancesTest, AnInsertChecksKindThenPageThenBlob) {
  // The early cases are wrong in more than one way, and the error shows which check came first.
  // The first two have a bad kind, an unknown page and an unknown blob; the third has a good kind
  // only; the fourth lacks just the blob. "Picture" also shows that the kind is compared with its
  // case.
  struct Case {
    std::string kind, page, hash;
    std::string error;
  } cases[] = {
      {"Picture", kUnknownId, "f", "unknown instance kind: Picture"},
      {"note", kUnknownId, "f", "unknown instance kind: note"},
      {"picture", kUnknownId, "f", std::string("node not found: ") + kUnknownId},
      {"picture", db_.page.id, testing::blob_hash('c'),
       "instance source blob not found: " + testing::blob_hash('c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    instances::NewInstance wanted = db_.picture(c.page);
    wanted.kind = c.kind;
    wanted.source_hash = c.hash;
    auto refused = instances::create_instance(db_.conn(), wanted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // Counts the whole table after all four cases, so a row left by any of them would show.
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM canvas_instances"), "0");
}

TEST_F(InstancesTest, AnUnknownKindIsRefusedBeforeAnySql) {
  // A database without tables: any statement would fail.
  auto empty = sqlite::Database::open(":memory:", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(empty);
  instances::NewInstance wanted = db_.picture(db_.page.id);
  wanted.kind = "note";
  // `insert_instance` takes the database directly, so it can be pointed at the empty one. Had a
  // statement run before the kind was checked, the error would be `Sqlite` for a missing table.
  auto refused = instances::insert_instance(*empty, wanted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<svc_error::UnknownInstanceKind>()) << refused.error().debug();
}

TEST_F(InstancesTest, AnyNodeMayHoldACanvas) {
  // One node of each sort in the fixture: the notebook, a group and a page.
  for (const NodeRow* node : {&db_.notebook, &db_.group, &db_.page}) {
    EXPECT_EQ(db_.place(db_.picture(node->id)).page_id, node->id);
  }
}

TEST_F(InstancesTest, TheBlobCountsFollowItsCanvases) {
  // Stamps each blob as deleted first, so the insert has to clear the stamp as well as raise the
  // count. It is also why the unused blob reads "0 stamped" further down.
  exec_sql(db_.conn(), "UPDATE blobs SET deleted_at = 5");
  const CanvasInstance one = db_.place(db_.picture(db_.page.id));
  EXPECT_EQ(db_.blob_state(db_.blob_a), "1 NULL");
  // The second canvas lies on another page but uses the same blob, so the count goes to 2.
  const CanvasInstance two = db_.place(db_.picture(db_.other.id));
  EXPECT_EQ(db_.blob_state(db_.blob_a), "2 NULL");
  EXPECT_EQ(db_.blob_state(db_.blob_b), "0 stamped") << "an unused blob is left alone";

  // One canvas still uses the blob, so it must not be stamped yet; only the second delete brings
  // the count to 0.
  ASSERT_TRUE(instances::delete_instance(db_.conn(), one.id));
  EXPECT_EQ(db_.blob_state(db_.blob_a), "1 NULL");
  ASSERT_TRUE(instances::delete_instance(db_.conn(), two.id));
  EXPECT_EQ(db_.blob_state(db_.blob_a), "0 stamped");
}

TEST_F(InstancesTest, ARefusedInsertLeavesNoRowAndNoCount) {
  instances::NewInstance wanted = db_.picture(db_.page.id);
  // Kind, page and blob are all valid here, so the call passes its own checks and fails at the
  // insert itself.
  wanted.width = 0;  // the schema's check refuses it
  auto refused = instances::create_instance(db_.conn(), wanted);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<svc_error::Sqlite>()) << refused.error().debug();
  EXPECT_EQ(query_text(db_.conn(), "SELECT count(*) FROM canvas_instances"), "0");
  // A blob that was never used has count 0 without a stamp. A stamp here would mean that something
  // had been counted up and down again.
  EXPECT_EQ(db_.blob_state(db_.blob_a), "0 NULL");
}

TEST_F(InstancesTest, ADeleteTakesWhatHangsOffTheCanvasAndNothingOfAnother) {
  const CanvasInstance gone = db_.place(db_.picture(db_.page.id));
  const CanvasInstance kept = db_.place(db_.picture(db_.page.id));
  // Both canvases get the same set of dependent rows, so a delete reaching too far would show in
  // the counts of the kept one.
  exec_sql(db_.conn(), testing::satellite_rows_sql(gone.id) + testing::satellite_rows_sql(kept.id));
  EXPECT_EQ(query_text(db_.conn(), testing::satellite_count_sql(gone.id)), "1 1 1 1 1 1");

  ASSERT_TRUE(instances::delete_instance(db_.conn(), gone.id));
  EXPECT_EQ(query_text(db_.conn(), testing::satellite_count_sql(gone.id)), "0 0 0 0 0 0");
  EXPECT_EQ(query_text(db_.conn(), testing::satellite_count_sql(kept.id)), "1 1 1 1 1 1");
  EXPECT_EQ(listed(db_.page.id), std::vector<std::string>{kept.id});
}

TEST_F(InstancesTest, UnknownIdsAreNamedOrAnsweredWithNothing) {
  // A size of 1 by 1 is the smallest the schema takes, so the unknown id is the only thing wrong
  // with this update.
  auto updated = instances::update_instance(db_.conn(), kUnknownId, {0, 0, 1, 1, 0, {}, "{}"});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().display(), std::string("canvas instance not found: ") + kUnknownId);
  auto deleted = instances::delete_instance(db_.conn(), kUnknownId);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().display(), std::string("canvas instance not found: ") + kUnknownId);
  // Reading differs from writing here: a missing canvas is a successful answer with nothing in it.
  EXPECT_EQ(instances::get_instance(db_.conn(), kUnknownId).value(), std::nullopt);
}

TEST_F(InstancesTest, AReadOnlyNotebookRefusesWritesAndServesReads) {
  const CanvasInstance row = db_.place(db_.picture(db_.page.id));
  const BundleConnection read_only = db_.read_only();
  auto created = instances::create_instance(read_only, db_.picture(db_.page.id));
  // The values and the id would be accepted on a writable notebook, so only the read-only state
  // can refuse them.
  auto updated = instances::update_instance(read_only, row.id, {0, 0, 1, 1, 0, {}, "{}"});
  auto deleted = instances::delete_instance(read_only, row.id);
  // Stops unless all three failed, because the loop below reads the error of each, and an expected
  // that holds a value has none to read.
  ASSERT_FALSE(created || updated || deleted);
  for (const SvcFileError* e : {&created.error(), &updated.error(), &deleted.error()}) {
    EXPECT_TRUE(e->is<svc_error::ReadOnlyBundle>()) << e->debug();
  }
  EXPECT_EQ(instances::get_instance(read_only, row.id).value(), row);
  EXPECT_EQ(instances::list_by_page(read_only, db_.page.id).value(),
            std::vector<CanvasInstance>{row});
}

TEST_F(InstancesTest, TheSourceOfACanvasCannotChange) {
  const CanvasInstance row = db_.place(db_.picture(db_.page.id));
  // InstanceChange has no field for the source, so the store offers no way to try this. The
  // statement is run directly on the locked connection to reach the trigger.
  auto guard = testing::lock_for_test(db_.conn());
  auto changed = guard.db().exec("UPDATE canvas_instances SET source_hash = '" + db_.blob_b +
                                 "' WHERE id = '" + row.id + "'");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "canvas_instances.source_hash is immutable");
}

TEST_F(InstancesTest, AStoredSchemaVersionOutsideItsRangeReadsAsZero) {
  const CanvasInstance row = db_.place(db_.picture(db_.page.id));
  // 4294967295 is the largest value of 32 unsigned bits and is kept; one more reads as 0. The last
  // case tells a range check from cutting off high bits: its low 32 bits are all ones, so cutting
  // would give 4294967295 and not 0.
  const struct {
    std::string stored;
    std::uint32_t read;
  } cases[] = {{"4294967295", 4294967295u}, {"4294967296", 0u}, {"9223372036854775807", 0u}};
  for (const auto& c : cases) {
    // No WHERE is needed, as this test has placed a single canvas.
    exec_sql(db_.conn(), "UPDATE canvas_instances SET schema_version = " + c.stored);
    EXPECT_EQ(get(row.id).schema_version, c.read) << c.stored;
  }
}

// Stored lifecycle columns are read by the archive rules: a row that breaks
// them cannot be read, alone or in its page's listing.
TEST_F(InstancesTest, StoredLifecyclesAreReadByTheArchiveRules) {
  // Cases with an error text ignore `read`. An active row with a reason and note left over reads
  // as plain active, so those columns count only in the archived state. The last case has an
  // ideographic space and a no-break space around the note, so trimming goes beyond ASCII blanks.
  struct Case {
    std::string state;
    std::optional<std::string> reason, note;
    std::string error;  // empty: the row reads
    Lifecycle read;
  } cases[] = {
      {"archived", std::nullopt, std::nullopt, "archiving requires a reason", {}},
      {"archived", "Wrong", std::nullopt, "unknown archive reason \"Wrong\"", {}},
      {"archived", "", std::nullopt, "unknown archive reason \"\"", {}},
      {"Archived", "wrong", std::nullopt, "unknown lifecycle state \"Archived\"", {}},
      {"archived", "other", "  ", "the `other` reason requires a note", {}},
      {"archived", "wrong", "a note", "a note is only meaningful with the `other` reason", {}},
      {"active", "wrong", "left over", "", Lifecycle()},
      {"archived", "other", " \u3000why\u00a0", "",
       Lifecycle::archived(ArchiveReason::other, "why").value()},
  };
  // One row is rewritten by each case in turn, so it must be the page's only canvas: the listing
  // then fails or succeeds because of that row alone.
  const CanvasInstance row = db_.place(db_.picture(db_.page.id));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state + " " + c.reason.value_or("NULL"));
    exec_sql(db_.conn(), testing::lifecycle_sql(row.id, c.state, c.reason, c.note));
    auto one = instances::get_instance(db_.conn(), row.id);
    auto all = instances::list_by_page(db_.conn(), db_.page.id);
    if (c.error.empty()) {
      ASSERT_TRUE(one && *one) << one.error().display();
      EXPECT_EQ((*one)->lifecycle, c.read);
      EXPECT_TRUE(all);
      continue;
    }
    // The message gives the column by number, so changing the order of the columns the store
    // selects changes this text too.
    const std::string text = "sqlite error: conversion error in column 14 (lifecycle): " + c.error;
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().display(), text);
    // The listing gives the same error as the single read and no partial list.
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().display(), text);
  }
}

}  // namespace
}  // namespace qm::instances_test
