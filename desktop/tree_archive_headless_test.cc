// Process-level tests of archiving, retrieving and snapshotting nodes: the
// real `quillmark --headless` on real notebooks whose trees are built with
// `insert_node`, rows inspected with the sqlite3 shell, sidecars read (and
// damaged) with python3's tarfile, and the events read from the day's audit
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::tree_archive_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::kNodeRowJson;
using testing::ok_text;
using testing::sql_text;

// A read-only notebook is refused in two wordings: `archive_node` and `retrieve_node` answer this
// one, `migrate_node` the next.
constexpr std::string_view kReadOnlyArchive = "read_only: notebook is open read-only";
constexpr std::string_view kReadOnlyStore =
    "notebook bundle is open in read-only mode (forward-compat drift)";
// Followed by the id of the node the refusal is about: the node itself for a rename, a move or a
// delete, the intended parent for an insert.
constexpr std::string_view kArchivedMessage = "node is in an archived subtree (immutable): ";

// What `argv` prints on standard output, its lines joined by "\n".
std::string run(const std::vector<std::string>& argv) {
  // The child's output is read to its end before the wait, so a child with much to print is not
  // left blocked on a full pipe.
  testing::ChildProcess child(argv, {});
  std::string out;
  while (auto line = child.read_line()) {
    // The newline goes between lines and not after the last, so a single value compares directly,
    // as in `archived_flag(g) == "1"`.
    if (!out.empty()) out += '\n';
    out += *line;
  }
  // A failing tool marks the test failed but does not end it; the message carries the last
  // argument, which is the statement for `sql` and the path for `snapshot`.
  EXPECT_EQ(child.wait(), 0) << argv.back() << "\n" << child.stderr_text();
  return out;
}

// Each line of a sidecar's "nodes.jsonl" as "id is_archived", in file order.
constexpr std::string_view kReadSnapshot =
    "import json, sys, tarfile\n"
    "with tarfile.open(sys.argv[1]) as t:\n"
    "    for line in t.extractfile('nodes.jsonl').read().decode().splitlines():\n"
    "        n = json.loads(line)\n"
    "        print(n['id'], str(n['is_archived']).lower())\n";

// Rewrites a sidecar with one byte of "nodes.jsonl" changed (its size and
// the manifest as they were).
constexpr std::string_view kDamageSnapshot =
    "import io, sys, tarfile\n"
    "with tarfile.open(sys.argv[1]) as t:\n"
    "    members = [(m, t.extractfile(m).read()) for m in t.getmembers()]\n"
    "with tarfile.open(sys.argv[1], 'w:gz') as t:\n"
    "    for m, data in members:\n"
    "        if m.name == 'nodes.jsonl':\n"
    "            data = data.replace(b'Days', b'Dayz', 1)\n"
    "        t.addfile(m, io.BytesIO(data))\n";

Json node_ref(std::string_view id) { return {{"req", {{"node_id", id}}}}; }
// Without a note the request still carries the key, with a JSON null as its value.
Json archive_req(std::string_view id, std::string_view reason, const Json& note = nullptr) {
  return {{"req", {{"node_id", id}, {"reason", reason}, {"note", note}}}};
}
// The new node goes last among its siblings, so insertion order is sibling order.
Json insert(std::string_view kind, const Json& parent, std::string_view name) {
  return {{"req",
           {{"kind", kind},
            {"parent_id", parent},
            {"name", name},
            {"position", {{"type", "append"}}}}}};
}

