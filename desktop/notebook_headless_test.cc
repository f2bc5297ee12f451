// Process-level tests of the notebook session, path and health commands: the
// real `quillmark --headless` on real folders, the application data folder
// (and with it the day's audit file) in a temporary folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "svc-file/bundle.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using testing::Headless;

// The doubled braces matter: nlohmann reads a list of key and value pairs as an object, while a
// bare {"path", x} would become an array of two strings. The result is {"req": {"path": "..."}}.
Json path_req(const fs::path& path) { return {{"req", {{"path", path.string()}}}}; }

class NotebookCommandsTest : public ::testing::Test {
 protected:
  // The canonical form is needed because tests compare paths the program answers as text; a
  // temporary folder reached through a link could come back spelled differently. `canonical`
  // throws if the folder does not exist, and it reads `dir_`, so `notebooks_` has to stay declared
  // after that member.
  NotebookCommandsTest() : notebooks_(fs::canonical(dir_.path())) {}

  // The audit events of `area` (its failure target included) written so far,
  // as "op fields", in order.
  std::vector<std::string> audit_events(
      std::string_view area = "quillmark.bundle_lifecycle") const {
    return testing::audit_events(data_.path(), area);
  }

  // Creates the notebook at `path` through a run of the program of its own,
  // which ends before the test goes on.
  void create_through_program(const fs::path& path) const {
    // This run shares `data_` with the program the test starts later, so its events land in the
    // same audit trail. A test that uses this helper must count events that the create cannot have
    // written itself. Waiting for the exit also means the bundle lock is free again.
    Headless app(data_.path());
    app.ok("open_or_create_notebook", path_req(path));
    EXPECT_EQ(app.finish(), 0);
  }

  // Matching by prefix lets a caller leave off trailing fields it does not care about:
  // "app_shutdown" counts such events whatever their fields hold. Only the default area is
  // searched.
  std::size_t count_events(std::string_view prefix) const {
    std::size_t n = 0;
    for (const std::string& e : audit_events()) n += e.starts_with(prefix) ? 1 : 0;
    return n;
  }

  qm::testing::TempDir data_;
  qm::testing::TempDir dir_;
  fs::path notebooks_;
};

TEST_F(NotebookCommandsTest, CreateReopenRefuseAndShutDown) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  // An existing folder without a manifest is no notebook to `open_notebook`, while a folder
  // holding a stranger's file must not be turned into one by `open_or_create_notebook`. The two
  // folders set up one refusal each.
  fs::create_directory(notebooks_ / "Empty.quillmark");
  fs::create_directory(notebooks_ / "Foreign");
  qm::testing::write_text(notebooks_ / "Foreign" / "notes.txt", "mine");

  Headless app(data_.path());
  EXPECT_EQ(app.ok("is_notebook_open"), false);
  const Json created = app.ok("open_or_create_notebook", path_req(trip));
  ASSERT_EQ(created["root_nodes"].size(), 1u) << created.dump();
  const Json root = created["root_nodes"][0];
  // `ordered_json` keeps members in the order they were received, so comparing the key list pins
  // the order of the fields in the answer as well as their names. A plain `nlohmann::json` would
  // sort them and hide a change of order.
  std::vector<std::string> keys;
  for (const auto& [key, value] : root.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "parent_id", "name", "position",
                                            "child_count", "is_template", "is_archived", "settings",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(root["name"], "Trip");
  EXPECT_EQ(root["kind"], "notebook");
  EXPECT_EQ(root["parent_id"], nullptr);
  EXPECT_EQ(root["child_count"], 0);
  EXPECT_EQ(app.ok("is_notebook_open"), true);

  // Refusals that leave the open notebook as it was.
  EXPECT_EQ(app.err("open_notebook", path_req(notebooks_ / "Empty.quillmark")),
            "notebook_not_found");
  EXPECT_EQ(app.err("open_or_create_notebook", path_req(notebooks_ / "Foreign")),
            "refusing to initialize a notebook in a non-empty, non-Quillmark directory");
  // A relative path is turned away before the open is recorded, which is why the audit list at the
  // end of this test holds no intent or failure for this request.
  EXPECT_EQ(app.err("open_notebook", {{"req", {{"path", "Trip.quillmark"}}}}),
            "bundle_root rejected: relative_path");
  EXPECT_EQ(app.ok("is_notebook_open"), true);
  EXPECT_FALSE(fs::exists(notebooks_ / "Foreign" / "format.json"));

  // Reopening answers the same root.
  EXPECT_EQ(app.ok("open_notebook", path_req(trip)), (Json{{"root_nodes", {root}}}));

  // The same record is sent twice. The first closes the notebook and answers true, the second
  // finds none open and answers false, yet both are audited, told apart by `had_active`.
  const Json shutdown = {{"req", {{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}}}};
  EXPECT_EQ(app.ok("record_shutdown", shutdown), true);
  EXPECT_EQ(app.ok("record_shutdown", shutdown), false);
  EXPECT_EQ(app.ok("is_notebook_open"), false);
  EXPECT_EQ(app.finish(), 0);

  // Each of the four opens that got past the path check leaves an intent followed by its outcome,
  // and a successful one also refreshes the catalog. `handle_cleared=false` on the two failures
  // says the earlier notebook stayed open, which is why the next intent still reports
  // `had_active=true`.
  EXPECT_EQ(audit_events(),
            (std::vector<std::string>{
                "notebook_open_intent create_if_absent=true had_active=false",
                "notebook_opened created=true seeded=true",
                "notebook_catalog.refreshed entries=1",
                "notebook_open_intent create_if_absent=false had_active=true",
                "notebook_open_failed step=not_found handle_cleared=false",
                "notebook_open_intent create_if_absent=true had_active=true",
                "notebook_open_failed step=create_guard handle_cleared=false",
                "notebook_open_intent create_if_absent=false had_active=true",
                "notebook_opened created=false seeded=false",
                "notebook_catalog.refreshed entries=1",
                "app_shutdown flush_ok=true failed_stores=0 timed_out=false had_active=true",
                "app_shutdown flush_ok=true failed_stores=0 timed_out=false had_active=false",
            }));
  // The seeded root went through the tree store, which audits it itself.
  EXPECT_EQ(audit_events("quillmark.hierarchy_mutation"),
            std::vector<std::string>{"node_inserted node_id=" + root["id"].get<std::string>() +
                                     " kind=notebook parent_id="});
}

