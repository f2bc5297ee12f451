// The table handlers on real notebooks in temporary folders, where a process
// test cannot easily reach: the extension rule, the request checks with no
// notebook open, the allow list's expiry on an injected clock, the canvas
// and dataset failures (a trigger refusing the rows, then the clean-up too),
// a read-only notebook, the listing's cap and order, and blank tables. The
// commands run end to end in desktop/dataset_headless_test.cc.
#include "api-host/dataset_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api-host/canvas_content.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/migrations.h"
#include "svc-file/nodes.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::dataset_dispatch {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// "op fields" of every table audit event, both targets.
std::vector<std::string> table_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    // The quote after the stream name is left open on purpose: a prefix match takes in each target
    // whose name starts this way.
    if (line.find("stream=\"quillmark.dataset_mutation") != std::string::npos) {
      out.push_back(testing::audit_event(line));
    }
  }
  return out;
}

// A listing answered null: no dataset behind that id.
::testing::AssertionResult is_null(
    const std::expected<std::optional<DatasetListing>, std::string>& got) {
  // A refusal is tested first, since looking into a failed `expected` as if it held a value is
  // undefined behaviour.
  if (!got) return ::testing::AssertionFailure() << "refused: " << got.error();
  if (got->has_value()) return ::testing::AssertionFailure() << "a listing";
  return ::testing::AssertionSuccess();
}

// The whole event list expected after one refused import or paste. Refused blank tables are
// audited under `dataset_edit_rejected`, so their tests spell the event out.
std::vector<std::string> rejected(const std::string& reason) {
  return {"dataset_rejected reason=" + reason};
}

// A dialog that answers what the test set, and remembers its filters.
class FakePicker final : public FilePicker {
 public:
  explicit FakePicker(std::optional<PickedItem> answer) : answer_(std::move(answer)) {}
  // The answer is copied, not moved out, so the same picker can be asked more than once.
  std::optional<PickedItem> pick_file(const FileFilter& filter) override {
    filters_.push_back(filter);
    return answer_;
  }
  std::vector<FileFilter> filters_;

 private:
  std::optional<PickedItem> answer_;
};

