// Process-level tests of `make_template` and `new_from_template`: the real
// `quillmark --headless` on real notebooks whose pages, groups and canvases
// are made with the earlier commands. What the commands wrote is read back
// with the sqlite3 shell (each reply compared with the stored row as SQLite
// writes it), the placeholder's hash with sha256sum, and the events from the
// day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::template_pages_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::err_text;
using testing::Headless;
using testing::ok_text;
using testing::req;
using testing::sql_text;

// Has the 8-4-4-4-12 form of a UUID, so the form check lets it through, yet no row carries it. A
// command given it therefore gets as far as the notebook guard, the lookup or the foreign key.
// Without its first character it becomes the malformed id.
constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";
// Must equal the program's placeholder content byte for byte, since both the blob file and its
// hash are compared with it. It is 29 characters long, which is the `size_bytes` expected below.
constexpr std::string_view kPlaceholder = "pellark:canvas:placeholder:v1";

Json make_req(std::string_view source) { return req({{"source_page_id", source}}); }
// The source need not carry the template flag; several tests pass an ordinary page here.
Json from_req(std::string_view source, std::string_view parent) {
  return req({{"template_page_id", source}, {"parent_id", parent}});
}

// The hash of the placeholder content as sha256sum computes it.
std::string placeholder_hash() {
  // `printf %s` adds no newline, so the digest covers exactly the placeholder's bytes; `echo`
  // would give another hash. The single quotes hold because the placeholder contains none.
  const testing::ProgramRun run = testing::run_program(
      {"sh", "-c", "printf %s '" + std::string(kPlaceholder) + "' | sha256sum"});
  EXPECT_EQ(run.status, 0);
  // sha256sum prints 64 hex digits and then the input's name; only the digits are kept.
  return run.out.substr(0, 64);
}

// A notebook "Trip.quillmark" holding the group "Days" with the pages "N"
// and "Other", made through the program, and one blob for canvases to stand
// on.
class TemplatePagesTest : public testing::TripNotebookTest {
 protected:
  // Call this before any helper that uses the ids below. The blob row is written with the shell
  // after the notebook exists, and must be there before `place` makes a canvas that refers to it.
  void open_new(Headless& app) {
    root_ = open_trip(app);
    days_ = append_node(app, "group", root_, "Days");
    n_ = append_node(app, "page", days_, "N");
    other_ = append_node(app, "page", days_, "Other");
    sql(testing::blob_row_sql(blob_));
  }
  // A canvas of `kind` on `page` at (x, 0), made through the program.
  std::string place(Headless& app, const std::string& page, std::string_view kind, int x,
                    std::string_view settings = "{}") {
    return testing::place_canvas(app, page, blob_,
                                 {.kind = kind, .x = x, .settings = settings})["id"];
  }
  // The command takes settings as a string, hence the dump. `ordered_json` keeps keys in the order
  // written, so the tests can compare the stored text exactly.
  static void set_settings(Headless& app, const std::string& page, const Json& settings) {
    app.ok("set_node_settings", req({{"node_id", page}, {"settings", settings.dump()}}));
  }
  // The id of the page a command answered, after checking that the reply is
  // exactly the stored row.
  std::string made(const std::string& reply) {
    // An error reply fails the test here and gives an empty id, instead of letting the JSON parser
    // throw on text it can't read.
    if (!reply.starts_with("\"ok\":")) {
      ADD_FAILURE() << reply;
      return "";
    }
    // Drops the five characters `"ok":`, leaving the bare row object.
    const std::string id = Json::parse(reply.substr(5))["id"];
    // The row is read by another process while the program still runs, so the command must have
    // committed before it replied. The comparison is of text: key order and number format count
    // too.
    EXPECT_EQ(reply, ok_text(sql("SELECT " + std::string(testing::kNodeRowJson) +
                                 " FROM nodes WHERE id = " + sql_text(id))));
    return id;
  }