TEST_F(NotebookCommandsTest, AMissingManifestKeepsThePreviousNotebookOpen) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  const fs::path other = notebooks_ / "Other.quillmark";
  create_through_program(other);
  // Only the manifest goes; the rest of the bundle stays in the folder. The open must therefore
  // judge by `format.json` and not by whatever else it finds there.
  fs::remove(other / "format.json");
  Headless app(data_.path());
  app.ok("open_or_create_notebook", path_req(trip));
  EXPECT_EQ(app.err("open_notebook", path_req(other)), "notebook_not_found");
  EXPECT_EQ(app.ok("is_notebook_open"), true);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_FALSE(fs::exists(other / "format.json")) << "an open never creates";
  // The run that created the other notebook wrote to this trail too, but it had no failed open, so
  // the single match comes from the refused request above.
  EXPECT_EQ(count_events("notebook_open_failed step=not_found handle_cleared=false"), 1u);
}

TEST_F(NotebookCommandsTest, ANotebookOpenAtExitIsClosedByTheExitPath) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  Headless app(data_.path());
  app.ok("open_or_create_notebook", path_req(trip));
  // No `record_shutdown` is sent before the program ends, so closing the notebook and writing the
  // event are left to the exit path.
  EXPECT_EQ(app.finish(), 0);
  std::vector<std::string> shutdowns;
  for (const std::string& e : audit_events()) {
    if (e.starts_with("app_shutdown")) shutdowns.push_back(e);
  }
  // The exit writes exactly one event of its own, with `flush_ok=false` and `timed_out=true`, so
  // it can be told from the shutdown a client reports after a good flush. A second event here
  // would mean the notebook had been recorded as closed twice.
  EXPECT_EQ(shutdowns,
            std::vector<std::string>{"app_shutdown flush_ok=false failed_stores=0 timed_out=true "
                                     "had_active=true"});
  // The bundle lock went with the process's close of the notebook.
  EXPECT_TRUE(NotebookBundle::open(trip).has_value());
}

TEST_F(NotebookCommandsTest, ASecondProcessIsRefusedByTheBundleLock) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  // The two programs get separate application data folders, so the notebook folder is all they
  // share and the refusal can only come from the lock on the bundle.
  qm::testing::TempDir other_data;
  Headless first(data_.path());
  Headless second(other_data.path());
  first.ok("open_or_create_notebook", path_req(trip));
  EXPECT_EQ(second.err("open_notebook", path_req(trip)),
            "notebook bundle is locked by another process");
  EXPECT_EQ(second.ok("is_notebook_open"), false);
  // `finish` waits for the first program to end, and only then is its lock certain to be gone.
  // Sending the second open before this line would meet the lock again.
  EXPECT_EQ(first.finish(), 0);
  // Once the first has gone, the second opens it.
  EXPECT_EQ(second.ok("open_notebook", path_req(trip))["root_nodes"][0]["name"], "Trip");
  EXPECT_EQ(second.finish(), 0);
}