// Only what follows the last dot of the file name counts, in any letter case: a.b.csv is csv,
// table.csv.txt is nothing. A name that is just `.csv` has no extension, and a path ending in a
// slash has no file name. A byte that is not UTF-8 does no harm in the stem, as in caf\xe9.csv,
// but spoils the extension it stands in.
TEST(DatasetSourceKind, TheExtensionOfTheFileNameDecides) {
  const struct {
    const char* path;
    std::optional<std::string> kind;
  } cases[] = {
      {"/d/Report.CSV", "csv"},  {"/d/data.Json", "json"},
      {"/d/a.b.csv", "csv"},     {"/d/table.csv.txt", {}},
      {"/d/table", {}},          {"/d/.csv", {}},
      {"/d/table.csv.", {}},     {"/d/..", {}},
      {"/d/x.csv/", {}},         {"/d/x.c\xffsv", {}},
      {"/d/x.cs\xe9", {}},       {"/d/x.jsonl", {}},
      {"/d/caf\xe9.csv", "csv"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(source_kind_of(fs::path(c.path)), c.kind) << c.path;
  }
}

// Ids and kinds are repeated in the message, but the database's own text is not: "database is
// locked" becomes the fixed import failure. A read-only notebook shares the reason `internal` and
// keeps a message of its own.
TEST(DatasetInstanceError, EachRefusalHasItsReasonAndMessage) {
  const struct {
    SvcFileError error;
    std::string reason, message;
  } cases[] = {
      {svc_error::NodeNotFound{"n-1"}, "page_missing", "node not found: n-1"},
      {svc_error::ReadOnlyBundle{}, "internal", "notebook is open read-only"},
      {svc_error::UnknownInstanceKind{"Table"}, "unknown_kind", "unknown instance kind: Table"},
      {svc_error::InstanceSourceMissing{"h-3"}, "source_missing",
       "instance source blob not found: h-3"},
      {svc_error::Sqlite{"database is locked"}, "internal", "internal: dataset import failed"},
  };
  for (const auto& c : cases) {
    const command_failure::CommandFailure failure = map_instance_error(c.error);
    EXPECT_EQ(failure.reason, c.reason) << c.error.debug();
    EXPECT_EQ(failure.message, c.message) << c.error.debug();
  }
}

// The request checks answer, and are audited, with no notebook open; what
// passes them meets the guard, which audits nothing.
TEST(DatasetChecks, RequestRefusalsComeBeforeTheNotebook) {
  testing::TempDir dir;
  // The temporary folder may itself be reached through a link on some systems. Resolving it first
  // gives the admitted path and the requested path one spelling.
  const fs::path csv = fs::canonical(dir.path()) / "t.csv";
  testing::write_text(csv, "a,b\n1,2\n");
  // Exactly as long as the cap allows, so it passes as it stands, and one more character is
  // refused.
  const std::string cap(kSettingsCap, 's');
  // Several rows are wrong in more than one way, which pins the order of the checks. "/d/t.txt"
  // has a zero size too but is answered for its extension; settings over the cap with width 0 are
  // answered for the settings. "/nowhere/t.csv" was not admitted either, yet is answered as
  // unavailable, so the source is looked up before the allow list is asked.
  const struct {
    // A `std::string` keeps the zero byte of the second row, which is built with its length of 10;
    // a C string would end at "/d/a". The row with %00 expects the same answer, so an encoded zero
    // byte is refused like a plain one.
    std::string path, settings;
    std::int64_t width, height;
    bool dropped;
    std::string message, reason;
  } cases[] = {
      {"", "{}", 1, 1, true, "invalid dataset path", "invalid_input"},
      {std::string("/d/a\0b.csv", 10), "{}", 1, 1, true, "invalid dataset path", "invalid_input"},
      {"file:///d/a%00b.csv", "{}", 1, 1, true, "invalid dataset path", "invalid_input"},
      {"t.csv", "{}", 1, 1, true, "dataset source unavailable", "not_found"},
      {"https://example.com/t.csv", "{}", 1, 1, true, "dataset source unavailable", "not_found"},
      {"/d/t.txt", "{}", 0, 0, true, "dataset must be .csv or .json", "unsupported_extension"},
      {csv.native(), cap + "s", 0, 1, true, "dataset settings exceed 65536 byte cap",
       "payload_too_large"},
      {csv.native(), cap, 0, 1, true, "dataset width/height must be > 0", "invalid_geometry"},
      {csv.native(), "{}", 1, -1, true, "dataset width/height must be > 0", "invalid_geometry"},
      {"/nowhere/t.csv", "{}", 1, 1, true, "dataset source unavailable", "not_found"},
      {csv.native(), "{}", 1, 1, false, "dataset not from a drop event", "not_from_drop_event"},
      {csv.native(), cap, 1, 1, true, "no active notebook", ""},
  };
  NotebookHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new list for each row, so that an admission left unused by one refusal cannot help the
    // next row.
    DropEventAllowList drops;
    // Admits the real file whatever path the row asks for, so only the rows that name `csv` can
    // pass the drop check.
    if (c.dropped) drop_allow_list::admit_picked_path(drops, csv);
    testing::LogCapture capture;
    // The position and the z-index are negative in each row, and the last row still reaches the
    // guard: only width and height have to be positive.
    const AddDatasetRequest req{c.path, {"p", {-1, -2, c.width, c.height}, -3, c.settings}};
    EXPECT_EQ(add_dataset(handle, drops, req), std::unexpected(c.message));
    // An empty reason stands for no event at all, the case of the guard's refusal.
    EXPECT_EQ(table_events(capture),
              c.reason.empty() ? std::vector<std::string>{} : rejected(c.reason));
  }
}