// Each test drives the program through Headless and checks its answers against three things read
// without it: the rows by the sqlite3 shell, the sidecars under ".archive" by python3 or tar, and
// the audit events. The helpers here wrap those readings.
class ArchiveCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook; answers its root's id.
  std::string open(Headless& app) { return open_trip(app); }
  std::string add(Headless& app, std::string_view kind, const std::string& parent,
                  std::string_view name) {
    // The answer's id is what the later requests, row lookups and sidecar paths are built from.
    return app.ok("insert_node", insert(kind, parent, name))["id"].get<std::string>();
  }

  std::string sql(const std::string& statement) const {
    // A separate process reads the database while the program may have it open; the timeout makes
    // it wait up to five seconds for a lock instead of failing at once. With -bail an SQL error
    // ends the shell with a failing status, which `run` reports.
    return run({"sqlite3", "-batch", "-bail", "-cmd", ".timeout 5000", db_.string(), statement});
  }
  std::string row_text(std::string_view id) const {
    // SQLite builds the JSON itself, so a command's answer can be compared with the stored row as
    // text. Call it after the command, since it shows the row as it is now.
    return sql("SELECT " + std::string(kNodeRowJson) + " FROM nodes WHERE id = " + sql_text(id));
  }
  std::string archived_flag(std::string_view id) const {
    return sql("SELECT is_archived FROM nodes WHERE id = " + sql_text(id));
  }
  std::string tree_state() const {
    // One string for the whole table, to be compared before and after commands that must change
    // nothing; updated_at is in it, so that a row rewritten with the same values shows as well.
    return sql(
        "SELECT group_concat(id || name || parent_id || position || is_archived || "
        "updated_at) FROM nodes");
  }
  static std::string snapshot(const fs::path& sidecar) {
    // Gives "id true" or "id false" per node, with the flag as it stood when the snapshot was
    // written, not as it is in the database now.
    return run({"python3", "-c", std::string(kReadSnapshot), sidecar.string()});
  }
  // Named after the archived node alone: the nodes below it are inside this file and get none of
  // their own.
  fs::path sidecar(std::string_view id) const { return archive_ / (std::string(id) + ".tar.gz"); }
  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.hierarchy_mutation");
  }
  std::vector<std::string> events_after(std::size_t count) const {
    // `count` must come from an earlier `events().size()` in the same test: the tests take it
    // after building their tree, which leaves the inserts' events out, and a count above the
    // present size would be out of range.
    std::vector<std::string> all = events();
    return {all.begin() + static_cast<std::ptrdiff_t>(count), all.end()};
  }

  // The base class is constructed first, so `trip_` is already set here. The folder itself is not
  // created by this.
  const fs::path archive_ = trip_ / ".archive";
};

// Archiving a group must write the snapshot, mark the group's own row and then refuse changes to
// what lies below it.
TEST_F(ArchiveCommandsTest, AnArchivedGroupIsSnapshottedAndFrozen) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string p = add(app, "page", g, "Day 1");
  const std::string sub = add(app, "group", g, "Week");
  const std::size_t before = events().size();

  // The answer is kept before the row is read: inside one comparison the order of the two calls
  // would not be fixed.
  const std::string answer = app.text("archive_node", archive_req(g, "superseded"));
  EXPECT_EQ(answer, ok_text(row_text(g)));
  EXPECT_EQ(archived_flag(g), "1");
  // The note was sent as null and is stored as NULL; the time is only checked to be set, as its
  // value differs from run to run.
  EXPECT_EQ(sql("SELECT archive_reason || '|' || coalesce(archive_note, 'null') || '|' || "
                "(archived_at > 0) FROM nodes WHERE id = " +
                sql_text(g)),
            "superseded|null|1");
  // The snapshot holds the rows as they were before the mark, sorted by id.
  std::vector<std::string> ids = {g, p, sub};
  // Ids are made by the program, so the order of creation says nothing about their order in the
  // file.
  std::ranges::sort(ids);
  std::string expected;
  // "false" for the group too: a snapshot taken after the mark would say "true" for it.
  for (const std::string& id : ids) expected += (expected.empty() ? "" : "\n") + id + " false";
  EXPECT_EQ(snapshot(sidecar(g)), expected);
  EXPECT_EQ(run({"tar", "-tzf", sidecar(g).string()}), "manifest.json\nnodes.jsonl");

  // Nothing inside the group changes any more.
  EXPECT_EQ(app.text("insert_node", insert("page", sub, "Day 2")),
            err_text(std::string(kArchivedMessage) + sub));
  EXPECT_EQ(app.text("rename_node", {{"req", {{"node_id", p}, {"new_name", "x"}}}}),
            err_text(std::string(kArchivedMessage) + p));
  EXPECT_EQ(
      app.text(
          "move_node",
          {{"req", {{"node_id", p}, {"new_parent_id", root}, {"position", {{"type", "append"}}}}}}),
      err_text(std::string(kArchivedMessage) + p));
  EXPECT_EQ(app.text("delete_node", node_ref(sub)), err_text(std::string(kArchivedMessage) + sub));
  // The root, the group, its page and its subgroup: neither the refused insert nor the refused
  // delete left a trace.
  EXPECT_EQ(sql("SELECT count(*) FROM nodes"), "4");
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(before);
  ASSERT_FALSE(written.empty());
  // Only the first event is compared, the archive's own; the refused edits came after it.
  EXPECT_EQ(written[0],
            "node_archived node_id=" + g + " kind=group parent_id=" + root + " reason=superseded");
}