TEST_F(NotebookCommandsTest, AReadOnlyNotebookWithAnEmptyTreeCannotBeSeeded) {
  const fs::path future = notebooks_ / "Future.quillmark";
  fs::create_directory(future);
  // The bundle is made directly and not through the program, because the program would also seed a
  // root node. This one keeps an empty tree, which the open below will try to fill.
  ASSERT_TRUE(NotebookBundle::create(future).has_value());
  // Version 19 is one above the 18 this build writes, as the repair tests read back from their
  // copy. It is still opened, but read-only, whereas 20 is refused outright in a later test.
  qm::testing::set_user_version(future / "notebook.db", 19);

  Headless app(data_.path());
  app.ok("open_or_create_notebook", path_req(notebooks_ / "Before.quillmark"));
  EXPECT_EQ(app.err("open_notebook", path_req(future)),
            "notebook bundle is open in read-only mode (forward-compat drift)");
  // The seeding fails only after the new notebook has taken the place of the old one, so the
  // failure leaves none open at all. That differs from the not-found refusals, which come early
  // enough to keep the previous notebook; the audit event marks it with `handle_cleared=true`.
  EXPECT_EQ(app.ok("is_notebook_open"), false);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(count_events("notebook_open_failed step=seed_insert handle_cleared=true"), 1u);
  EXPECT_EQ(count_events("app_shutdown"), 0u) << "nothing was open at exit";
}

