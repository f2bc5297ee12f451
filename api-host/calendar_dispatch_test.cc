// The calendar handlers on a real notebook in a temporary folder: what the
// process tests cannot reach — the allow list's 30 s through its injected
// clock, the event store refusing its insert (and the canvas's deletion
// refused after it), a picked name that is not UTF-8 — and the list's
// description preview counted in characters. The commands run end to end in
// desktop/calendar_headless_test.cc.
#include "api-host/calendar_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "svc-file/nodes.h"
#include "testing/notebook/notebook_folder.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::calendar_dispatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a calendar of exactly one event, which is why the tests expect an event count of 1. The
// description goes in raw, neither escaped nor folded, so a caller must pass text without line
// breaks or characters iCalendar escapes.
std::string calendar_text(const std::string& description) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:One\r\n"
         "DTSTART:20240102T030405Z\r\nDESCRIPTION:" +
         description + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Stands in for the open-file dialog: it gives the same answer to each call and keeps the filters
// it was asked with, so a test can check both how often the dialog was opened and for which file
// types.
class FakePicker final : public FilePicker {
 public:
  explicit FakePicker(std::optional<PickedItem> answer) : answer_(std::move(answer)) {}
  std::optional<PickedItem> pick_file(const FileFilter& filter) override {
    filters_.push_back(filter);
    return answer_;
  }
  std::vector<FileFilter> filters_;

 private:
  std::optional<PickedItem> answer_;
};

// Opens a real notebook holding one page and keeps two ways into it: `handle_`, which the handlers
// take, and `conn_`, the same notebook's connection, through which a test plants triggers and
// counts rows behind the handlers' back.
class CalendarDispatchTest : public ::testing::Test, public testing::NotebookFolder {
 protected:
  CalendarDispatchTest() : drops_(clock_) {
    create_bundle();
    // Each `lock()` here is a temporary that is released when its statement ends, so the handle is
    // free again by the time a handler takes it.
    handle_.active.lock()->emplace(open_bundle());
    conn_ = *(*handle_.active.lock())->connection();
    // A canvas needs a page to stand on, and the page a notebook node above it. `value()` throws
    // when an insert failed, so a broken setup ends the test here instead of running it with an
    // empty page id.
    auto book = nodes::insert_node(conn_, NewNode{std::nullopt, NodeKind::notebook, "Book", {}});
    auto page = nodes::insert_node(conn_, NewNode{book.value().id, NodeKind::page, "Page", {}});
    page_id_ = page.value().id;
  }

  // Writes a source file in a folder apart from the notebook's, since a source inside the bundle
  // is refused. The folder is made canonical first, so the path holds no symbolic link even where
  // the temporary folder is reached through one. The same name written again replaces the file.
  fs::path outside(const std::string& name, const std::string& bytes) {
    const fs::path path = fs::canonical(files_.path()) / name;
    testing::write_text(path, bytes);
    return path;
  }

  PagePlacement placement() const {
    return {.page_id = page_id_, .placement = {.width = 300, .height = 200}, .settings = "{}"};
  }
  // A width and height of 1 are the smallest the geometry check lets through.
  PickIcsRequest pick_req() const {
    return {.at = {.page_id = page_id_, .placement = {.width = 1, .height = 1}, .settings = "{}"}};
  }
  AddIcsRequest add_req(const fs::path& path) const {
    return {.path = path.string(), .at = placement()};
  }
  std::string count(std::string_view table) {
    return testing::query_text(conn_, "SELECT count(*) FROM " + std::string(table));
  }

  // Declared before `drops_`, which is constructed from it: members are built in declaration order
  // and destroyed in reverse, so the clock is there for as long as the list is.
  testing::ManualClock clock_;
  testing::TempDir files_;
  NotebookHandle handle_;
  DropEventAllowList drops_;
  BundleConnection conn_;
  std::string page_id_;
};

// Tries both sides of the limit: at 31 s the admission has lapsed, at exactly 30 s it still
// counts. The last call follows a successful import with no new drop and is refused, because that
// import used the admission up.
TEST_F(CalendarDispatchTest, ADropAdmitsOneImportForThirtySeconds) {
  const fs::path file = outside("a.ics", calendar_text("d"));
  drop_allow_list::admit_dropped_paths(drops_, std::vector<fs::path>{file});
  clock_.advance(31s);
  EXPECT_EQ(add_ics(handle_, drops_, add_req(file)).error(), "calendar not from a drop event");
  drop_allow_list::admit_dropped_paths(drops_, std::vector<fs::path>{file});
  clock_.advance(30s);
  const auto imported = add_ics(handle_, drops_, add_req(file));
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(imported->event_count, 1u);
  EXPECT_EQ(add_ics(handle_, drops_, add_req(file)).error(), "calendar not from a drop event");
}