TEST_F(ArchiveCommandsTest, RefusalsAndTheirEvents) {
  Headless app(data_.path());
  // The reason word is checked before anything else, with nothing open.
  EXPECT_EQ(app.text("archive_node", archive_req("x", "Other", "n")),
            err_text("invalid_lifecycle: invalid archive reason"));
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string p = add(app, "page", g, "Day 1");
  const std::string h = add(app, "group", root, "Trips");
  const std::string q = add(app, "page", h, "Rome");
  const std::size_t before = events().size();

  // "Other" with a capital is not the reason "other": the words are matched by case, and the note
  // given with it does not help.
  EXPECT_EQ(app.text("archive_node", archive_req(g, "Other", "n")),
            err_text("invalid_lifecycle: invalid archive reason"));
  // A note of blanks counts as no note.
  EXPECT_EQ(app.text("archive_node", archive_req(g, "other", "  ")),
            err_text("invalid_lifecycle: invalid lifecycle transition: the `other` reason "
                     "requires a note"));
  EXPECT_EQ(app.ok("archive_node", archive_req(g, "other", " why "))["is_archived"], true);
  // Sent as " why ", stored as "why": the blanks around a note are cut off.
  EXPECT_EQ(sql("SELECT archive_note FROM nodes WHERE id = " + sql_text(g)), "why");
  // The archived node itself and a node below it are refused differently: the group is "already
  // archived", while its page, which has no mark of its own, is in an archived subtree.
  EXPECT_EQ(app.text("archive_node", archive_req(g, "wrong")),
            err_text("already_archived: already archived: " + g));
  EXPECT_EQ(app.text("archive_node", archive_req(p, "wrong")),
            err_text(std::string(kArchivedMessage) + p));
  EXPECT_EQ(app.text("archive_node", archive_req("no-such-node", "wrong")),
            err_text("node not found: no-such-node"));

  // A group holding an archived page cannot be archived; the root can.
  EXPECT_EQ(app.ok("archive_node", archive_req(q, "irrelevant"))["is_archived"], true);
  // The text names the node that stands in the way, not the one that was asked for.
  EXPECT_EQ(app.text("archive_node", archive_req(h, "wrong")),
            err_text("archive scope contains an already-archived node: " + q));
  EXPECT_EQ(archived_flag(h), "0");
  // A refusal must not leave a snapshot behind, or a sidecar would exist for a group that is not
  // archived.
  EXPECT_FALSE(fs::exists(sidecar(h)));
  // By now the root has two archived nodes below it, g and q, which would stop a group.
  const std::string again = app.text("archive_node", archive_req(root, "wrong"));
  EXPECT_EQ(again, ok_text(row_text(root)));
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(before);
  // Nine requests were sent since `before` but eight events are written: one of the two
  // invalid_lifecycle refusals at the start leaves none. Index 5, the archive of q, is not
  // compared.
  ASSERT_EQ(written.size(), 8u);
  EXPECT_EQ(written[0], "node_archived node_id=" + g + " kind=<unknown> reason=invalid_lifecycle");
  EXPECT_EQ(written[1],
            "node_archived node_id=" + g + " kind=group parent_id=" + root + " reason=other");
  EXPECT_EQ(written[2], "node_archived node_id=" + g + " kind=group reason=already_archived");
  EXPECT_EQ(written[3], "node_archived node_id=" + p + " kind=<archived> reason=node_is_archived");
  EXPECT_EQ(written[4], "node_archived node_id=no-such-node kind=<unknown> reason=not_found");
  EXPECT_EQ(written[6],
            "node_archived node_id=" + h + " kind=group reason=scope_contains_archived");
  EXPECT_EQ(written[7], "node_archived node_id=" + root + " kind=notebook parent_id= reason=wrong");
}