TEST_F(NotebookCommandsTest, NewNotebookPathsAndTheNotebooksOfAFolder) {
  fs::create_directory(notebooks_ / "Shelf");
  const fs::path shelf = notebooks_ / "Shelf";
  fs::create_directory(shelf / "d.quillmark");  // no manifest
  qm::testing::write_text(shelf / "c.txt", "not a notebook");
  Headless app(data_.path());
  // The mixed case of the two endings shows that the listing accepts either and strips it from the
  // name. Creating b before A shows that the answer's order, A then b, is not the order of
  // creation.
  for (const char* name : {"b.QUILLMARK", "A.quillmark"}) {
    app.ok("open_or_create_notebook", path_req(shelf / name));
  }
  // The expected ids are read from the manifests on disk, as the program chose them when it
  // created the notebooks.
  const Json a_id =
      Json::parse(qm::testing::read_text(shelf / "A.quillmark" / "format.json"))["notebook_id"];
  const Json b_id =
      Json::parse(qm::testing::read_text(shelf / "b.QUILLMARK" / "format.json"))["notebook_id"];

  // Rows worth knowing before changing the checks: "  Trip " is trimmed and given its ending; a
  // relative root together with ".hidden" reports the name, so the name is checked first; and a
  // folder that does not exist is an error when resolving a new path but an empty list when
  // listing.
  struct Case {
    std::string cmd;
    Json args;
    std::string answer;  // "ok" or "err", then the value
    Json value;
  } cases[] = {
      {"resolve_new_notebook_path",
       {{"root", shelf.string()}, {"name", "  Trip "}},
       "ok",
       (shelf / "Trip.quillmark").string()},
      {"resolve_new_notebook_path",
       {{"root", (notebooks_ / "gone").string()}, {"name", "Trip"}},
       "err",
       "container_root rejected: canonicalize_failed"},
      {"resolve_new_notebook_path",
       {{"root", "relative"}, {"name", ".hidden"}},
       "err",
       "notebook_name rejected: leading_dot"},
      {"resolve_new_notebook_path",
       {{"root", shelf.string()}, {"name", "a\\b"}},
       "err",
       "notebook_name rejected: separator"},
      {"resolve_new_notebook_path",
       {{"root", shelf.string()}, {"name", std::string(121, 'x')}},
       "err",
       "notebook_name rejected: too_long"},
      {"resolve_new_notebook_path",
       {{"root", shelf.string()}},
       "err",
       "invalid args `name` for command `resolve_new_notebook_path`: command "
       "resolve_new_notebook_path missing required key name"},
      {"list_notebooks_in_root",
       {{"root", shelf.string()}},
       "ok",
       Json::array(
           {{{"name", "A"}, {"path", (shelf / "A.quillmark").string()}, {"notebook_id", a_id}},
            {{"name", "b"}, {"path", (shelf / "b.QUILLMARK").string()}, {"notebook_id", b_id}}})},
      {"list_notebooks_in_root", {{"root", (notebooks_ / "gone").string()}}, "ok", Json::array()},
      {"list_notebooks_in_root",
       {{"root", "Shelf"}},
       "err",
       "container_root rejected: relative_path"},
      {"list_notebooks_in_root",
       {{"root", shelf.string() + "/./x"}},
       "err",
       "container_root rejected: dot_segment"},
      {"get_notebook_storage_root", Json::object(), "ok", nullptr},
  };
  for (const auto& c : cases) {
    const Json answer = app.call(c.cmd, c.args);
    // The fallback text keeps a missing key apart from a null value. For
    // `get_notebook_storage_root` the expected value is null itself, so a null default would let
    // an error answer pass as a success.
    EXPECT_EQ(answer.value(c.answer, Json("(missing)")), c.value)
        << c.cmd << " " << c.args.dump() << " -> " << answer.dump();
  }
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(NotebookCommandsTest, HealthOfASoundAndADamagedNotebookAndItsRepair) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  Headless app(data_.path());
  EXPECT_EQ(app.ok("health_check", {{"req", {{"message", "ping"}}}}),
            (Json{{"status", "ok"}, {"echo", "echo: ping"}}));
  EXPECT_EQ(app.err("check_notebook_health", {{"req", Json::object()}}), "no active notebook");
  app.ok("open_or_create_notebook", path_req(trip));
  const Json sound = Json::parse(R"({"findings":[],"has_critical":false})");
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", Json::object()}}), sound);
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", {{"quick", true}}}}), sound);

  // Damage beside the running program: a blob that claims three references
  // and has none, and a content file without a blob row.
  const std::string kept(64, 'a');
  const std::string orphan(64, 'b');
  // The row is written over a second connection while the program has the database open. It gives
  // the blob a size of 1, which fits the one-byte file written below, so the reference count is
  // the only thing wrong with it.
  qm::testing::exec_sql_on_file(trip / "notebook.db",
                                "INSERT INTO blobs(hash, size_bytes, refcount, created_at, "
                                "updated_at) VALUES ('" +
                                    kept + "', 1, 3, 1, 1)");
  // A content file lies two folders deep, named after the first and second pair of characters of
  // its hash: "aaaa..." belongs in aa/aa and "bbbb..." in bb/bb.
  const fs::path store = trip / "blobs" / "sha256";
  fs::create_directories(store / "aa" / "aa");
  fs::create_directories(store / "bb" / "bb");
  qm::testing::write_text(store / "aa" / "aa" / (kept + ".bin"), "k");
  qm::testing::write_text(store / "bb" / "bb" / (orphan + ".bin"), "o");

  // A quick check runs no blob audit; a request without `quick` is a full check.
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", {{"quick", true}}}}), sound);
  const Json damaged = app.ok("check_notebook_health", {{"req", Json::object()}});
  // Both findings are warnings, so `has_critical` stays false although the notebook is damaged.
  // The detail names a blob by the first eight characters of its hash.
  const Json findings = Json::parse(R"json({"findings":[
      {"check":"blob_refcount","severity":"warning","detail":"1 blob(s) claim MORE references than exist, so their space is never reclaimed (aaaaaaaa)","repairable":true},
      {"check":"blob_orphan_file","severity":"warning","detail":"1 content file(s) have no blob record and are taking up space (bbbbbbbb)","repairable":true}],
      "has_critical":false})json");
  EXPECT_EQ(damaged, findings) << damaged.dump();

  // A plan must spell out each of its four steps; leaving out `vacuum` is refused and not taken as
  // false. The missing backup file checked next shows that the request was turned down before the
  // repair touched the folder.
  EXPECT_EQ(app.err("repair_notebook", {{"req",
                                         {{"plan",
                                           {{"recompute_refcounts", true},
                                            {"remove_orphan_files", true},
                                            {"rebuild_search_index", false}}}}}}),
            "invalid args `req` for command `repair_notebook`: missing field `vacuum`");
  EXPECT_FALSE(fs::exists(trip / "notebook.db.bak-repair"));

  const Json outcome = app.ok("repair_notebook", {{"req",
                                                   {{"plan",
                                                     {{"recompute_refcounts", true},
                                                      {"remove_orphan_files", true},
                                                      {"vacuum", true},
                                                      {"rebuild_search_index", true}}}}}});
  // This has to be an ASSERT, because `fs::file_size` below throws when the file does not exist.
  ASSERT_TRUE(fs::exists(trip / "notebook.db.bak-repair"));
  Json expected = Json::parse(R"({"refused":null,"detail":"the repair completed","backup_bytes":0,
      "refcounts_corrected":1.0,"orphan_files_removed":1.0,"vacuumed":true,
      "search_index_rebuilt":true,"required_bytes":null,"available_bytes":null,
      "remaining":{"findings":[],"has_critical":false}})");
  // The size of the backup is not known beforehand, so the placeholder 0 is replaced by the size
  // on disk. nlohmann compares numbers by value across integer and floating types, so 1.0 in the
  // expected text also matches a plain 1.
  expected["backup_bytes"] = static_cast<double>(fs::file_size(trip / "notebook.db.bak-repair"));
  EXPECT_EQ(outcome, expected) << outcome.dump();
  EXPECT_FALSE(fs::exists(store / "bb" / "bb" / (orphan + ".bin")));
  // Recounting takes the blob's claim from 3 down to the 0 references that exist, but its file
  // stays because a row still names it. Only the file without a row counts as an orphan.
  EXPECT_TRUE(fs::exists(store / "aa" / "aa" / (kept + ".bin")));
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", Json::object()}}), sound);
  EXPECT_EQ(app.finish(), 0);

  // Earlier full checks of the sound notebook logged `findings=0`, so this prefix matches only the
  // check made between the damage and the repair.
  EXPECT_EQ(count_events("notebook_health_checked depth=full findings=2 critical=0 "
                         "checks=blob_refcount,blob_orphan_file"),
            1u);
  EXPECT_EQ(count_events("notebook_repaired refused=none refcounts=1 orphans=1 vacuumed=true "
                         "search_rebuilt=true remaining=0"),
            1u);
}

