// Process-level tests of archiving and retrieving canvases: the real
// `quillmark --headless` on a real notebook (a page made with `insert_node`,
// canvases with `create_instance`), rows read and set with the sqlite3
// shell, and the audit events of the store and of the commands read from
// the day's audit file.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/notebook/instances.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::instance_lifecycle_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::err_text;
using testing::Headless;
using testing::req;
using testing::sql_text;

constexpr std::string_view kUnknownId = "01890000-0000-7000-8000-000000000000";

Json archive(std::string_view id, std::string_view reason,
             const std::optional<std::string>& note = std::nullopt) {
  Json fields = {{"id", id}, {"reason", reason}};
  if (note) fields["note"] = *note;
  return req(fields);
}
Json retrieve(std::string_view id) { return req({{"id", id}}); }

class LifecycleCommandsTest : public testing::TripNotebookTest {
 protected:
  // Opens (creating it the first time) the notebook with one page and a blob.
  void open_new(Headless& app) {
    page_ = append_node(app, "page", open_trip(app), "Page");
    sql(testing::blob_row_sql(blob_));
  }
  Json place(Headless& app, std::int64_t z_index = 0) {
    return testing::place_canvas(app, page_, blob_, {.z_index = z_index});
  }

  // The whole stored row of the canvas.
  std::string row(std::string_view id) const {
    return sql("SELECT * FROM canvas_instances WHERE id = " + sql_text(id));
  }
  // "lifecycle|reason|note|at" with NULL as "-".
  std::string lifecycle(std::string_view id) const {
    return sql(
        "SELECT lifecycle || '|' || coalesce(lifecycle_reason, '-') || '|' || "
        "coalesce(lifecycle_note, '-') || '|' || coalesce(lifecycle_at, '-') FROM "
        "canvas_instances WHERE id = " +
        sql_text(id));
  }

  // The lifecycle events and the canvas command refusals, as "op fields".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find("quillmark.container_mutation") != std::string::npos ||
          line.find("\"quillmark.instance_mutation_failed") != std::string::npos) {
        out.push_back(testing::audit_event(line));
      }
    }
    return out;
  }
  std::vector<std::string> events_since(std::size_t start) const {
    const std::vector<std::string> all = events();
    return {all.begin() + static_cast<std::ptrdiff_t>(start), all.end()};
  }

  std::string page_;
  const std::string blob_ = testing::blob_hash('a');
};