// The limit counts levels below the node being archived, not below the root of the notebook, so
// the same tree is refused from the root and taken from one level down.
TEST_F(ArchiveCommandsTest, SixtyThreeLevelsBelowTheRootAreTakenSixtyFourAreNot) {
  Headless app(data_.path());
  const std::string root = open(app);
  std::vector<std::string> chain = {add(app, "group", root, "Level 1")};
  // Makes a chain of 64 nested groups: the last is 64 levels below the root, but 63 below the
  // first group.
  for (int level = 2; level <= 64; ++level) {
    chain.push_back(add(app, "group", chain.back(), "Level " + std::to_string(level)));
  }
  EXPECT_EQ(app.text("archive_node", archive_req(root, "wrong")),
            err_text("clone subtree exceeds max hierarchy depth at relative depth 64"));
  EXPECT_EQ(archived_flag(root), "0");
  EXPECT_EQ(app.ok("archive_node", archive_req(chain.front(), "wrong"))["is_archived"], true);
  // The script and the path are passed as $1 and $2, so neither needs quoting inside the command;
  // the "sh" before them fills $0. The 64 lines are the first group and the 63 levels under it.
  EXPECT_EQ(run({"sh", "-c", "python3 -c \"$1\" \"$2\" | wc -l", "sh", std::string(kReadSnapshot),
                 sidecar(chain.front()).string()}),
            "64");
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> written = events();
  ASSERT_GE(written.size(), 2u);
  // Counted from the end, since the inserts' events come first: the last event is the archive that
  // succeeded, the one before it the refusal. The size check above keeps the index from wrapping
  // below zero.
  EXPECT_EQ(written[written.size() - 2],
            "node_archived node_id=" + root + " kind=notebook reason=exceeds_max_depth");
}

// Clearing the mark does not depend on the sidecar: a group is retrieved with its file sound, gone
// or damaged, and the file decides only whether it is deleted and which further event is written.
TEST_F(ArchiveCommandsTest, RetrieveClearsTheMarkAndDeletesOnlyASoundSidecar) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string sound = add(app, "group", root, "Days");
  const std::string lost = add(app, "group", root, "Lost");
  // The name matters: kDamageSnapshot changes the first "Days" it finds to "Dayz". The length
  // stays the same, so the checksum is what gives the damage away.
  const std::string damaged = add(app, "group", root, "Days");
  const std::string inner = add(app, "page", damaged, "Day 1");
  for (const std::string& id : {sound, lost, damaged}) {
    ASSERT_EQ(app.ok("archive_node", archive_req(id, "wrong"))["is_archived"], true);
  }
  fs::remove(sidecar(lost));
  run({"python3", "-c", std::string(kDamageSnapshot), sidecar(damaged).string()});
  const std::size_t before = events().size();

  // The page lies in an archived group but has no mark of its own, and only the marked node can be
  // retrieved.
  EXPECT_EQ(app.text("retrieve_node", node_ref(inner)),
            err_text("not_archived: not archived: " + inner));
  const std::string sound_reply = app.text("retrieve_node", node_ref(sound));
  EXPECT_EQ(sound_reply, ok_text(row_text(sound)));
  EXPECT_FALSE(fs::exists(sidecar(sound)));
  const std::string lost_reply = app.text("retrieve_node", node_ref(lost));
  EXPECT_EQ(lost_reply, ok_text(row_text(lost)));
  const std::string damaged_reply = app.text("retrieve_node", node_ref(damaged));
  EXPECT_EQ(damaged_reply, ok_text(row_text(damaged)));
  // The damaged file is kept, although its group is live again.
  EXPECT_TRUE(fs::exists(sidecar(damaged)));
  // Five rows, the root, three groups and a page, each with flag 0 and neither reason nor time:
  // "0--".
  EXPECT_EQ(sql("SELECT group_concat(is_archived || coalesce(archive_reason, '-') || "
                "coalesce(archived_at, '-')) FROM nodes"),
            "0--,0--,0--,0--,0--");
  EXPECT_EQ(app.text("retrieve_node", node_ref(sound)),
            err_text("not_archived: not archived: " + sound));
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(before);
  // One event for the refused page, one for the sound group, two each for the lost and the damaged
  // one (the retrieval, then the trouble with the file), and one for retrieving the sound group a
  // second time: 1 + 1 + 2 + 2 + 1 = 7.
  ASSERT_EQ(written.size(), 7u);
  EXPECT_EQ(written[0], "node_retrieved node_id=" + inner + " kind=page reason=not_archived");
  EXPECT_EQ(written[1], "node_retrieved node_id=" + sound + " kind=group parent_id=" + root);
  EXPECT_EQ(written[2], "node_retrieved node_id=" + lost + " kind=group parent_id=" + root);
  EXPECT_EQ(written[3], "node_retrieved node_id=" + lost + " kind=group reason=sidecar_missing");
  EXPECT_EQ(written[4], "node_retrieved node_id=" + damaged + " kind=group parent_id=" + root);
  // The text between "reason=" and the checksum message is left open, so the two parts are looked
  // for separately.
  EXPECT_NE(written[5].find("node_retrieved node_id=" + damaged + " kind=group reason="),
            std::string::npos);
  EXPECT_NE(written[5].find("sidecar_corrupt: sha256_mismatch:nodes.jsonl"), std::string::npos)
      << written[5];
}

