// The sketch and rich-text command handlers where a process test cannot
// easily reach: the shared failure table row by row, the limits and their
// refusals before the notebook, the guard's three refusals for all six
// commands without an event, and the rich-text seed's failures and clean-up,
// on real notebooks in temporary folders. The commands run end to end in
// desktop/document_headless_test.cc.
#include "api-host/sketch_dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api-host/instance_dispatch.h"
#include "api-host/rich_text_dispatch.h"
#include "svc-file/errors/archive.h"
#include "svc-file/errors/database.h"
#include "svc-file/errors/instance.h"
#include "svc-file/errors/node.h"
#include "svc-file/nodes.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::sketch_dispatch {
namespace {

namespace fs = std::filesystem;
using rich_text_dispatch::create_rich_text_instance;
using rich_text_dispatch::get_rich_text_instance;
using rich_text_dispatch::set_rich_text_instance_doc;

// "op fields" of every canvas audit event.
std::vector<std::string> canvas_events(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const std::string& line : capture.lines()) {
    if (line.find("stream=\"quillmark.instance_mutation") != std::string::npos) {
      out.push_back(testing::audit_event(line));
    }
  }
  return out;
}

TEST(DocumentErrorReply, EachErrorHasItsReasonAndMessage) {
  const struct {
    SvcFileError error;
    std::string reason, message;
  } cases[] = {
      {svc_error::NodeNotFound{"n-1"}, "page_missing", "node not found: n-1"},
      {svc_error::ReadOnlyBundle{}, "internal", "notebook is open read-only"},
      {svc_error::UnknownInstanceKind{"Sketch"}, "unknown_kind", "unknown instance kind: Sketch"},
      {svc_error::InstanceNotFound{"i-2"}, "not_found", "canvas instance not found: i-2"},
      {svc_error::InstanceSourceMissing{"h-3"}, "source_missing",
       "instance source blob not found: h-3"},
      {svc_error::ConstraintViolation{1555, "sketch satellite already seeded for this instance"},
       "internal", "internal: instance operation failed"},
      {svc_error::AlreadyArchived{"i-4"}, "internal", "internal: instance operation failed"},
      {svc_error::Sqlite{"database is locked"}, "internal", "internal: instance operation failed"},
  };
  for (const auto& c : cases) {
    const command_failure::CommandFailure failure = error_reply(c.error);
    EXPECT_EQ(failure.reason, c.reason) << c.error.debug();
    EXPECT_EQ(failure.message, c.message) << c.error.debug();
  }
}

// The checks before the notebook: with none open they still answer, each
// with its `instance_rejected` event, settings before size; what passes
// them meets the guard, which audits nothing.
TEST(DocumentChecks, CreatesRefuseSettingsThenSizeBeforeTheNotebook) {
  const std::string cap(instance_dispatch::kSettingsCap, 's');
  const struct {
    std::string settings;
    std::int64_t width, height;
    std::string message, reason;
  } cases[] = {
      {cap + "s", 10, 10, "instance settings exceed 65536 byte cap", "payload_too_large"},
      {cap + "s", 0, 0, "instance settings exceed 65536 byte cap", "payload_too_large"},
      {cap, 0, 10, "instance width/height must be > 0", "invalid_geometry"},
      {"{}", 10, -1, "instance width/height must be > 0", "invalid_geometry"},
      {cap, 1, 1, "no active notebook", ""},
  };
  NotebookHandle handle;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<std::string> expected =
        c.reason.empty() ? std::vector<std::string>{}
                         : std::vector<std::string>{"instance_rejected reason=" + c.reason};
    testing::LogCapture sketch_capture;
    EXPECT_EQ(create_sketch_instance(handle, {"p", {-1, -2, c.width, c.height}, -3, c.settings}),
              std::unexpected(c.message));
    EXPECT_EQ(canvas_events(sketch_capture), expected);
    testing::LogCapture rich_capture;
    EXPECT_EQ(create_rich_text_instance(handle,
                                        {{"p", {-1, -2, c.width, c.height}, -3, c.settings}, true}),
              std::unexpected(c.message));
    EXPECT_EQ(canvas_events(rich_capture), expected);
  }
}

TEST(DocumentChecks, SavesRefuseADocumentOverEightMebibytes) {
  NotebookHandle handle;
  const std::string cap(kDocumentCap, 'd');
  testing::LogCapture capture;
  EXPECT_EQ(set_sketch_instance_doc(handle, {"i", cap + "d"}),
            std::unexpected(std::string("sketch doc exceeds 8388608 byte cap")));
  EXPECT_EQ(set_rich_text_instance_doc(handle, {"i", cap + "d"}),
            std::unexpected(std::string("rich_text doc exceeds 8388608 byte cap")));
  EXPECT_EQ(set_sketch_instance_doc(handle, {"i", cap}),
            std::unexpected(std::string("no active notebook")));
  EXPECT_EQ(set_rich_text_instance_doc(handle, {"i", cap}),
            std::unexpected(std::string("no active notebook")));
  EXPECT_EQ(canvas_events(capture), (std::vector<std::string>{
                                        "instance_rejected reason=payload_too_large",
                                        "instance_rejected reason=payload_too_large",
                                    }));
}