  // `column` is pasted in as SQL, so it can be an expression as well as a name: "settings IS NULL"
  // gives "1" or "0". Only the id is quoted.
  std::string node(std::string_view id, std::string_view column) const {
    return sql("SELECT " + std::string(column) + " FROM nodes WHERE id = " + sql_text(id));
  }
  // "name:is_template" of the children of `parent`, in sibling order.
  std::string children(std::string_view parent) const {
    // The inner query sorts by position before the names are joined, so the string shows sibling
    // order, as in "N:0,Other:0" after `open_new`.
    return sql(
        "SELECT group_concat(name || ':' || is_template, ',') FROM (SELECT name, is_template FROM "
        "nodes WHERE parent_id = " +
        sql_text(parent) + " ORDER BY position)");
  }
  // The id of the canvas at `x` on `page` (copies keep their x).
  std::string at_x(std::string_view page, int x) const {
    // Relies on each canvas of a page having its own x. It is how a test finds the copy of a given
    // canvas, whose new id no reply tells.
    return sql("SELECT id FROM canvas_instances WHERE page_id = " + sql_text(page) +
               " AND x = " + std::to_string(x));
  }
  std::string canvas(std::string_view id, std::string_view column) const {
    return sql("SELECT " + std::string(column) +
               " FROM canvas_instances WHERE id = " + sql_text(id));
  }
  // Everything a failed command must leave as it was: the counts of pages,
  // canvases, groups and blobs, every node's settings and child count.
  std::string snapshot() const {
    // The coalesce matters: in SQLite NULL joined to text is NULL, and group_concat skips NULLs,
    // so a node without settings would drop out of the string unnoticed.
    return sql(
        "SELECT (SELECT count(*) FROM nodes) || ' ' || (SELECT count(*) FROM canvas_instances) || "
        "' ' || (SELECT count(*) FROM groups) || ' ' || (SELECT count(*) FROM blobs) || ' ' || "
        "(SELECT group_concat(id || '=' || coalesce(settings, 'NULL') || '/' || child_count || "
        "'/' || is_template, ',') FROM nodes)");
  }
  // The template commands' events and the archived check's, as "op fields".
  std::vector<std::string> template_events() const {
    // The audit file also holds the events of the commands that set up the notebook; the filter
    // drops those so that tests can compare whole lists. The archived reason is searched for
    // anywhere in the line, because that event comes under another operation's name.
    std::vector<std::string> out;
    for (std::string& e : testing::audit_events(data_.path(), "quillmark.hierarchy_mutation")) {
      if (e.starts_with("template_created") || e.starts_with("page_from_template") ||
          e.find("reason=node_is_archived") != std::string::npos) {
        out.push_back(std::move(e));
      }
    }
    return out;
  }

  const std::string blob_ = testing::blob_hash('a');
  // Empty until `open_new` or `reopen` work has been done by the test; the test of malformed ids
  // runs without a notebook and must not use them.
  std::string root_, days_, n_, other_;
};

// The second template gets the same name as the first, with no counter added: siblings may share a
// name, and only the ids tell them apart.
TEST_F(TemplatePagesTest, ATemplateGoesLastUnderTheSameParentEachTime) {
  Headless app(data_.path());
  open_new(app);
  const std::string first = made(app.text("make_template", make_req(n_)));
  const std::string second = made(app.text("make_template", make_req(n_)));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_NE(first, second);
  // Both templates follow "Other" instead of standing next to their source, and N itself keeps
  // flag 0.
  EXPECT_EQ(children(days_), "N:0,Other:0,N (template):1,N (template):1");
  // A source without settings gives a NULL column, not an empty object.
  EXPECT_EQ(node(first, "settings IS NULL"), "1");
  EXPECT_EQ(node(days_, "child_count"), "4");
  EXPECT_EQ(template_events(), (std::vector<std::string>{"template_created node_id=" + first,
                                                         "template_created node_id=" + second}));
}