TEST_F(ArchiveCommandsTest, MigrateWritesASnapshotAndLeavesTheTree) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string p = add(app, "page", g, "Day 1");
  ASSERT_EQ(app.ok("archive_node", archive_req(g, "wrong"))["is_archived"], true);
  // Taken after the archive, so that the mark on g belongs to the state that must stay.
  const std::string stored = tree_state();
  const std::size_t before = events().size();

  // What follows the id in the file name is not known beforehand, so the test checks the start and
  // the end of the name and uses the path the command answered.
  const std::string prefix = (archive_ / ("migrate-" + g + "-")).string();
  const std::string of_group = app.ok("migrate_node", node_ref(g))["archive_path"];
  ASSERT_TRUE(of_group.starts_with(prefix)) << of_group;
  EXPECT_TRUE(of_group.ends_with(".tar.gz"));
  // The flag is each row's own: the group is marked, its page is not, although it lies in an
  // archived subtree.
  std::vector<std::string> lines = {g + " true", p + " false"};
  std::ranges::sort(lines);
  EXPECT_EQ(snapshot(of_group), lines[0] + "\n" + lines[1]);

  // A whole notebook with an archived group inside can be migrated; the three lines below are the
  // root, the group and its page.
  const std::string of_root = app.ok("migrate_node", node_ref(root))["archive_path"];
  ASSERT_TRUE(of_root.starts_with((archive_ / ("migrate-" + root + "-")).string())) << of_root;
  EXPECT_EQ(run({"sh", "-c", "python3 -c \"$1\" \"$2\" | wc -l", "sh", std::string(kReadSnapshot),
                 of_root}),
            "3");
  EXPECT_EQ(app.text("migrate_node", node_ref("no-such-node")),
            err_text("node not found: no-such-node"));
  EXPECT_EQ(tree_state(), stored);
  // The group's own sidecar stays beside the new file, so it can still be checked when the group
  // is retrieved.
  EXPECT_TRUE(fs::exists(sidecar(g)));
  EXPECT_EQ(app.finish(), 0);

  const std::vector<std::string> written = events_after(before);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], "node_migrated node_id=" + g +
                            " kind=group basename=" + fs::path(of_group).filename().string());
  EXPECT_EQ(written[1], "node_migrated node_id=" + root +
                            " kind=notebook basename=" + fs::path(of_root).filename().string());
  EXPECT_EQ(written[2], "node_migrated node_id=no-such-node kind=<unknown> reason=not_found");
}

// The nodes are chosen so that each command would have work to do: g is live and can be archived,
// p is archived and can be retrieved. The refusals therefore come from the read-only state alone.
TEST_F(ArchiveCommandsTest, AReadOnlyNotebookAnswersEachCommandsOwnText) {
  std::string g, p;
  {
    // The first program ends with this block, so the version below is changed while no program has
    // the notebook open.
    Headless app(data_.path());
    const std::string root = open(app);
    g = add(app, "group", root, "Days");
    p = add(app, "page", root, "Notes");
    ASSERT_EQ(app.ok("archive_node", archive_req(p, "wrong"))["is_archived"], true);
    EXPECT_EQ(app.finish(), 0);
  }
  // Makes the next program open the notebook read-only, as its answers show; the rows are left
  // alone.
  sql("PRAGMA user_version = 19");
  const std::string stored = tree_state();

  Headless app(data_.path());
  app.ok("open_notebook", {{"req", {{"path", trip_.string()}}}});
  EXPECT_EQ(app.text("archive_node", archive_req(g, "wrong")), err_text(kReadOnlyArchive));
  EXPECT_EQ(app.text("retrieve_node", node_ref(p)), err_text(kReadOnlyArchive));
  EXPECT_EQ(app.text("migrate_node", node_ref(g)), err_text(kReadOnlyStore));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(tree_state(), stored);
  // The refused retrieve must not delete the sidecar either.
  EXPECT_TRUE(fs::exists(sidecar(p)));
}

