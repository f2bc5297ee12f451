// The canvas commands' shared pieces and their checks before the notebook:
// the failure table row by row, the reply form of a canvas, the blob access
// a new picture's photo data is read through, the canvas-link form, and the
// refusals that come before the notebook guard. The commands themselves run
// end to end in desktop/instance_headless_test.cc.
#include "api-host/instance_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/group.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "testing/notebook/instances.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/test_support.h"

namespace qm::instance_dispatch {
namespace {

namespace fs = std::filesystem;

// "op fields" of every canvas and canvas-link audit event.
std::vector<std::string> canvas_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    // The quote is left open after the stream's name, so this prefix matches both the mutation
    // stream and its "_failed" twin.
    if (line.find("stream=\"quillmark.instance_mutation") != std::string::npos ||
        line.find("stream=\"quillmark.notebook_link") != std::string::npos) {
      out.push_back(testing::audit_event(line));
    }
  }
  return out;
}

TEST(InstanceErrorReply, EachErrorHasItsReasonAndMessage) {
  // Three rows are SQLite errors: the one whose text says "immutable" gets its own reason, and the
  // other two fall through to internal. GroupNotFound stands for an error type that has no row in
  // the table.
  const struct {
    SvcFileError error;
    std::string reason, message;
  } cases[] = {
      {svc_error::Sqlite{"canvas_instances.source_hash is immutable"}, "source_immutable",
       "instance source is immutable"},
      {svc_error::NodeNotFound{"n-1"}, "page_missing", "node not found: n-1"},
      {svc_error::ReadOnlyBundle{}, "read_only", "notebook is open read-only"},
      {svc_error::AlreadyArchived{"i-2"}, "already_archived", "already archived: i-2"},
      {svc_error::NotArchived{"i-3"}, "not_archived", "not archived: i-3"},
      {svc_error::UnknownInstanceKind{"Picture"}, "unknown_kind", "unknown instance kind: Picture"},
      {svc_error::InstanceNotFound{"i-4"}, "not_found", "canvas instance not found: i-4"},
      {svc_error::InvalidLifecycle{"the `other` reason requires a note"}, "invalid_lifecycle",
       "invalid lifecycle transition: the `other` reason requires a note"},
      {svc_error::InstanceSourceMissing{"h-5"}, "source_missing",
       "instance source blob not found: h-5"},
      {svc_error::Sqlite{"conversion error in column 14 (lifecycle): archiving requires a reason"},
       "internal", "internal: instance operation failed"},
      {svc_error::Sqlite{"database is locked"}, "internal", "internal: instance operation failed"},
      {svc_error::GroupNotFound{"g-6"}, "internal", "internal: instance operation failed"},
  };
  for (const auto& c : cases) {
    const command_failure::CommandFailure failure = error_reply(c.error);
    // The error's debug text is printed on a mismatch, since the loop gives no other sign of which
    // row failed.
    EXPECT_EQ(failure.reason, c.reason) << c.error.debug();
    EXPECT_EQ(failure.message, c.message) << c.error.debug();
  }
}

TEST(InstanceReply, CopiesEveryFieldAndWritesTheLifecycleAsWords) {
  // Each number differs from the others, so two fields copied into each other's place would show
  // in the text below.
  CanvasInstance row{.id = "i",
                     .page_id = "p",
                     .kind = "sketch",
                     .source_hash = "h",
                     .x = -1,
                     .y = 2,
                     .width = 3,
                     .height = 4,
                     .z_index = 5,
                     .z_minor = 6,
                     .settings = "{\"a\":1}",
                     .schema_version = 7,
                     .created_at = 8,
                     .updated_at = 9,
                     .group_id = "g",
                     .lifecycle = {},
                     .lifecycle_at = std::nullopt};
  CanvasInstanceDto active = instance_reply(row);
  // Comparing the whole text pins the field names, their order and the nulls of an active canvas,
  // not just the values.
  EXPECT_EQ(records::to_text(active),
            R"({"id":"i","page_id":"p","kind":"sketch","source_hash":"h","x":-1,"y":2,)"
            R"("width":3,"height":4,"z_index":5,"z_minor":6,"settings":"{\"a\":1}",)"
            R"("schema_version":7,"created_at":8,"updated_at":9,"group_id":"g",)"
            R"("lifecycle":"active","lifecycle_reason":null,"lifecycle_note":null,)"
            R"("lifecycle_at":null})");

  // The note goes in with spaces around it and is expected back as "kept", so the trimming happens
  // in Lifecycle and not in the reply. The `other` reason needs a note, and value() would throw if
  // the transition were refused.
  row.lifecycle = Lifecycle::archived(ArchiveReason::other, " kept ").value();
  row.lifecycle_at = 10;
  const CanvasInstanceDto archived = instance_reply(row);
  EXPECT_EQ((std::vector<std::optional<std::string>>{archived.lifecycle, archived.lifecycle_reason,
                                                     archived.lifecycle_note}),
            (std::vector<std::optional<std::string>>{"archived", "other", "kept"}));
  EXPECT_EQ(archived.lifecycle_at, 10);

  // A reason other than `other` may come without a note, which the reply must show as absent and
  // not as an empty string.
  row.lifecycle = Lifecycle::archived(ArchiveReason::superseded, std::nullopt).value();
  const CanvasInstanceDto no_note = instance_reply(row);
  EXPECT_EQ(no_note.lifecycle_reason, "superseded");
  EXPECT_EQ(no_note.lifecycle_note, std::nullopt);
}