// Follows two pictures through two copies, page to template and template to page, to show that the
// second copy neither restores nor changes what the first one emptied.
TEST_F(TemplatePagesTest, PicturesBecomePlaceholdersThatPagesFromTheTemplateKeep) {
  Headless app(data_.path());
  open_new(app);
  // Of these settings only the rotation survives emptying; the caption and scroll offset belong to
  // the content that is taken out.
  place(app, n_, "picture", 1, R"({"rotation":90,"caption":{"text":"x"},"scrollTopPx":3})");
  place(app, n_, "picture", 2, R"({"templateKeepContent":true,"rotation":180})");
  const std::string tmpl = made(app.text("make_template", make_req(n_)));
  // The parent differs from the template's own, so the test shows that the new page goes where the
  // request says.
  const std::string page = made(app.text("new_from_template", from_req(tmpl, root_)));
  EXPECT_EQ(app.finish(), 0);

  const std::string hash = placeholder_hash();
  // Blob files are sharded by hash: the first two hex digits name one directory, the next two a
  // directory inside it, and the full hash names the file.
  const fs::path file =
      trip_ / "blobs" / "sha256" / hash.substr(0, 2) / hash.substr(2, 2) / (hash + ".bin");
  EXPECT_EQ(testing::read_text(file), kPlaceholder);
  EXPECT_EQ(sql("SELECT size_bytes FROM blobs WHERE hash = " + sql_text(hash)), "29");

  for (const std::string& p : {tmpl, page}) {
    const std::string emptied = at_x(p, 1);
    EXPECT_EQ(canvas(emptied, "source_hash"), hash);
    EXPECT_EQ(canvas(emptied, "settings"), R"({"placeholder":true,"rotation":90})");
    const std::string kept = at_x(p, 2);
    EXPECT_EQ(canvas(kept, "source_hash"), blob_);
    // A kept picture retains its blob and its settings text unchanged, including the keep flag,
    // which reaches the final page too.
    EXPECT_EQ(canvas(kept, "settings"), R"({"templateKeepContent":true,"rotation":180})");
  }
  EXPECT_EQ(node(page, "name || '|' || is_template || '|' || parent_id"), "N|0|" + root_);
  EXPECT_EQ(children(root_), "Days:0,N:0");
  // The source page is left as it was.
  EXPECT_EQ(canvas(at_x(n_, 1), "source_hash"), blob_);
  EXPECT_EQ(template_events(), (std::vector<std::string>{"template_created node_id=" + tmpl,
                                                         "page_from_template node_id=" + page}));
}

// Canvas ids in `formTabOrder` must be translated to the ids of the copies, or the new page's tab
// order would point at the source page's canvases.
TEST_F(TemplatePagesTest, AFormTabOrderNamesEachNewPagesOwnCanvases) {
  Headless app(data_.path());
  open_new(app);
  const std::string first = place(app, n_, "rich_text", 1);
  const std::string second = place(app, n_, "sketch", 2);
  const std::string foreign = place(app, other_, "sketch", 3);
  // The list runs against the order of creation and has an id from another page in the middle, so
  // both reordering and a failure to drop foreign ids would show.
  set_settings(app, n_, {{"theme", "dark"}, {"formTabOrder", {second, foreign, first}}});
  const std::string tmpl = made(app.text("make_template", make_req(n_)));
  const std::string page = made(app.text("new_from_template", from_req(tmpl, days_)));
  EXPECT_EQ(app.finish(), 0);
  for (const std::string& p : {tmpl, page}) {
    // From second (x 2), foreign, first (x 1) there remain the copies at x 2 and x 1, in that
    // order. The page made from the template is translated afresh from the template's ids, and
    // unrelated keys such as the theme stay.
    const Json expected = {{"theme", "dark"}, {"formTabOrder", {at_x(p, 2), at_x(p, 1)}}};
    EXPECT_EQ(node(p, "settings"), expected.dump()) << p;
  }
  EXPECT_EQ(children(days_), "N:0,Other:0,N (template):1,N:0");
}