// Emptiness is checked first, then the paste's size, the settings and the geometry. The second row
// has width 0 but is answered as empty, and its ideographic space and line separator count as
// blank. The third row breaks all of the last three rules and is answered for the paste. The last
// row sits exactly on both caps, 5242880 bytes of text among them, and passes.
TEST(DatasetChecks, PasteRefusalsComeBeforeTheNotebook) {
  const std::string cap(kSettingsCap, 's');
  const struct {
    std::string text, settings;
    std::int64_t width;
    std::string message, reason;
  } cases[] = {
      {"", "{}", 1, "pasted data is empty", "empty_paste"},
      {" \n\t\r\n\u3000\u2028", "{}", 0, "pasted data is empty", "empty_paste"},
      {std::string(kPasteCap + 1, 'x'), cap + "s", 0, "pasted data exceeds 5242880 byte cap",
       "payload_too_large"},
      {"a,b", cap + "s", 1, "dataset settings exceed 65536 byte cap", "payload_too_large"},
      {"a,b", cap, 0, "dataset width/height must be > 0", "invalid_geometry"},
      {std::string(kPasteCap, 'x'), cap, 1, "no active notebook", ""},
  };
  NotebookHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::LogCapture capture;
    EXPECT_EQ(paste_dataset(handle, {c.text, {"p", {0, 0, c.width, 1}, 0, c.settings}}),
              std::unexpected(c.message));
    EXPECT_EQ(table_events(capture),
              c.reason.empty() ? std::vector<std::string>{} : rejected(c.reason));
  }
}

TEST(DatasetChecks, BlankTablesCheckTheirPlacementFirst) {
  NotebookHandle handle;
  const std::string cap(kSettingsCap, 's');
  testing::LogCapture capture;
  EXPECT_EQ(create_editable_table(handle, {"p", {0, 0, 0, 1}, 0, "{}"}),
            std::unexpected(std::string("dataset width/height must be > 0")));
  // Wrong in both ways, and answered for the settings: their size is checked before the geometry,
  // as for an import.
  EXPECT_EQ(create_editable_table(handle, {"p", {0, 0, 0, 1}, 0, cap + "s"}),
            std::unexpected(std::string("dataset settings exceed 65536 byte cap")));
  EXPECT_EQ(create_editable_table(handle, {"p", {0, 0, 1, 1}, 0, cap}),
            std::unexpected(std::string("no active notebook")));
  EXPECT_EQ(table_events(capture), (std::vector<std::string>{
                                       "dataset_edit_rejected reason=invalid_geometry",
                                       "dataset_edit_rejected reason=payload_too_large",
                                   }));
}

// A notebook with a page, opened into a handle, and a folder of sources
// outside it.
class DatasetDispatchTest : public ::testing::Test, protected testing::NotebookFolder {
 protected:
  // The allow list is built on the manual clock, so a drop ages only when a test advances that
  // clock.
  DatasetDispatchTest() : sources_(fs::canonical(sources_dir_.path())), drops_(clock_) {
    create_bundle();
    open();
    // The notebook node comes first because the page needs its id as parent.
    auto notebook = nodes::insert_node(conn(), NewNode{std::nullopt, NodeKind::notebook, "N", {}});
    page_ = nodes::insert_node(conn(), NewNode{notebook->id, NodeKind::page, "P", {}})->id;
  }

  // Also used to open the notebook again after a test has closed it and changed its files.
  void open() { handle_.active.lock()->emplace(open_bundle()); }
  // The lock on the active notebook is a temporary that ends with this statement, so a test can
  // keep the connection and still call commands that take the lock themselves.
  BundleConnection conn() { return *(*handle_.active.lock())->connection(); }
  // Returns a single text, so the queries below join several columns with `|| ' ' ||` to check
  // them in one go.
  std::string value(const std::string& sql) { return testing::query_text(conn(), sql); }

  fs::path source(const std::string& name, const std::string& bytes) {
    const fs::path path = sources_ / name;
    testing::write_text(path, bytes);
    return path;
  }
  PagePlacement at() const { return {page_, {1, 2, 30, 40}, 5, "{}"}; }

  // Drops `path` and imports it.
  std::expected<DatasetImportDto, std::string> drop_and_add(const fs::path& path,
                                                            const std::string& page) {
    // Each call admits the path afresh, because an admission is used up by one import. A refusal
    // seen through this helper is therefore never for want of a drop.
    drop_allow_list::admit_picked_path(drops_, path);
    return add_dataset(handle_, drops_, {path.native(), {page, {1, 2, 30, 40}, 5, "{}"}});
  }
  std::expected<DatasetImportDto, std::string> drop_and_add(const fs::path& path) {
    return drop_and_add(path, page_);
  }