TEST(CanvasReference, ThirtySixHexDigitsOrHyphensInEitherCase) {
  // The last three rows are 36 bytes long, so they fail on a single byte and not on length: a
  // letter past f, a space in place of a hyphen, and a byte outside ASCII.
  const struct {
    std::string id;
    bool accepted;
  } cases[] = {
      {"0189abcd-ef01-7000-8000-000000000001", true},
      {"0189ABCD-EF01-7000-8000-000000000001", true},
      {std::string(36, '-'), true},
      {std::string(36, 'f'), true},
      {std::string(35, 'a'), false},
      {std::string(37, 'a'), false},
      {"", false},
      {"0189abcd-ef01-7000-8000-00000000000g", false},
      {"0189abcd ef01-7000-8000-000000000001", false},
      {"0189abcd-ef01-7000-8000-00000000000\xc3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canvas_reference(c.id), c.accepted) << c.id;
}

// The checks before the notebook: with none open they still answer, each
// with its `instance_rejected` event, in the order settings, size, kind.
TEST(InstanceChecks, RefusalsBeforeTheNotebookInTheirOrder) {
  // The cap is 65536 bytes and over is one byte more, which puts the two on either side of the
  // limit.
  const std::string cap(kSettingsCap, 'x');
  const std::string over = cap + "x";
  // Rows with several faults show the order of the checks. Oversized settings with width 0 and
  // kind "Picture" answer payload_too_large; with the settings cut to "{}" the same request
  // answers invalid_geometry, and with a good width as well, unknown_kind. The last row passes
  // each check and reaches the guard, which finds no notebook and audits nothing, hence its empty
  // reason.
  const struct {
    std::string settings;
    std::int64_t width, height;
    std::string kind;
    std::string message, reason;
  } cases[] = {
      {over, 10, 10, "picture", "instance settings exceed 65536 byte cap", "payload_too_large"},
      {over, 0, 10, "Picture", "instance settings exceed 65536 byte cap", "payload_too_large"},
      {cap, 0, 10, "picture", "instance width/height must be > 0", "invalid_geometry"},
      {"{}", 0, 10, "Picture", "instance width/height must be > 0", "invalid_geometry"},
      {"{}", 10, -1, "picture", "instance width/height must be > 0", "invalid_geometry"},
      {"{}", 10, 10, "Picture", "unknown instance kind: Picture", "unknown_kind"},
      {"{}", 10, 10, "", "unknown instance kind: ", "unknown_kind"},
      {cap, 10, 10, "picture", "no active notebook", ""},
  };
  // No notebook is ever put into this handle, so any other answer than "no active notebook" must
  // come from a check made before the guard.
  NotebookHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A new capture for each row keeps one row's events out of the next row's comparison.
    testing::LogCapture capture;
    const CreateInstanceRequest req{"p", c.kind, "h", {0, 0, c.width, c.height}, 0, c.settings};
    EXPECT_EQ(create_instance(handle, req), std::unexpected(c.message));
    EXPECT_EQ(canvas_events(capture),
              c.reason.empty() ? std::vector<std::string>{}
                               : std::vector<std::string>{"instance_rejected reason=" + c.reason});
    if (c.kind != "picture") continue;  // an update has no kind to check
    testing::LogCapture update_capture;
    const UpdateInstanceRequest update{"i", {0, 0, c.width, c.height}, 0, std::nullopt, c.settings};
    // Update shares the settings and size checks with create, so the rows that reach this point
    // expect the same message from both.
    EXPECT_EQ(update_instance(handle, update).error(), c.message);
    // Counts the events without reading them: one for a refusal before the guard, none when the
    // guard itself answers.
    EXPECT_EQ(canvas_events(update_capture).size(), c.reason.empty() ? 0u : 1u);
  }
}

TEST(InstanceChecks, WithoutANotebookNothingIsAudited) {
  NotebookHandle handle;
  testing::LogCapture capture;
  EXPECT_EQ(list_instances(handle, {"p"}).error(), "no active notebook");
  EXPECT_EQ(delete_instance(handle, {"i"}).error(), "no active notebook");
  // This reference has the right form, so it passes the check and gets as far as the guard.
  EXPECT_EQ(resolve_canvas(handle, {std::string(36, 'a')}).error(), "no active notebook");
  EXPECT_EQ(canvas_events(capture), std::vector<std::string>{});

  // One byte short, so the form check answers first and the missing notebook is never noticed.
  EXPECT_EQ(resolve_canvas(handle, {std::string(35, 'a')}).error(), "invalid canvas reference");
  EXPECT_EQ(canvas_events(capture), std::vector<std::string>{"notebook_link_rejected"});
  // The capture has been running since the first command, so a single line in all means that the
  // three earlier commands left nothing in it. It also makes the index below valid.
  ASSERT_EQ(capture.lines().size(), 1u);
  // A failure event is logged as a warning under the common audit_failed target; its own stream
  // name is a field within the line.
  EXPECT_NE(capture.lines()[0].find(" WARN quillmark.audit_failed: "), std::string::npos)
      << capture.lines()[0];
}

// The photo data of a new picture goes to the open of the notebook it was
// placed in, while that open lasts, or nowhere.
class CaptureHoldTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  CaptureHoldTest() { create_bundle(); }

  // Opens the fixture's notebook into the handle and returns a weak reference, as create_instance
  // keeps one, so that the test itself does not hold the connection open.
  std::weak_ptr<SharedConnection> open_now() {
    auto active = handle_.active.lock();
    active->emplace(open_bundle());
    return (*active)->connection()->shared;
  }
  // Whether `hold` ran a step; what the step was given is kept.
  bool runs(const tag_sync::NotebookHold& hold) {
    // Cleared first, so that afterwards a value in seen_ can only come from this call's step.
    seen_.reset();
    return hold([&](const BundleConnection& conn, const fs::path& blobs_dir) {
      // This copies the connection and so keeps a share of it until seen_ is reset.
      seen_ = BlobAccess{conn, blobs_dir};
    });
  }

  NotebookHandle handle_;
  std::optional<BlobAccess> seen_;
};