// ---- folders from elsewhere, and commands killed midway or overlapping ----------

// The bundle lock holds while the notebook is open, whatever happens to the
// lock file's name: deleted, it lets no second process in; a link is never
// followed, so nothing is created where it points.
TEST_F(NotebookCommandsTest, TheBundleLockOutlivesItsFileAndFollowsNoLink) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  const fs::path lock_file = trip / ".quillmark.lock";
  qm::testing::TempDir other_data;
  {
    Headless first(data_.path());
    Headless second(other_data.path());
    first.ok("open_or_create_notebook", path_req(trip));
    // With the name gone, a second process could create and lock a fresh file of its own. The
    // refusal that follows shows that exclusion does not rest on that file alone.
    fs::remove(lock_file);
    EXPECT_EQ(second.err("open_notebook", path_req(trip)),
              "notebook bundle is locked by another process");
    EXPECT_EQ(first.finish(), 0);
    EXPECT_EQ(second.ok("open_notebook", path_req(trip))["root_nodes"][0]["name"], "Trip");
    EXPECT_EQ(second.finish(), 0);
  }
  // The name has to be free before the link can be made, as `create_symlink` fails on an existing
  // one. `fs::remove` is content if there is nothing to delete.
  fs::remove(lock_file);
  const fs::path target = dir_ / "planted";
  fs::create_symlink(target, lock_file);
  Headless app(data_.path());
  // Error 40 is Linux's ELOOP, which opening a link yields when the caller asks not to follow it.
  // The expected text is therefore tied to that platform.
  EXPECT_EQ(app.err("open_notebook", path_req(trip)),
            "notebook io error during open_lock_file: Too many levels of symbolic links (os "
            "error 40)");
  EXPECT_EQ(app.finish(), 0);
  // `symlink_status` looks at the name itself, so even a dangling link created at the target would
  // be noticed, where a plain `exists` would follow it and report nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// A `notebook.db` that is a link is refused like a database that cannot be
// opened; the database it points at is not touched.
TEST_F(NotebookCommandsTest, ALinkedDatabaseIsRefusedAndTheLinkedOneLeftAlone) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  create_through_program(trip);
  const fs::path foreign = dir_ / "foreign.db";
  {
    // The outside database is a valid one with a single table and SQLite's default `user_version`
    // of 0. Had the program followed the link and set up its own schema, the table list or the
    // version read at the end would have changed.
    auto db = sqlite::Database::open(foreign, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db.has_value());
    qm::testing::exec_sql(*db, "CREATE TABLE mine(x)");  // user_version 0
  }
  // The write-ahead log and shared-memory files go along with the database, so that nothing of the
  // old one is left beside the link. Those that do not exist are passed over without an error.
  for (const char* ending : {"", "-wal", "-shm"})
    fs::remove(trip / ("notebook.db" + std::string(ending)));
  fs::create_symlink(foreign, trip / "notebook.db");

  Headless app(data_.path());
  EXPECT_EQ(app.err("open_notebook", path_req(trip)), "sqlite error: unable to open database file");
  EXPECT_EQ(app.ok("is_notebook_open"), false);
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(
      qm::testing::query_text_on_file(foreign, "SELECT group_concat(name) FROM sqlite_schema"),
      "mine");
  EXPECT_EQ(qm::testing::user_version_of(foreign), "0");
}