TEST_F(ArchiveCommandsTest, ALinkedArchiveFolderIsRefusedAndAFifoCannotHangRetrieve) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string h = add(app, "group", root, "Trips");

  const fs::path outside = dir_.path() / "outside";
  fs::create_directory(outside);
  // Has to come before the first archive that succeeds, since creating the link fails once
  // ".archive" exists.
  fs::create_directory_symlink(outside, archive_);
  EXPECT_EQ(app.text("archive_node", archive_req(g, "wrong")),
            err_text("archive io error: sidecar_escapes_archive_dir"));
  EXPECT_EQ(app.text("migrate_node", node_ref(g)),
            err_text("archive io error: sidecar_escapes_archive_dir"));
  // Neither command wrote through the link before it was refused.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(archived_flag(g), "0");
  // Removes the link itself and not the folder it points to.
  fs::remove(archive_);
  // A link whose target does not exist must be recognized as a link too: a plain test for
  // existence follows it and finds nothing. The check below shows that the target was not created
  // through it.
  fs::create_directory_symlink(dir_.path() / "missing", archive_);  // dangling
  EXPECT_EQ(app.text("archive_node", archive_req(g, "wrong")),
            err_text("archive io error: sidecar_escapes_archive_dir"));
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  // With the link gone, the archive of h can go ahead in a real folder.
  fs::remove(archive_);

  ASSERT_EQ(app.ok("archive_node", archive_req(h, "wrong"))["is_archived"], true);
  fs::remove(sidecar(h));
  // No process ever writes to this FIFO, so a plain blocking open for reading would wait forever
  // and the command would never answer.
  ASSERT_EQ(::mkfifo(sidecar(h).c_str(), 0600), 0);
  const std::string retrieved = app.text("retrieve_node", node_ref(h));
  EXPECT_EQ(retrieved, ok_text(row_text(h)));
  // What stands in the sidecar's place is left there, and the event below reports it as a missing
  // sidecar.
  EXPECT_TRUE(fs::is_fifo(sidecar(h)));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events().back(), "node_retrieved node_id=" + h + " kind=group reason=sidecar_missing");
}

// The catalog follows a group's archive and its retrieval: its page is
// listed under an archived ancestor, then as it was.
TEST_F(ArchiveCommandsTest, TheCatalogFollowsAnArchiveAndARetrieve) {
  Headless app(data_.path());
  const std::string root = open(app);
  const std::string g = add(app, "group", root, "Days");
  const std::string p = add(app, "page", g, "Day 1");
  // Gives the page's entry, or a JSON null when it is not found, so that the comparison fails with
  // a message instead of the test breaking off.
  const auto page_in_catalog = [&] {
    const Json entries = app.ok("get_notebook_catalog")["entries"];
    EXPECT_EQ(entries.size(), 1u);
    if (entries.size() != 1) return Json();
    for (const Json& page : entries[0]["pages"]) {
      if (page["id"] == p) return page;
    }
    return Json();
  };
  ASSERT_TRUE(app.call("archive_node", archive_req(g, "superseded")).contains("ok"));
  // ordered_json compares members in their order, so the place of "archived_ancestor" between the
  // name and the canvases is checked as well.
  EXPECT_EQ(
      page_in_catalog(),
      (Json{
          {"id", p}, {"name", "Day 1"}, {"archived_ancestor", true}, {"canvases", Json::array()}}));
  ASSERT_TRUE(app.call("retrieve_node", node_ref(g)).contains("ok"));
  // After the retrieval the member is gone altogether, not set to false.
  EXPECT_EQ(page_in_catalog(), (Json{{"id", p}, {"name", "Day 1"}, {"canvases", Json::array()}}));
  const std::vector<std::string> trail =
      testing::audit_events(data_.path(), "notebook_catalog.lifecycle_refresh_failed");
  // No failed refresh was recorded, so the two listings above did not come about in spite of one.
  EXPECT_EQ(trail, std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::desktop::tree_archive_headless_test