// The trigger aborts the first event insert, after the canvas row was written in the same
// transaction, so the count of 0 canvases shows the rollback at work.
TEST_F(CalendarDispatchTest, EventsThatCannotBeStoredTakeTheNewCanvasAway) {
  const fs::path file = outside("a.ics", calendar_text("d"));
  testing::exec_sql(conn_,
                    "CREATE TRIGGER refuse_events BEFORE INSERT ON calendar_events "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Counted beforehand because the check is on the difference: the source blob is stored before
  // the canvas transaction begins, so the rollback does not reach it.
  const std::string blobs_before = count("blobs");
  drop_allow_list::admit_picked_path(drops_, file);
  EXPECT_EQ(add_ics(handle_, drops_, add_req(file)).error(), "calendar events store failed");
  EXPECT_EQ(count("canvas_instances"), "0");
  EXPECT_EQ(std::stoi(count("blobs")), std::stoi(blobs_before) + 1);  // the source blob stays

  // With deletes refused as well, a clean-up by DELETE would leave the canvas behind. A rollback
  // fires no triggers, so the counts must still be 0.
  testing::exec_sql(conn_,
                    "CREATE TRIGGER refuse_delete BEFORE DELETE ON canvas_instances "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Admitted afresh, so that the refusal can only come from the event store and not from the allow
  // list.
  drop_allow_list::admit_picked_path(drops_, file);
  EXPECT_EQ(add_ics(handle_, drops_, add_req(file)).error(), "calendar events store failed");
  EXPECT_EQ(count("canvas_instances"), "0");
  EXPECT_EQ(count("calendar_events"), "0");
}

TEST_F(CalendarDispatchTest, APickedFileIsImportedAsTheDialogsBytes) {
  // The lone byte 0xE9 is "é" in Latin-1 but ill-formed in UTF-8, so the import succeeds only if
  // the name is carried as bytes all the way to the open. Nothing is admitted by hand here:
  // picking the file is enough.
  const fs::path latin1 = outside("caf\xe9.ics", calendar_text("d"));
  FakePicker picker(PickedItem{latin1});
  const auto picked = pick_ics(handle_, drops_, pick_req(), picker);
  ASSERT_TRUE(picked.has_value()) << picked.error();
  // Two layers are checked: the outer one holds an error, the inner one is empty when the dialog
  // was cancelled.
  ASSERT_TRUE(picked->has_value());
  EXPECT_EQ((*picked)->event_count, 1u);
  ASSERT_EQ(picker.filters_.size(), 1u);
  EXPECT_EQ(picker.filters_[0].name, "Calendar");
  EXPECT_EQ(picker.filters_[0].extensions, std::vector<std::string>{"ics"});
  // A location that is no local file is refused before anything else.
  FakePicker remote(PickedItem{std::string("https://example.com/a.ics")});
  EXPECT_EQ(pick_ics(handle_, drops_, pick_req(), remote).error(), "invalid picked path");
}

TEST_F(CalendarDispatchTest, TheListCutsDescriptionsAtCharactersAndTheDetailKeepsThem) {
  // One description over the limit, cut from 600 to 512, and one exactly at it, which must come
  // back unchanged.
  const struct {
    std::string description;
    std::string listed;
  } cases[] = {
      {std::string(600, 'x'), std::string(512, 'x')},
      {std::string(512, 'y'), std::string(512, 'y')},
  };
  for (const auto& c : cases) {
    const fs::path file = outside("c.ics", calendar_text(c.description));
    drop_allow_list::admit_picked_path(drops_, file);
    const auto imported = add_ics_path(handle_, drops_, file, placement());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    const auto listed = list_calendar_events(handle_, {imported->instance.id});
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().description, c.listed);
    const auto detail = get_calendar_event_detail(handle_, {listed->front().id});
    ASSERT_TRUE(detail.has_value() && detail->has_value());
    EXPECT_EQ((*detail)->description, c.description);
  }
  // 512 characters of two bytes each are listed whole.
  std::string accented;
  // The text is 1024 bytes long, so a cut counted in bytes would keep only 256 of these
  // characters.
  for (int i = 0; i < 512; ++i) accented += "\xc3\xa9";
  const fs::path file = outside("e.ics", calendar_text(accented));
  drop_allow_list::admit_picked_path(drops_, file);
  const auto imported = add_ics_path(handle_, drops_, file, placement());
  ASSERT_TRUE(imported.has_value()) << imported.error();
  EXPECT_EQ(list_calendar_events(handle_, {imported->instance.id})->front().description, accented);
}

}  // namespace
}  // namespace qm::calendar_dispatch
