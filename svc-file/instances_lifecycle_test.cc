// Archiving and retrieving canvases on a real migrated notebook database:
// what each changes and keeps, each refusal with its audit word and an
// unchanged row, and the events in their order.
#include "svc-file/instances_lifecycle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "svc-file/errors/database.h"
#include "svc-file/groups.h"
#include "svc-file/instances.h"
#include "testing/notebook/instances.h"
#include "testing/test_support.h"

namespace qm::instances_lifecycle_test {
namespace {

using testing::exec_sql;
using testing::query_text;

// Runs archive_instance and retrieve_instance against the database held by the fixture and checks
// each outcome from three sides: the answered row or error, the stored columns read by plain SQL,
// and the captured audit lines. The helpers turn each side into text or a list of texts, so one
// comparison covers a whole row or a whole run of events. A LogCapture is opened after the
// canvases are set up, so its list holds just the lifecycle calls under test. Row snapshots taken
// before a refused call are compared with the row after it.
constexpr char kUnknownId[] = "01890000-0000-7000-8000-000000000000";

class LifecycleTest : public ::testing::Test {
 protected:
  // The lifecycle columns of the canvas as "state|reason|note|at", NULL as "-".
  std::string columns(const std::string& id) {
    // In SQL, joining text with NULL gives NULL, so each column that may be NULL goes through
    // coalesce; without it one missing reason would blank the whole answer.
    return query_text(db_.conn(),
                      "SELECT lifecycle || '|' || coalesce(lifecycle_reason, '-') || '|' || "
                      "coalesce(lifecycle_note, '-') || '|' || coalesce(lifecycle_at, '-') "
                      "FROM canvas_instances WHERE id = '" +
                          id + "'");
  }
  std::string whole_row(const std::string& id) {
    // Packing the columns into JSON keeps NULL apart from an empty text and yields a single value
    // to compare.
    return query_text(db_.conn(), "SELECT json_object('r', json_array(" + std::string(kAllColumns) +
                                      ")) FROM canvas_instances WHERE id = '" + id + "'");
  }
  // The lifecycle events, as "op fields", in order.
  static std::vector<std::string> events(const testing::LogCapture& log) {
    std::vector<std::string> out;
    // The searched word is part of both audit targets, the one for changes and the one for
    // refusals, so both kinds come back in one list.
    for (const std::string& line : log.lines_with("container_mutation")) {
      out.push_back(testing::audit_event(line));
    }
    return out;
  }

  // `updated_at` is in the list, so a refused call that touched only the time can show up too.
  // Kind, source, schema version and creation time are not compared.
  static constexpr std::string_view kAllColumns =
      "id, page_id, x, y, width, height, z_index, z_minor, settings, group_id, lifecycle, "
      "lifecycle_reason, lifecycle_note, lifecycle_at, updated_at";

  // GoogleTest builds a new fixture object for each test, so canvases of one test are not seen by
  // another.
  testing::CanvasDb db_;
};

TEST_F(LifecycleTest, ArchiveThenRetrieveKeepsPlaceLayerAndGroup) {
  const CanvasGroup group = groups::create_group(db_.conn(), db_.page.id, {}, "{}").value();
  const CanvasInstance canvas = db_.place(db_.picture(db_.page.id, 3));
  ASSERT_TRUE(groups::assign_instances(db_.conn(), group.id, std::vector{canvas.id}));
  // Times are whole seconds, and an archive in the same second as the insert would look as if it
  // had not touched `updated_at`. Setting the time back to 1 makes the later check for a greater
  // value meaningful.
  exec_sql(db_.conn(), "UPDATE canvas_instances SET created_at = 1, updated_at = 1 WHERE id = '" +
                           canvas.id + "'");

  testing::LogCapture log;
  auto archived = instances::archive_instance(db_.conn(), canvas.id, ArchiveReason::other,
                                              "  moved to the back  ");
  ASSERT_TRUE(archived.has_value()) << archived.error().display();
  EXPECT_EQ(archived->lifecycle.state_word(), "archived");
  // The spaces around the typed note are gone, in the answered row and in the stored column
  // checked below.
  EXPECT_EQ(archived->lifecycle.note(), "moved to the back");
  ASSERT_TRUE(archived->lifecycle_at.has_value());
  EXPECT_GT(archived->updated_at, 1);
  EXPECT_EQ(columns(canvas.id),
            "archived|other|moved to the back|" + std::to_string(*archived->lifecycle_at));
  // Layer 3 was asked for when placing, and 0 is the place of the first canvas in an empty layer.
  EXPECT_EQ((std::vector{archived->z_index, archived->z_minor}), (std::vector<std::int64_t>{3, 0}));
  EXPECT_EQ(archived->group_id, group.id);
  // Still listed, and still on top of its layer for the next canvas.
  EXPECT_EQ(instances::list_by_page(db_.conn(), db_.page.id).value().size(), 1u);
  // The archived canvas holds place 0 in layer 3, so the new one gets 0 + 1 = 1; if archived rows
  // were left out it would get 0.
  EXPECT_EQ(db_.place(db_.picture(db_.page.id, 3)).z_minor, 1);

  // A second archive that wrote the current time could fall in the same second as the first. With
  // 7 stored, such a write is visible.
  exec_sql(db_.conn(),
           "UPDATE canvas_instances SET lifecycle_at = 7 WHERE id = '" + canvas.id + "'");
  const std::string before = whole_row(canvas.id);
  // The reason differs from the first one, so overwriting would also show in the reason and note.
  auto twice = instances::archive_instance(db_.conn(), canvas.id, ArchiveReason::wrong, {});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "already archived: " + canvas.id);
  EXPECT_EQ(whole_row(canvas.id), before) << "the first archive's time stays";