// One suffix is removed, with case respected, whether or not the source is flagged. A name that is
// nothing but the suffix leaves an empty name, which is refused.
TEST_F(TemplatePagesTest, NamesLoseOneTrailingTemplateSuffix) {
  Headless app(data_.path());
  open_new(app);
  const struct {
    std::string source_name;
    std::string reply;  // the new page's name, or the error
  } cases[] = {
      {"N", "N"},  // a page never marked as a template
      {"N (template)", "N"},
      {"N (template) (template)", "N (template)"},
      {"N (Template)", "N (Template)"},
      {" (template)", "invalid position: name_empty"},
  };
  for (const auto& c : cases) {
    const std::string source = append_node(app, "page", root_, c.source_name);
    const std::string reply = app.text("new_from_template", from_req(source, days_));
    // Expected errors are told from expected names by their first word, so no case may expect a
    // page name starting with "invalid".
    if (c.reply.starts_with("invalid")) {
      EXPECT_EQ(reply, err_text(c.reply)) << c.source_name;
    } else {
      EXPECT_EQ(node(made(reply), "name || '|' || is_template"), c.reply + "|0") << c.source_name;
    }
  }
  // The suffix " (template)" has 11 characters: 244 + 11 = 255 just fits, while 245 + 11 = 256 is
  // one too many.
  const std::string longest = append_node(app, "page", root_, std::string(244, 'a'));
  const std::string too_long = append_node(app, "page", root_, std::string(245, 'a'));
  const std::string tmpl = made(app.text("make_template", make_req(longest)));
  EXPECT_EQ(node(tmpl, "length(name)"), "255");
  const std::string before = snapshot();
  EXPECT_EQ(app.text("make_template", make_req(too_long)),
            err_text("invalid position: name_too_long"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TemplatePagesTest, NewPagesGoOnlyWhereAPageMayGo) {
  Headless app(data_.path());
  open_new(app);
  // Gives the source something to copy, so that a refused command leaving a canvas behind would
  // change the snapshot.
  place(app, n_, "picture", 1);
  app.ok("set_template_flag", req({{"node_id", n_}, {"is_template", true}}));
  const std::string shelf = append_node(app, "group", root_, "Shelf");
  // Archived only after it has been made, and before the snapshot, so that the archiving itself is
  // not counted as a change.
  app.ok("archive_node", req({{"node_id", shelf}, {"reason", "superseded"}}));
  const std::string before = snapshot();
  // An unknown parent is caught by the database's foreign key (787 is SQLite's extended code for
  // it), whereas a source that is missing or not a page is reported by name.
  const struct {
    std::string source, parent, message;
  } refused[] = {
      {n_, other_, R"(parent kind violation: kind "page" under parent_kind Some("page"))"},
      {n_, shelf, "node is in an archived subtree (immutable): " + shelf},
      {n_, std::string(kUnknownId),
       "sqlite constraint violation (extended_code=787): FOREIGN KEY constraint failed"},
      {days_, days_, "target is not a page"},
      {std::string(kUnknownId), days_, "page not found"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(app.text("new_from_template", from_req(r.source, r.parent)), err_text(r.message))
        << r.parent;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(app.finish(), 0);
  const std::string failed = "page_from_template reason=new_from_template_failed";
  // Five refusals give five failure events. The archived parent adds one more, logged by the
  // insert just before the command's own failure, which makes six.
  EXPECT_EQ(
      template_events(),
      (std::vector<std::string>{
          failed, "node_inserted node_id=" + shelf + " kind=<archived> reason=node_is_archived",
          failed, failed, failed, failed}));
}

TEST_F(TemplatePagesTest, ArchivedSourcePagesAreCopiedLikeAnyOther) {
  Headless app(data_.path());
  open_new(app);
  const std::string stored = append_node(app, "page", root_, "Stored");
  place(app, stored, "picture", 1);
  app.ok("archive_node", req({{"node_id", stored}, {"reason", "superseded"}}));
  const std::string tmpl = made(app.text("make_template", make_req(stored)));
  // Copies straight from the archived page rather than from the template, so both commands are
  // tried on an archived source.
  const std::string page = made(app.text("new_from_template", from_req(stored, days_)));
  EXPECT_EQ(app.finish(), 0);
  for (const std::string& p : {tmpl, page}) {
    // The archived state is not copied: each new page starts active.
    EXPECT_EQ(node(p, "is_archived"), "0");
    EXPECT_EQ(sql("SELECT count(*) FROM canvas_instances WHERE page_id = " + sql_text(p)), "1");
  }
  EXPECT_EQ(node(tmpl, "parent_id"), root_);
}

// No notebook is opened here, so an answer about the id proves that its form is checked before the
// notebook guard.
TEST_F(TemplatePagesTest, IdsThatCannotBeIdsAreRefusedFirst) {
  Headless app(data_.path());
  const std::string short_id(kUnknownId.substr(1));
  EXPECT_EQ(app.text("make_template", make_req(short_id)), err_text("invalid page reference"));
  EXPECT_EQ(app.text("new_from_template", from_req(short_id, kUnknownId)),
            err_text("invalid reference"));
  EXPECT_EQ(app.text("new_from_template", from_req(kUnknownId, short_id)),
            err_text("invalid reference"));
  // With ids of the right form, the notebook guard answers.
  EXPECT_EQ(app.text("make_template", make_req(kUnknownId)), err_text("no active notebook"));
  EXPECT_EQ(app.text("new_from_template", from_req(kUnknownId, kUnknownId)),
            err_text("no active notebook"));
  EXPECT_EQ(app.finish(), 0);
  // Three malformed requests, three events; the two calls stopped by the notebook guard leave
  // none.
  EXPECT_EQ(template_events(), (std::vector<std::string>{"template_created reason=invalid_id",
                                                         "page_from_template reason=invalid_id",
                                                         "page_from_template reason=invalid_id"}));
}

// The page holds a grouped sketch, a picture and a tab order ahead of the failing table, so that
// the copy has groups, canvases and settings to undo when it stops.
TEST_F(TemplatePagesTest, AFailureMidCopyLeavesNoPartOfTheTemplate) {
  Headless app(data_.path());
  open_new(app);
  const std::string group =
      app.ok("create_group",
             req({{"page_id", n_}, {"parent_group_id", nullptr}, {"settings", "{}"}}))["id"];
  const std::string first = place(app, n_, "sketch", 1);
  app.ok("group_instances", req({{"group_id", group}, {"instance_ids", {first}}}));
  place(app, n_, "picture", 2);
  const std::string table = place(app, n_, "database", 3);
  // A table the dataset store refuses to copy, last in the page's order.
  sql(testing::satellite_rows_sql(table) + "UPDATE datasets SET source_kind = 'xml';");
  set_settings(app, n_, {{"formTabOrder", {first}}});
  // Must come before the snapshot, which counts blobs: otherwise a placeholder stored by the
  // failing call could change the count.
  app.ok("make_template", make_req(other_));  // the placeholder blob is stored
  const std::string before = snapshot();
  EXPECT_EQ(
      app.text("make_template", make_req(n_)),
      err_text(R"(invalid dataset input: source_kind 'xml' not in ["csv", "json", "paste"])"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(snapshot(), before);
  // Only the last event is compared, because the successful template of "Other" has logged one
  // before it.
  EXPECT_EQ(template_events().back(), "template_created reason=make_template_failed");
}

TEST_F(TemplatePagesTest, AReadOnlyNotebookGetsNothingStored) {
  {
    Headless app(data_.path());
    open_new(app);
    place(app, n_, "picture", 1);
    EXPECT_EQ(app.finish(), 0);
  }
  // Set between the two processes, after the first has finished, so that the second meets the
  // changed version when it opens the notebook.
  sql("PRAGMA user_version = 19");
  const std::string before = snapshot();
  Headless app(data_.path());
  reopen(app);
  const std::string read_only = "notebook bundle is open in read-only mode (forward-compat drift)";
  EXPECT_EQ(app.text("make_template", make_req(n_)), err_text(read_only));
  EXPECT_EQ(app.text("new_from_template", from_req(n_, days_)), err_text(read_only));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(snapshot(), before);
  // The notebook's one blob was added as a row only, so a directory for the placeholder's first
  // two digits could come only from the refused commands.
  EXPECT_FALSE(fs::exists(trip_ / "blobs" / "sha256" / placeholder_hash().substr(0, 2)));
  EXPECT_EQ(template_events(),
            (std::vector<std::string>{"template_created reason=make_template_failed",
                                      "page_from_template reason=new_from_template_failed"}));
}

}  // namespace
}  // namespace qm::desktop::template_pages_headless_test