// A manifest over 64 KiB is malformed, however sound its first bytes: the
// open refuses it and the listing of its folder leaves it out.
TEST_F(NotebookCommandsTest, AManifestOver64KiBIsMalformed) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  create_through_program(trip);
  const fs::path manifest = trip / "format.json";
  const std::string text = qm::testing::read_text(manifest);
  // The padding brings the file to 65537 bytes, one more than allowed: a manifest of 300 bytes
  // gets 65237 spaces. Spaces after a JSON value are legal, so the size is the only ground for
  // refusing it.
  qm::testing::write_text(manifest, text + std::string(64 * 1024 + 1 - text.size(), ' '));

  Headless app(data_.path());
  EXPECT_EQ(app.err("open_notebook", path_req(trip)),
            "notebook bundle is invalid: malformed_manifest: larger than 65536 bytes");
  // Trip is the only entry in this folder, so leaving it out makes the list empty; the listing
  // itself still succeeds.
  EXPECT_EQ(app.ok("list_notebooks_in_root", {{"root", notebooks_.string()}}), Json::array());
  EXPECT_EQ(app.finish(), 0);
}

// A create killed in its first moments leaves its lock file and perhaps its
// manifest's temporary file; the folder can still be made a notebook, and
// the leftovers are cleared. Anything else in the folder still refuses.
TEST_F(NotebookCommandsTest, AFolderLeftByAnInterruptedCreateCanStillBeCreated) {
  // What counts as a leftover is the exact form of the name: ".tmp" and six more characters.
  // ".tmpA1b2C" has only five, so it is treated like a file of the user's and the create is
  // refused.
  struct Case {
    const char* name;
    std::vector<std::string> files;
    bool created;
  } cases[] = {
      {"lock file only", {".quillmark.lock"}, true},
      {"lock file and manifest temporary", {".quillmark.lock", ".tmpA1b2C3"}, true},
      {"manifest temporary only", {".tmpZz9Yy8"}, true},
      {"a file of the user's beside them", {".quillmark.lock", ".tmpA1b2C3", "notes.txt"}, false},
      {"a name only like a temporary", {".quillmark.lock", ".tmpA1b2C"}, false},
  };
  Headless app(data_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = notebooks_ / (std::string(c.name) + ".quillmark");
    fs::create_directory(folder);
    // The content is JSON cut off in the middle, as a write that was interrupted would leave it.
    // The program must go by the names and not try to read these files.
    for (const std::string& f : c.files) qm::testing::write_text(folder / f, "{\"format\": \"quil");
    if (c.created) {
      const Json opened = app.ok("open_or_create_notebook", path_req(folder));
      // The folder is named after the case, and a new root takes the folder's name without its
      // ending, so the answer must show the case's own name.
      EXPECT_EQ(opened["root_nodes"][0]["name"], c.name);
      EXPECT_TRUE(fs::is_regular_file(folder / "format.json"));
      for (const std::string& f : c.files) {
        // After the create the lock file is still there, since the open notebook uses it, while
        // the temporary is gone. In the case without a lock file beforehand only the temporary is
        // looked at.
        EXPECT_EQ(fs::exists(folder / f), f == ".quillmark.lock") << f;
      }
    } else {
      EXPECT_EQ(app.err("open_or_create_notebook", path_req(folder)),
                "refusing to initialize a notebook in a non-empty, non-Quillmark directory");
      EXPECT_FALSE(fs::exists(folder / "format.json"));
    }
  }
  EXPECT_EQ(app.finish(), 0);
}

// Builds a plan with all four fields, since a missing one is refused. Vacuum and index rebuild
// stay off, so a test sees the effect of the recount or the sweep alone.
Json repair_req(bool recount, bool sweep) {
  return {{"req",
           {{"plan",
             {{"recompute_refcounts", recount},
              {"remove_orphan_files", sweep},
              {"vacuum", false},
              {"rebuild_search_index", false}}}}}};
}