TEST_F(CaptureHoldTest, StepsRunOnlyWhileTheOpenThePictureWasPlacedInLasts) {
  // The hold is given an empty reference, but with no notebook open it answers false before any
  // connections are compared.
  EXPECT_FALSE(runs(hold_on_open(handle_, {}))) << "no notebook open";

  const std::weak_ptr<SharedConnection> placed_in = open_now();
  const tag_sync::NotebookHold hold = hold_on_open(handle_, placed_in);
  // Must stop the test on failure, because the next lines read seen_, which is empty if no step
  // ran.
  ASSERT_TRUE(runs(hold));
  EXPECT_EQ(seen_->blobs_dir, root_ / "blobs");
  EXPECT_EQ(seen_->conn.shared, placed_in.lock());
  // Drops the copy of the connection kept by the step; with it still held, placed_in could not
  // expire below.
  seen_.reset();

  handle_.active.lock()->reset();
  // The hold still exists at this point, so expiry shows that it has just a weak reference.
  EXPECT_TRUE(placed_in.expired()) << "the hold keeps no connection open";
  EXPECT_FALSE(runs(hold)) << "closed";
  // The same folder opened again is another open: the capture read the
  // first, and another program may have changed the notebook in between.
  open_now();
  // The same hold, made for the first open, now meets a live notebook from the same folder and
  // must still refuse it.
  EXPECT_FALSE(runs(hold)) << "opened again";
  // False alone could be a wrong report; the empty value shows that the step was not called.
  EXPECT_FALSE(seen_.has_value());

  handle_.active.lock()->reset();
  // A hold made for the present open works again, so the refusal above came from the connection's
  // identity and not from the folder or the handle.
  const tag_sync::NotebookHold current = hold_on_open(handle_, open_now());
  EXPECT_TRUE(runs(current));
  (*handle_.active.lock())->release_connection();
  // The notebook is still open in the handle, but it has no connection, so blob_access gives
  // nothing and the hold refuses before comparing.
  EXPECT_FALSE(runs(current)) << "no database";
}

}  // namespace
}  // namespace qm::instance_dispatch