  // Members are initialised in the order they are declared: the folder has to stand before the
  // path taken from it, and the clock before the allow list that is given it.
  testing::TempDir sources_dir_;
  fs::path sources_;
  testing::ManualClock clock_;
  DropEventAllowList drops_;
  NotebookHandle handle_;
  std::string page_;
};

TEST_F(DatasetDispatchTest, ADropExpiresAfterThirtySecondsAndAdmitsOneImport) {
  const fs::path csv = source("t.csv", "a\n1\n");
  drop_allow_list::admit_picked_path(drops_, csv);
  // Exactly thirty seconds is still in time; the later half of the test shows that thirty-one is
  // not.
  clock_.advance(seconds(30));
  ASSERT_TRUE(add_dataset(handle_, drops_, {csv.native(), {page_, {0, 0, 1, 1}, 0, "{}"}}));
  // No time has passed since the import above, so this refusal comes from the admission being
  // spent, not from its age.
  EXPECT_EQ(add_dataset(handle_, drops_, {csv.native(), {page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("dataset not from a drop event")));

  drop_allow_list::admit_picked_path(drops_, csv);
  clock_.advance(seconds(31));
  // Started only now, so the refusal of the spent admission above is not among the events
  // compared.
  testing::LogCapture capture;
  EXPECT_EQ(add_dataset(handle_, drops_, {csv.native(), {page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("dataset not from a drop event")));
  EXPECT_EQ(table_events(capture), rejected("not_from_drop_event"));
}

TEST_F(DatasetDispatchTest, AnImportWritesBlobCanvasAndDataset) {
  // The last line holds two empty fields. It still counts as a row, the third, and is listed with
  // the cells `{}`. The text is 26 bytes long (9 + 7 + 8 + 2), which is the blob size expected
  // further down.
  const fs::path csv = source("people.csv", "name,age\nAda,36\nAlan,41\n,\n");
  testing::LogCapture capture;
  const auto imported = drop_and_add(csv);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->instance.kind, "database");
  EXPECT_EQ(imported->instance.page_id, page_);
  EXPECT_EQ(imported->instance.z_index, 5);
  EXPECT_EQ(imported->row_count, 3u);
  EXPECT_EQ(imported->column_count, 2u);
  const std::string hash = imported->instance.source_hash;
  EXPECT_EQ(table_events(capture),
            std::vector<std::string>{"dataset_imported page_id=" + page_ +
                                     " sha256_prefix=" + hash.substr(0, 8) +
                                     " source_kind=csv row_count=3 column_count=2"});
  EXPECT_EQ(value("SELECT source_kind || ' ' || row_count FROM datasets"), "csv 3");
  // One reference: the new canvas is the only thing that names the blob.
  EXPECT_EQ(value("SELECT size_bytes || ' ' || refcount FROM blobs WHERE hash = '" + hash + "'"),
            "26 1");

  const auto listed = list_dataset(handle_, {imported->instance.id, std::nullopt, false});
  ASSERT_TRUE(listed && listed->has_value());
  const DatasetListing& listing = **listed;
  ASSERT_EQ(listing.columns.size(), 2u);
  EXPECT_EQ(listing.columns[1].name, "age");
  // The empty last cell does not weaken the hint: the two numbers above it decide.
  EXPECT_EQ(listing.columns[1].type_hint, "number");
  ASSERT_EQ(listing.rows.size(), 3u);
  EXPECT_EQ(listing.rows[2].cells, "{}");
}

TEST_F(DatasetDispatchTest, ASourceInsideTheNotebookIsRefusedEvenWhenDropped) {
  // This import puts a real blob into the notebook, which the link and the copy below are made
  // from.
  const auto imported = drop_and_add(source("t.csv", "a\n1\n"));
  ASSERT_TRUE(imported) << imported.error();
  const std::string hash = imported->instance.source_hash;
  // Blobs lie two folders deep by the start of their hash: one beginning with abcd is kept under
  // ab/cd.
  const fs::path blob =
      root() / "blobs" / "sha256" / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".bin");
  // A blob file reached through a link named like a table outside the
  // notebook, and a table copied into the notebook's folder.
  const fs::path link = sources_ / "blob.csv";
  // The link's own path is outside the notebook and ends in .csv, so it can be refused only if the
  // link is followed before the place is judged.
  fs::create_symlink(blob, link);
  const fs::path inside = root() / "inside.csv";
  fs::copy_file(blob, inside);
  for (const fs::path& path : {link, inside}) {
    testing::LogCapture capture;
    // The helper admits the path first, so this shows that a drop does not lift the rule.
    EXPECT_EQ(drop_and_add(path), std::unexpected(std::string("dataset source inside bundle")));
    EXPECT_EQ(table_events(capture), rejected("source_inside_bundle"));
  }
}

TEST_F(DatasetDispatchTest, ReadAndReaderRefusalsNameTheirWord) {
  // The word in the answer is also the audit's reason. The wide row is cut to 257 commas, which
  // separate 258 fields.
  const struct {
    std::string name, bytes, word;
  } cases[] = {
      {"empty.csv", "", "empty_file"},
      {"bad.json", "{\"a\": ", "json_malformed"},
      {"wide.csv", std::string(257 * 2, ',').substr(0, 257) + "\n", "too_many_columns"},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    EXPECT_EQ(drop_and_add(source(c.name, c.bytes)),
              std::unexpected("dataset rejected: " + c.word));
    EXPECT_EQ(table_events(capture), rejected(c.word));
  }
  // A source its reader refuses leaves no blob, so reading has to succeed before anything is
  // stored.
  EXPECT_EQ(value("SELECT count(*) FROM blobs"), "0");
}

// The page is found missing only when the canvas is inserted, after the blob was written. That
// leaves one blob with no references, which the "1 0" below stands for.
TEST_F(DatasetDispatchTest, AMissingPageKeepsTheBlobAndNothingElse) {
  testing::LogCapture capture;
  EXPECT_EQ(drop_and_add(source("t.csv", "a\n1\n"), "no-such-page"),
            std::unexpected(std::string("node not found: no-such-page")));
  EXPECT_EQ(table_events(capture), rejected("page_missing"));
  EXPECT_EQ(value("SELECT count(*) || ' ' || sum(refcount) FROM blobs"), "1 0");
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
}

TEST_F(DatasetDispatchTest, ARefusedDatasetTakesItsCanvasBack) {
  // The trigger lets the canvas insert pass and fails the first dataset row, so the failure comes
  // as late as possible. It fires only for tables with a row, which is why the sources here have a
  // data line; a blank table brings blank rows of its own.
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_rows BEFORE INSERT ON dataset_rows "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  testing::LogCapture capture;
  EXPECT_EQ(drop_and_add(source("t.csv", "a\n1\n")),
            std::unexpected(std::string("dataset store failed")));
  // The same bytes as the dropped file, so both share one blob. With the blank table's marker that
  // makes the two blobs counted at the end.
  EXPECT_EQ(paste_dataset(handle_, {"a\n1\n", {page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("dataset store failed")));
  EXPECT_EQ(create_editable_table(handle_, {page_, {0, 0, 1, 1}, 0, "{}"}),
            std::unexpected(std::string("dataset store failed")));
  EXPECT_EQ(table_events(capture), (std::vector<std::string>{
                                       "dataset_rejected reason=dataset_store_failed",
                                       "dataset_rejected reason=dataset_store_failed",
                                       "dataset_edit_rejected reason=dataset_store_failed",
                                   }));
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM datasets"), "0");
  // The sources stay stored, no longer referenced.
  EXPECT_EQ(value("SELECT count(*) || ' ' || sum(refcount) FROM blobs"), "2 0");
}

TEST_F(DatasetDispatchTest, ACanvasIsNeverLeftWithoutItsDatasetEvenWhenDeletionsAreRefused) {
  // The second trigger makes any DELETE of a canvas fail, so a clean-up that deleted the canvas
  // afterwards would leave it behind. A rollback fires no triggers, so the zero counts below hold
  // only if canvas and dataset are written in one transaction.
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_rows BEFORE INSERT ON dataset_rows "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                    "CREATE TRIGGER keep_canvas BEFORE DELETE ON canvas_instances "
                    "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  const std::string message = "dataset store failed";
  testing::LogCapture capture;
  EXPECT_EQ(drop_and_add(source("t.csv", "a\n1\n")), std::unexpected(message));
  EXPECT_EQ(create_editable_table(handle_, {page_, {0, 0, 1, 1}, 0, "{}"}),
            std::unexpected(message));
  EXPECT_EQ(table_events(capture), (std::vector<std::string>{
                                       "dataset_rejected reason=dataset_store_failed",
                                       "dataset_edit_rejected reason=dataset_store_failed",
                                   }));
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM datasets"), "0");
}

TEST_F(DatasetDispatchTest, AReadOnlyNotebookStoresNothing) {
  // The notebook is closed before its file is changed underneath, then opened again.
  handle_.active.lock()->reset();
  // A schema version one above the latest known makes the notebook open read-only, which the
  // assertion below confirms before the test relies on it.
  testing::set_user_version(root() / "notebook.db", migrations::kLatestVersion + 1);
  open();
  ASSERT_TRUE(conn().read_only);
  testing::LogCapture capture;
  // The refusal comes from storing the blob, the first write of each command, so no canvas is
  // attempted.
  EXPECT_EQ(drop_and_add(source("t.csv", "a\n1\n")),
            std::unexpected(std::string("internal: blob store failed")));
  EXPECT_EQ(paste_dataset(handle_, {"a\n1\n", {page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("internal: blob store failed")));
  EXPECT_EQ(create_editable_table(handle_, {page_, {0, 0, 1, 1}, 0, "{}"}),
            std::unexpected(std::string("internal: blob store failed")));
  EXPECT_EQ(table_events(capture), (std::vector<std::string>{
                                       "dataset_rejected reason=internal",
                                       "dataset_rejected reason=internal",
                                       "dataset_edit_rejected reason=internal",
                                   }));
  EXPECT_EQ(value("SELECT count(*) FROM blobs"), "0");
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
  // Reading is served all the same.
  EXPECT_TRUE(is_null(list_dataset(handle_, {"x", std::nullopt, false})));
}

TEST_F(DatasetDispatchTest, TheGuardRefusesWithoutAnEvent) {
  testing::LogCapture capture;
  // Runs the three creating commands in turn and gathers what they answer. Each fault below is
  // added on top of the one before, so the answers also show which check comes first.
  const auto answers = [&] {
    const auto text = [](const auto& answer) {
      return answer ? std::string("ok") : answer.error();
    };
    return std::vector<std::string>{
        text(drop_and_add(source("t.csv", "a\n1\n"))),
        text(paste_dataset(handle_, {"a\n1\n", {page_, {0, 0, 1, 1}, 0, "{}"}})),
        text(create_editable_table(handle_, {page_, {0, 0, 1, 1}, 0, "{}"}))};
  };
  // A plain file takes the place of the blobs folder, so the store cannot be opened.
  testing::write_text(root() / "blobs", "not a folder");
  EXPECT_EQ(answers(), std::vector<std::string>(3, "internal: blob store unavailable"));
  (*handle_.active.lock())->release_connection();
  // The blob folder is still broken, yet the database is named: the guard looks for the connection
  // before the command opens the store.
  EXPECT_EQ(answers(), std::vector<std::string>(3, "internal: notebook db unavailable"));
  EXPECT_EQ(list_dataset(handle_, {"x", std::nullopt, false}),
            std::unexpected(std::string("internal: notebook db unavailable")));
  handle_.active.lock()->reset();
  EXPECT_EQ(answers(), std::vector<std::string>(3, "no active notebook"));
  // The capture covers the whole test, so none of the refusals above was audited, whichever
  // command met them.
  EXPECT_EQ(table_events(capture), std::vector<std::string>{});
}

TEST_F(DatasetDispatchTest, APickImportsThePathsBytesAndIsAuditedAfterTheImport) {
  // The name holds a byte that is not valid UTF-8. The import succeeds only if the path is passed
  // on byte for byte, without a detour through text.
  const fs::path latin1 = source("caf\xe9.csv", "a,b\n1,2\n");
  FakePicker picker(PickedItem{latin1});
  testing::LogCapture capture;
  const auto picked = pick_dataset(handle_, drops_, {page_, {0, 0, 1, 1}, 0, "{}"}, picker);
  ASSERT_TRUE(picked) << picked.error();
  ASSERT_TRUE(picked->has_value());
  const std::string id = (*picked)->instance.id;
  ASSERT_EQ(picker.filters_.size(), 1u);
  EXPECT_EQ(picker.filters_[0].name, "Data table");
  EXPECT_EQ(picker.filters_[0].extensions, (std::vector<std::string>{"csv", "json"}));
  const auto events = table_events(capture);
  // The order matters here: the pick's event carries the id of the new canvas, which exists only
  // once the import has succeeded.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("dataset_imported ")) << events[0];
  EXPECT_EQ(events[1], "file_dialog_picked kind=table source=file_dialog correlator=" + id);
  // The pick admitted one import, and it was made.
  EXPECT_EQ(add_dataset(handle_, drops_, {latin1.native(), {page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("dataset not from a drop event")));
}

TEST_F(DatasetDispatchTest, ACancelOrANonFileOrAFailedImportEmitsNoPick) {
  FakePicker cancelled(std::nullopt);
  testing::LogCapture capture;
  const auto answer = pick_dataset(handle_, drops_, {page_, {0, 0, 1, 1}, 0, "{}"}, cancelled);
  ASSERT_TRUE(answer.has_value());
  // A cancelled dialog is a success without a value, unlike a refusal, but it is audited under an
  // event of its own.
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(table_events(capture),
            std::vector<std::string>{"file_dialog_cancelled kind=table source=file_dialog"});

  testing::LogCapture later;
  // A picked item may hold a text in place of a path. Such a pick is refused without an event, as
  // `later` ends up with only the extension refusal from the next pick.
  FakePicker remote(PickedItem{std::string("https://example.com/t.csv")});
  EXPECT_EQ(pick_dataset(handle_, drops_, {page_, {0, 0, 1, 1}, 0, "{}"}, remote),
            std::unexpected(std::string("invalid picked path")));
  // A picked file goes through the same request checks as a dropped one, and when they fail there
  // is no `file_dialog_picked` event.
  FakePicker text(PickedItem{source("t.txt", "a\n")});
  EXPECT_EQ(pick_dataset(handle_, drops_, {page_, {0, 0, 1, 1}, 0, "{}"}, text),
            std::unexpected(std::string("dataset must be .csv or .json")));
  EXPECT_EQ(table_events(later), rejected("unsupported_extension"));
}

TEST_F(DatasetDispatchTest, APasteIsReadAsCsvWhateverItLooksLike) {
  // Valid JSON on one line. Read as CSV, that line is the header, so no rows remain; read as JSON
  // it would have given two.
  const std::string json = "[{\"a\": 1}, {\"a\": 2}]";
  const auto pasted = paste_dataset(handle_, {json, {page_, {0, 0, 1, 1}, 0, "{}"}});
  ASSERT_TRUE(pasted) << pasted.error();
  EXPECT_EQ(pasted->row_count, 0u);  // one header record, no data rows
  EXPECT_EQ(value("SELECT source_kind FROM datasets"), "paste");
  // The blob holds the text untrimmed.
  EXPECT_EQ(value("SELECT size_bytes FROM blobs"), std::to_string(json.size()));

  // The header line takes 2 bytes and the cell the other kPasteCap - 2, so the text is exactly at
  // the cap and is accepted. Its one huge cell is then shortened, and the result counts it.
  const auto big = paste_dataset(
      handle_, {"a\n" + std::string(kPasteCap - 2, 'x'), {page_, {0, 0, 1, 1}, 0, "{}"}});
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->cells_truncated, 1u);
}

TEST_F(DatasetDispatchTest, AListingSendsTheFirstThousandRowsInTheAskedOrder) {
  std::string csv = "n,t\n";
  // The number in each row equals its `seq`, from 0 to 1499, so either one tells which rows a
  // listing kept.
  for (int i = 0; i < 1500; ++i) csv += std::to_string(i) + ",r" + std::to_string(i) + "\n";
  const auto imported = drop_and_add(source("big.csv", csv));
  ASSERT_TRUE(imported) << imported.error();
  const std::string id = imported->instance.id;

  const auto up = list_dataset(handle_, {id, std::nullopt, false});
  ASSERT_TRUE(up && up->has_value());
  // The dataset reports all 1500 rows even though fewer are sent, which lets a reader see that the
  // listing was cut.
  EXPECT_EQ((*up)->dataset.row_count, 1500);
  ASSERT_EQ((*up)->rows.size(), kListedRows);
  EXPECT_EQ((*up)->rows.front().seq, 0);
  EXPECT_EQ((*up)->rows.back().seq, 999);

  // Sorting comes before the cut: the thousand rows run from 1499 down to 500. Cutting first would
  // have started at 999, and so would comparing the numbers as text.
  const auto down = list_dataset(handle_, {id, std::string("c0"), true});
  ASSERT_TRUE(down && down->has_value());
  ASSERT_EQ((*down)->rows.size(), kListedRows);
  EXPECT_EQ((*down)->rows.front().cells, R"({"c0":1499,"c1":"r1499"})");
  EXPECT_EQ((*down)->rows.back().seq, 500);

  // A key that is not a plain column key fails the read. The empty string is refused too, so it
  // does not mean "unsorted"; only an absent key does.
  for (const char* key : {"", "c0;", "c 1", "c0'--"}) {
    EXPECT_EQ(list_dataset(handle_, {id, std::string(key), false}),
              std::unexpected(std::string("internal: dataset read failed")))
        << key;
  }
  // An unknown instance is answered with null even when a descending order is asked.
  EXPECT_TRUE(is_null(list_dataset(handle_, {"unknown", std::nullopt, true})));
}

TEST_F(DatasetDispatchTest, BlankTablesShareTheMarkerBlob) {
  testing::LogCapture capture;
  const auto first = create_editable_table(handle_, {page_, {3, 4, 50, 60}, 1, "{\"k\":1}"});
  const auto second = create_editable_table(handle_, {page_, {0, 0, 1, 1}, 0, "{}"});
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->source_hash, second->source_hash);
  EXPECT_EQ(first->kind, "spreadsheet");
  EXPECT_EQ(first->settings, "{\"k\":1}");
  // One blob of 28 bytes with two references: each blank table adds a reference, not a copy.
  EXPECT_EQ(value("SELECT size_bytes || ' ' || refcount FROM blobs"), "28 2");
  const std::string blank = "dataset_created_blank page_id=" + page_ +
                            " sha256_prefix=" + first->source_hash.substr(0, 8);
  EXPECT_EQ(table_events(capture), (std::vector<std::string>{blank, blank}));

  const auto listed = list_dataset(handle_, {first->id, std::nullopt, false});
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ((*listed)->dataset.source_kind, "paste");
  EXPECT_EQ((*listed)->dataset.shape, "table");
  ASSERT_EQ((*listed)->columns.size(), 3u);
  // Keys count from 0 and names from 1, so the column at position 2 has the key c2 and the name
  // "Column 3".
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ((*listed)->columns[i].col_key, "c" + std::to_string(i));
    EXPECT_EQ((*listed)->columns[i].name, "Column " + std::to_string(i + 1));
    EXPECT_EQ((*listed)->columns[i].type_hint, "unknown");
    EXPECT_EQ((*listed)->columns[i].position, i);
  }
  ASSERT_EQ((*listed)->rows.size(), 3u);
  for (const auto& row : (*listed)->rows) EXPECT_EQ(row.cells, "{}");

  // A second capture keeps the two creation events above out of the comparison with the refusal.
  testing::LogCapture refused;
  EXPECT_EQ(create_editable_table(handle_, {"no-page", {0, 0, 1, 1}, 0, "{}"}),
            std::unexpected(std::string("node not found: no-page")));
  EXPECT_EQ(table_events(refused),
            std::vector<std::string>{"dataset_edit_rejected reason=page_missing"});
}

}  // namespace
}  // namespace qm::dataset_dispatch