// A linked `blobs` (or `blobs/sha256`) may point anywhere: what it holds is
// reported, and a repair deletes none of it.
TEST_F(NotebookCommandsTest, ARepairDeletesNothingThroughALinkedBlobFolder) {
  // The two cases put the link at different depths, because a check on the last folder alone would
  // miss a link higher up. In both, the program reaches the same outside files by way of
  // blobs/sha256.
  struct Case {
    const char* name;
    fs::path link;    // inside the notebook
    fs::path target;  // what the link points at, relative to the outside folder
  } cases[] = {
      {"linked blobs", "blobs", ""},
      {"linked sha256", "blobs/sha256", "sha256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qm::testing::TempDir outside;
    const fs::path trip = notebooks_ / (std::string(c.name) + ".quillmark");
    const std::vector<fs::path> victims = {
        outside / "sha256" / "ab" / "cd" / (std::string(64, 'a') + ".bin"),
        outside / "sha256" / "ef" / "01" / (std::string(64, 'b') + ".bin"),
    };
    for (const fs::path& v : victims) {
      fs::create_directories(v.parent_path());
      qm::testing::write_text(v, "not the notebook's");
    }
    Headless app(data_.path());
    app.ok("open_or_create_notebook", path_req(trip));
    fs::remove_all(trip / "blobs");
    // The folder above the link must exist first. For "blobs" that is the notebook itself and
    // nothing is created; for "blobs/sha256" it makes a real `blobs` folder to hold the link.
    fs::create_directories((trip / c.link).parent_path());
    fs::create_directory_symlink(outside / c.target, trip / c.link);

    const Json health = app.ok("check_notebook_health", {{"req", Json::object()}});
    // Two outside files are found but make one finding, as findings are grouped by check. The
    // ASSERT guards the index on the next line.
    ASSERT_EQ(health["findings"].size(), 1u) << health.dump();
    EXPECT_EQ(health["findings"][0]["check"], "blob_orphan_file");
    const Json outcome = app.ok("repair_notebook", repair_req(false, true));
    // The sweep was asked for and the files were reported, yet the count is 0: the repair carries
    // on without an error and simply leaves them. The loop after the exit confirms it on disk.
    EXPECT_EQ(outcome["orphan_files_removed"], 0) << outcome.dump();
    EXPECT_EQ(app.finish(), 0);
    for (const fs::path& v : victims) EXPECT_TRUE(fs::exists(v)) << v;
  }
}

// A repair killed while it writes its protective copy (here by the file size
// limit, SIGXFSZ) leaves the copy of the repair before it in place, and the
// next repair clears what the killed one left.
TEST_F(NotebookCommandsTest, ARepairKilledWhileCopyingKeepsTheEarlierCopy) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  const fs::path copy = trip / "notebook.db.bak-repair";
  create_through_program(trip);
  // A database well over the size limit below.
  qm::testing::exec_sql_on_file(trip / "notebook.db",
                                "CREATE TABLE filler(b BLOB); "
                                "INSERT INTO filler VALUES (randomblob(4194304))");
  {
    Headless app(data_.path());
    app.ok("open_notebook", path_req(trip));
    EXPECT_EQ(app.ok("repair_notebook", repair_req(true, false))["refused"], nullptr);
    EXPECT_EQ(app.finish(), 0);
  }
  // The size of the first, complete copy is the yardstick for the killed run. It is well over 4
  // MiB because of the filler, so a copy cut off at the 1 MiB limit could not be mistaken for it.
  const std::uintmax_t earlier = fs::file_size(copy);
  {
    // The program is started under `prlimit`, which caps files it writes at 1048576 bytes. Going
    // past the cap raises SIGXFSZ, whose default action ends the process; the core limit of 0
    // keeps it from leaving a dump.
    Headless app(data_.path(), {"prlimit", "--fsize=1048576", "--core=0", "--"});
    app.ok("open_notebook", path_req(trip));
    // `send` does not wait for an answer, and none can come, because the program dies while it
    // carries out this command. `ok` would be the wrong call here.
    app.send("repair_notebook", repair_req(true, false));
    // A death by signal is reported as 128 plus the signal's number, as shells do. Any other
    // status would mean the copy fitted under the limit and the test proved nothing.
    EXPECT_EQ(app.finish(), 128 + SIGXFSZ) << "the copy was to be cut short";
  }
  EXPECT_EQ(fs::file_size(copy), earlier);
  // Size alone would not show a copy overwritten in place, so its pages and its schema version are
  // checked as well.
  EXPECT_EQ(qm::testing::query_text_on_file(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(qm::testing::user_version_of(copy), "18");

  Headless app(data_.path());
  app.ok("open_notebook", path_req(trip));
  EXPECT_EQ(app.ok("repair_notebook", repair_req(true, false))["refused"], nullptr);
  EXPECT_EQ(app.finish(), 0);
  // The killed run may leave a partly written temporary behind. After one more successful repair
  // no name in the notebook folder may contain ".tmp".
  for (const std::string& name : qm::testing::names_in(trip)) {
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  }
}

// Opens and shutdown records overlapping in one process: every open waits for
// the close before it, so none is refused by this process's own lock.
TEST_F(NotebookCommandsTest, OverlappingOpensAndClosesInOneProcessAreNeverRefused) {
  const fs::path trip = notebooks_ / "Trip.quillmark";
  Headless app(data_.path());
  // The notebook is created and answered for before the burst, so no plain `open_notebook` among
  // the requests can fail for want of a manifest.
  app.ok("open_or_create_notebook", path_req(trip));
  const Json shutdown = {{"req", {{"flush_ok", true}, {"failed_stores", 0}, {"timed_out", false}}}};
  std::vector<int> opens;
  // The 800 requests go out without waiting for answers, which lets opens and closes overlap.
  // Every third open, starting with the first, is the creating kind: 134 of the 400, with 266
  // plain ones. Only the ids of the opens are kept, as the answers of the shutdowns are not
  // judged.
  for (int i = 0; i < 400; ++i) {
    opens.push_back(app.send(i % 3 ? "open_notebook" : "open_or_create_notebook", path_req(trip)));
    app.send("record_shutdown", shutdown);
  }
  std::map<std::string, int> outcomes;
  for (const int id : opens) {
    const Json answer = app.answer(id);
    // Failures are grouped by their error text, so a broken run prints each distinct refusal with
    // its count, and a good one has the single entry "ok" with 400.
    ++outcomes[answer.contains("ok") ? "ok" : answer.value("err", Json()).dump()];
  }
  EXPECT_EQ(outcomes, (std::map<std::string, int>{{"ok", 400}}));
  EXPECT_EQ(app.finish(), 0);
}

// A value taken from a notebook reads back as that one value in the audit
// trail: a leading quote does not swallow the fields after it.
TEST_F(NotebookCommandsTest, AuditFieldsFromANotebookCannotBeMisread) {
  const fs::path future = notebooks_ / "Future.quillmark";
  fs::create_directory(future);
  ASSERT_TRUE(NotebookBundle::create(future).has_value());
  Json manifest = Json::parse(qm::testing::read_text(future / "format.json"));
  // The id becomes a quote followed by x. Written out bare, the quote would look like the start of
  // a quoted value running on into the next field.
  manifest["notebook_id"] = "\"x";
  qm::testing::write_text(future / "format.json", manifest.dump(2));
  // The unsupported version makes the open fail with an event that carries the manifest's
  // `notebook_id`, which is how the odd value gets into the audit trail.
  qm::testing::set_user_version(future / "notebook.db", 20);

  Headless app(data_.path());
  EXPECT_EQ(app.err("open_notebook", path_req(future)),
            "notebook schema_version 20 is newer than this build supports");
  EXPECT_EQ(app.finish(), 0);
  // The raw text of the trail is searched here, because the quoting on the line is the thing being
  // tested: the id must appear in quotes with its own quote escaped.
  EXPECT_NE(testing::audit_trail(data_.path())
                .find(R"(op="schema_rejected_too_new" fields=notebook_id="\"x" observed=20 )"
                      R"(max_supported=1)"
                      "\n"),
            std::string::npos)
      << testing::audit_trail(data_.path());
}

TEST_F(NotebookCommandsTest, AHealthCheckTakesQuickAsAnOptionalField) {
  Headless app(data_.path());
  app.ok("open_or_create_notebook", path_req(notebooks_ / "Trip.quillmark"));
  const Json sound = Json::parse(R"({"findings":[],"has_critical":false})");
  // null or absent is none: a full check; the array form must hold the field.
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", {{"quick", nullptr}}}}), sound);
  // A request may also be given as an array with its fields by position. There a null element
  // stands for an absent `quick`, but the element itself cannot be left out, so the empty array is
  // refused.
  EXPECT_EQ(app.err("check_notebook_health", {{"req", Json::array()}}),
            "invalid args `req` for command `check_notebook_health`: invalid length 0, expected "
            "struct CheckNotebookHealthRequest with 1 element");
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", Json::array({nullptr})}}), sound);
  EXPECT_EQ(app.ok("check_notebook_health", {{"req", Json::array({true})}}), sound);
  EXPECT_EQ(app.finish(), 0);

  std::vector<std::string> checks;
  for (const std::string& e : audit_events()) {
    if (e.starts_with("notebook_health_checked")) checks.push_back(e);
  }
  // Four health requests follow one another but only three events are expected, since the refused
  // empty array never reached the check. The depths show how the others were read: null and [null]
  // as full, [true] as quick.
  EXPECT_EQ(checks, (std::vector<std::string>{
                        "notebook_health_checked depth=full findings=0 critical=0 checks=",
                        "notebook_health_checked depth=full findings=0 critical=0 checks=",
                        "notebook_health_checked depth=quick findings=0 critical=0 checks=",
                    }));
}

}  // namespace
}  // namespace qm::desktop