// A notebook with a page, opened into a handle.
class DocumentDispatchTest : public ::testing::Test, protected testing::NotebookFolder {
 protected:
  DocumentDispatchTest() {
    create_bundle();
    open();
    auto notebook = nodes::insert_node(conn(), NewNode{std::nullopt, NodeKind::notebook, "N", {}});
    page_ = nodes::insert_node(conn(), NewNode{notebook->id, NodeKind::page, "P", {}})->id;
  }

  void open() { handle_.active.lock()->emplace(open_bundle()); }
  BundleConnection conn() { return *(*handle_.active.lock())->connection(); }
  std::string value(const std::string& sql) { return testing::query_text(conn(), sql); }

  CreateRichTextInstanceRequest rich_text() const {
    return {{page_, {0, 0, 10, 10}, 0, "{}"}, false};
  }

  // Each of the six commands' answer: its error text or "ok".
  std::vector<std::string> answers_of_all_six() {
    const auto text = [](const auto& answer) {
      return answer ? std::string("ok") : answer.error();
    };
    return {text(create_sketch_instance(handle_, {{page_, {0, 0, 1, 1}, 0, "{}"}})),
            text(get_sketch_instance(handle_, {"i"})),
            text(set_sketch_instance_doc(handle_, {"i", "{}"})),
            text(create_rich_text_instance(handle_, rich_text())),
            text(get_rich_text_instance(handle_, {"i"})),
            text(set_rich_text_instance_doc(handle_, {"i", "{}"}))};
  }

  NotebookHandle handle_;
  std::string page_;
};

TEST_F(DocumentDispatchTest, TheGuardRefusesWithoutAnEvent) {
  testing::LogCapture capture;
  // The blob store's folder cannot be made where a file stands.
  testing::write_text(root() / "blobs", "not a folder");
  EXPECT_EQ(answers_of_all_six(), std::vector<std::string>(6, std::string(kBlobStoreUnavailable)));
  (*handle_.active.lock())->release_connection();
  EXPECT_EQ(answers_of_all_six(), std::vector<std::string>(6, "internal: notebook db unavailable"));
  handle_.active.lock()->reset();
  EXPECT_EQ(answers_of_all_six(), std::vector<std::string>(6, "no active notebook"));
  EXPECT_EQ(canvas_events(capture), std::vector<std::string>{});
}

TEST_F(DocumentDispatchTest, AFailedSeedTakesItsCanvasBackWithIt) {
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_seed BEFORE INSERT ON rich_text_instances "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  testing::LogCapture capture;
  EXPECT_EQ(create_rich_text_instance(handle_, rich_text()),
            std::unexpected(std::string("rich_text doc seed failed")));
  EXPECT_EQ(canvas_events(capture),
            std::vector<std::string>{"instance_rejected reason=satellite_seed_failed"});
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
  // The marker stays stored, no longer referenced.
  EXPECT_EQ(value("SELECT refcount FROM blobs"), "0");
}

TEST_F(DocumentDispatchTest, ASeedWhoseCanvasVanishedCarriesTheMappedReason) {
  testing::exec_sql(conn(),
                    "CREATE TRIGGER drop_canvas BEFORE INSERT ON rich_text_instances "
                    "BEGIN DELETE FROM canvas_instances WHERE id = NEW.instance_id; END;");
  testing::LogCapture capture;
  EXPECT_EQ(create_rich_text_instance(handle_, rich_text()),
            std::unexpected(std::string("rich_text doc seed failed")));
  EXPECT_EQ(canvas_events(capture), std::vector<std::string>{"instance_rejected reason=not_found"});
}

// The canvas and its document commit together: a refused document leaves no
// canvas, even where a delete of the canvas would have been refused too.
TEST_F(DocumentDispatchTest, ARefusedRichTextDocumentLeavesNoCanvas) {
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_seed BEFORE INSERT ON rich_text_instances "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                    "CREATE TRIGGER keep_canvas BEFORE DELETE ON canvas_instances "
                    "BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(create_rich_text_instance(handle_, rich_text()),
            std::unexpected(std::string("rich_text doc seed failed")));
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
}

TEST_F(DocumentDispatchTest, AFailedSketchTransactionLeavesNoCanvas) {
  testing::exec_sql(conn(),
                    "CREATE TRIGGER refuse_seed BEFORE INSERT ON sketch_instances "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  testing::LogCapture capture;
  EXPECT_EQ(create_sketch_instance(handle_, {{page_, {0, 0, 1, 1}, 0, "{}"}}),
            std::unexpected(std::string("internal: instance operation failed")));
  EXPECT_EQ(canvas_events(capture), std::vector<std::string>{"instance_rejected reason=internal"});
  EXPECT_EQ(value("SELECT count(*) FROM canvas_instances"), "0");
  EXPECT_EQ(value("SELECT count(*) || ' ' || refcount FROM blobs"), "1 0");
}

}  // namespace
}  // namespace qm::sketch_dispatch