  auto retrieved = instances::retrieve_instance(db_.conn(), canvas.id);
  ASSERT_TRUE(retrieved.has_value()) << retrieved.error().display();
  // All three of reason, note and time are NULL again.
  EXPECT_EQ(columns(canvas.id), "active|-|-|-");
  EXPECT_EQ((std::vector{retrieved->z_index, retrieved->z_minor}),
            (std::vector<std::int64_t>{3, 0}));
  EXPECT_EQ(retrieved->group_id, group.id);
  EXPECT_EQ(retrieved->lifecycle_at, std::nullopt);

  const std::string active = whole_row(canvas.id);
  auto again = instances::retrieve_instance(db_.conn(), canvas.id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "not archived: " + canvas.id);
  EXPECT_EQ(whole_row(canvas.id), active);

  // The canvas placed halfway through adds no event, because the canvas store itself does not
  // audit. Each refusal stands right after the change that caused it.
  EXPECT_EQ(events(log),
            (std::vector<std::string>{
                "instance_archived instance_id=" + canvas.id + " reason=other",
                "instance_lifecycle_refused instance_id=" + canvas.id + " refusal=already_archived",
                "instance_retrieved instance_id=" + canvas.id,
                "instance_lifecycle_refused instance_id=" + canvas.id + " refusal=not_archived",
            }));
}

TEST_F(LifecycleTest, RefusalsLeaveTheRowAsItWasAndNameTheirCause) {
  const CanvasInstance canvas = db_.place(db_.picture(db_.page.id));
  const std::string before = whole_row(canvas.id);
  // The first four cases fail while the lifecycle value is built, before the connection is used;
  // only the unknown id gets as far as the database. A note of blanks and a tab counts as no note.
  const struct {
    std::string id;
    ArchiveReason reason;
    std::optional<std::string_view> note;
    std::string display;
    std::string refusal;
  } refusals[] = {
      {canvas.id, ArchiveReason::other, std::nullopt,
       "invalid lifecycle transition: the `other` reason requires a note", "invalid_pairing"},
      {canvas.id, ArchiveReason::other, " \t ",
       "invalid lifecycle transition: the `other` reason requires a note", "invalid_pairing"},
      {canvas.id, ArchiveReason::wrong, "why",
       "invalid lifecycle transition: a note is only meaningful with the `other` reason",
       "invalid_pairing"},
      {canvas.id, ArchiveReason::other, "a\nb",
       "invalid lifecycle transition: an archive note may not contain NUL, CR or LF",
       "invalid_pairing"},
      {kUnknownId, ArchiveReason::wrong, std::nullopt,
       std::string("canvas instance not found: ") + kUnknownId, "not_found"},
  };
  // A new capture for each case keeps its list to exactly one event.
  for (const auto& r : refusals) {
    testing::LogCapture log;
    auto archived = instances::archive_instance(db_.conn(), r.id, r.reason, r.note);
    ASSERT_FALSE(archived.has_value());
    EXPECT_EQ(archived.error().display(), r.display);
    EXPECT_EQ(events(log), std::vector<std::string>{"instance_lifecycle_refused instance_id=" +
                                                    r.id + " refusal=" + r.refusal});
  }
  testing::LogCapture log;
  // Retrieving takes no reason or note, so the missing row is what refuses this call.
  auto retrieved = instances::retrieve_instance(db_.conn(), kUnknownId);
  ASSERT_FALSE(retrieved.has_value());
  EXPECT_EQ(retrieved.error().display(), std::string("canvas instance not found: ") + kUnknownId);
  EXPECT_EQ(events(log), std::vector<std::string>{std::string("instance_lifecycle_refused "
                                                              "instance_id=") +
                                                  kUnknownId + " refusal=not_found"});
  // One comparison at the end covers all the refusals above.
  EXPECT_EQ(whole_row(canvas.id), before);
}

TEST_F(LifecycleTest, AReadOnlyNotebookIsRefusedBeforeAnythingIsRead) {
  const CanvasInstance canvas = db_.place(db_.picture(db_.page.id));
  const BundleConnection read_only = db_.read_only();
  testing::LogCapture log;
  auto archived = instances::archive_instance(read_only, canvas.id, ArchiveReason::wrong, {});
  // The id does not exist, yet the answer is ReadOnlyBundle and not InstanceNotFound: the
  // read-only check comes before the lookup.
  auto retrieved = instances::retrieve_instance(read_only, kUnknownId);
  ASSERT_FALSE(archived || retrieved);
  EXPECT_TRUE(archived.error().is<svc_error::ReadOnlyBundle>());
  EXPECT_TRUE(retrieved.error().is<svc_error::ReadOnlyBundle>());
  EXPECT_EQ(events(log),
            (std::vector<std::string>{
                "instance_lifecycle_refused instance_id=" + canvas.id + " refusal=read_only_bundle",
                std::string("instance_lifecycle_refused instance_id=") + kUnknownId +
                    " refusal=read_only_bundle",
            }));
  EXPECT_EQ(columns(canvas.id), "active|-|-|-");
}

}  // namespace
}  // namespace qm::instances_lifecycle_test