TEST_F(LifecycleCommandsTest, AnUnknownReasonIsRefusedBeforeTheNotebook) {
  Headless app(data_.path());
  EXPECT_EQ(app.text("archive_instance", archive(kUnknownId, "Other", "x")),
            err_text("invalid archive reason"));
  EXPECT_EQ(app.text("archive_instance", archive(kUnknownId, " other", "x")),
            err_text("invalid archive reason"));
  EXPECT_EQ(app.text("archive_instance", archive(kUnknownId, "wrong")),
            err_text("no active notebook"));
  EXPECT_EQ(app.text("retrieve_instance", retrieve(kUnknownId)), err_text("no active notebook"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events(), std::vector<std::string>(2, "instance_rejected reason=invalid_lifecycle"));
}

TEST_F(LifecycleCommandsTest, NotesThatBreakTheRulesChangeNothing) {
  Headless app(data_.path());
  open_new(app);
  const std::string id = place(app)["id"];
  const std::string before = row(id);
  const std::size_t start = events().size();
  const struct {
    std::string reason;
    std::optional<std::string> note;
    std::string rule;
  } cases[] = {
      {"other", std::nullopt, "the `other` reason requires a note"},
      {"other", "   ", "the `other` reason requires a note"},
      {"wrong", "why", "a note is only meaningful with the `other` reason"},
      {"other", "a\nb", "an archive note may not contain NUL, CR or LF"},
      {"other", std::string(1025, 'n'), "archive note is 1025 bytes; the maximum is 1024"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("archive_instance", archive(id, c.reason, c.note)),
              err_text("invalid lifecycle transition: " + c.rule));
    expected.push_back("instance_lifecycle_refused instance_id=" + id + " refusal=invalid_pairing");
    expected.push_back("instance_rejected reason=invalid_lifecycle");
  }
  EXPECT_EQ(app.text("archive_instance", archive(kUnknownId, "wrong")),
            err_text("canvas instance not found: " + std::string(kUnknownId)));
  EXPECT_EQ(app.text("retrieve_instance", retrieve(kUnknownId)),
            err_text("canvas instance not found: " + std::string(kUnknownId)));
  for (int i = 0; i < 2; ++i) {
    expected.push_back("instance_lifecycle_refused instance_id=" + std::string(kUnknownId) +
                       " refusal=not_found");
    expected.push_back("instance_rejected reason=not_found");
  }
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(row(id), before);
  EXPECT_EQ(events_since(start), expected);
}

TEST_F(LifecycleCommandsTest, AnArchivedCanvasKeepsItsPlaceAndComesBackToIt) {
  Headless app(data_.path());
  open_new(app);
  const Json canvas = place(app, 2);
  const std::string id = canvas["id"];
  const std::string group =
      app.ok("create_group", req({{"page_id", page_}, {"settings", "{}"}}))["id"];
  app.ok("group_instances", req({{"group_id", group}, {"instance_ids", {id}}}));
  const std::size_t start = events().size();

  const Json archived = app.ok("archive_instance", archive(id, "superseded"));
  const std::string at =
      sql("SELECT lifecycle_at FROM canvas_instances WHERE id = " + sql_text(id));
  EXPECT_EQ(lifecycle(id), "archived|superseded|-|" + at);
  EXPECT_EQ(archived["lifecycle"], "archived");
  EXPECT_EQ(archived["lifecycle_reason"], "superseded");
  EXPECT_EQ(archived["lifecycle_note"], nullptr);
  EXPECT_EQ(archived["lifecycle_at"].dump(), at);
  EXPECT_EQ(archived["group_id"], group);
  // Still listed, and still counted for the top of its layer.
  EXPECT_EQ(app.ok("list_instances", req({{"page_id", page_}})).size(), 1u);
  EXPECT_EQ(place(app, 2)["z_minor"], 1);

  // A second archive keeps the first one's time.
  sql("UPDATE canvas_instances SET lifecycle_at = 7 WHERE id = " + sql_text(id));
  const std::string first = row(id);
  EXPECT_EQ(app.text("archive_instance", archive(id, "wrong")),
            err_text("already archived: " + id));
  EXPECT_EQ(row(id), first);

  const Json retrieved = app.ok("retrieve_instance", retrieve(id));
  EXPECT_EQ(lifecycle(id), "active|-|-|-");
  for (const char* key : {"z_index", "z_minor", "x", "width", "settings"}) {
    EXPECT_EQ(retrieved[key], canvas[key]) << key;
  }
  EXPECT_EQ(retrieved["group_id"], group);
  EXPECT_EQ(retrieved["lifecycle_at"], nullptr);
  EXPECT_EQ(app.text("retrieve_instance", retrieve(id)), err_text("not archived: " + id));
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(events_since(start),
            (std::vector<std::string>{
                "instance_archived instance_id=" + id + " reason=superseded",
                "instance_lifecycle_refused instance_id=" + id + " refusal=already_archived",
                "instance_rejected reason=already_archived",
                "instance_retrieved instance_id=" + id,
                "instance_lifecycle_refused instance_id=" + id + " refusal=not_archived",
                "instance_rejected reason=not_archived",
            }));
}

TEST_F(LifecycleCommandsTest, ANotebookOfANewerSchemaIsNotChanged) {
  std::string id;
  {
    Headless app(data_.path());
    open_new(app);
    id = place(app)["id"];
    app.ok("archive_instance", archive(id, "wrong"));
    EXPECT_EQ(app.finish(), 0);
  }
  sql("PRAGMA user_version = 19");
  const std::string before = row(id);
  const std::size_t start = events().size();

  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("archive_instance", archive(id, "irrelevant")),
            err_text("notebook is open read-only"));
  EXPECT_EQ(app.text("retrieve_instance", retrieve(id)), err_text("notebook is open read-only"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(row(id), before);
  const std::string refused =
      "instance_lifecycle_refused instance_id=" + id + " refusal=read_only_bundle";
  EXPECT_EQ(events_since(start),
            (std::vector<std::string>{refused, "instance_rejected reason=read_only", refused,
                                      "instance_rejected reason=read_only"}));
}

}  // namespace
}  // namespace qm::desktop::instance_lifecycle_headless_test
