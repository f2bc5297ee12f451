// Process-level tests of the form answers commands: the real `quillmark
// --headless` on real notebooks, the files written checked on disk, the
// files read planted behind the program's back (a FIFO with `mkfifo`, a
// linked folder), and every reply compared as the exact text written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::form_answers_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::err_text;
using testing::Headless;
using testing::ok_text;

constexpr std::uint64_t kCap = 4'194'304;

Json bundle() { return {{"kind", "bundle"}}; }
Json external(const fs::path& folder) {
  return {{"kind", "external"}, {"folder", folder.string()}};
}

Json write_req(std::string_view page, std::string_view format, std::string_view text,
               const Json& destination = bundle()) {
  return {{"req",
           {{"page_id", page}, {"format", format}, {"text", text}, {"destination", destination}}}};
}
Json read_req(std::string_view page, std::string_view format, const Json& destination = bundle()) {
  return {{"req", {{"page_id", page}, {"format", format}, {"destination", destination}}}};
}

class FormAnswersCommandsTest : public testing::TripNotebookTest {
 protected:
  FormAnswersCommandsTest() : mine_(base_ / "mine") { fs::create_directory(mine_); }

  void open(Headless& app) { open_trip(app); }

  std::vector<std::string> events() const {
    return testing::audit_events(data_.path(), "quillmark.attachment_mutation");
  }

  fs::path mine_;
};

TEST_F(FormAnswersCommandsTest, AnswersAreWrittenIntoTheNotebookAndReadBack) {
  Headless app(data_.path());
  open(app);
  EXPECT_EQ(
      app.text("read_form_answers_file", read_req("p-1", "markdown")),
      ok_text(R"({"path":"attachments/md/form-answers-p-1.md","text":null,"max_bytes":4194304})"));
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "markdown", "# A\n")),
            ok_text(R"({"path":"attachments/md/form-answers-p-1.md","bytes":4})"));
  EXPECT_EQ(testing::read_text(trip_ / "attachments/md/form-answers-p-1.md"), "# A\n");
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "markdown", "Zoë")),
            ok_text(R"({"path":"attachments/md/form-answers-p-1.md","bytes":4})"));
  EXPECT_EQ(
      app.text("read_form_answers_file", read_req("p-1", "markdown")),
      ok_text(R"({"path":"attachments/md/form-answers-p-1.md","text":"Zoë","max_bytes":4194304})"));
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "csv", "a,b\r\n")),
            ok_text(R"({"path":"attachments/csv/form-answers-p-1.csv","bytes":5})"));
  EXPECT_EQ(testing::names_in(trip_ / "attachments"), (std::vector<std::string>{"csv", "md"}));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                "form_answers_written destination=bundle file=form-answers-p-1.md bytes=4",
                "form_answers_written destination=bundle file=form-answers-p-1.md bytes=4",
                "form_answers_written destination=bundle file=form-answers-p-1.csv bytes=5",
            }));
}

TEST_F(FormAnswersCommandsTest, RequestsBreakingRulesAnswerTheFirstRuleInOrder) {
  Headless app(data_.path());
  const std::string over(kCap + 1, 'a');
  // Without a notebook: the size and the names are still checked first.
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p.1", "txt", over)),
            err_text("answers file exceeds 4194304 byte cap"));
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p.1", "txt", "x")),
            err_text("answers file refused: invalid_page_id"));
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "md")),
            err_text("answers file refused: unsupported_format"));
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "json", "x")),
            err_text("no active notebook"));
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "json")),
            err_text("no active notebook"));
  open(app);
  const struct {
    std::string page, format, message;
  } cases[] = {
      {"p-1", "md", "answers file refused: unsupported_format"},
      {"p-1", "JSON", "answers file refused: unsupported_format"},
      {"p-1", "txt", "answers file refused: unsupported_format"},
      {"p.1", "json", "answers file refused: invalid_page_id"},
      {"a/b", "json", "answers file refused: invalid_page_id"},
      {"", "json", "answers file refused: invalid_page_id"},
      {std::string(65, 'a'), "json", "answers file refused: invalid_page_id"},
      {"p.1", "JSON", "answers file refused: invalid_page_id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.text("write_form_answers_file", write_req(c.page, c.format, "x")),
              err_text(c.message))
        << c.page << " " << c.format;
    EXPECT_EQ(app.text("read_form_answers_file", read_req(c.page, c.format)), err_text(c.message))
        << c.page << " " << c.format;
  }
  // Exactly at the cap is written; one byte more is refused before anything else.
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "json", std::string(kCap, 'a'))),
            ok_text(R"({"path":"attachments/json/form-answers-p-1.json","bytes":4194304})"));
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p.1", "txt", over)),
            err_text("answers file exceeds 4194304 byte cap"));
  EXPECT_EQ(fs::file_size(trip_ / "attachments/json/form-answers-p-1.json"), kCap);
  EXPECT_EQ(app.finish(), 0);
  const std::vector<std::string> got = events();
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 5),
            (std::vector<std::string>{
                "form_answers_rejected reason=payload_too_large",
                "form_answers_rejected reason=invalid_page_id",
                "form_answers_rejected reason=unsupported_format",
                "form_answers_rejected reason=no_active_notebook",
                "form_answers_rejected reason=no_active_notebook",
            }));
  EXPECT_EQ(got.back(), "form_answers_rejected reason=payload_too_large");
}

TEST_F(FormAnswersCommandsTest, StoredFilesAreReadOnlyWhenTheyAreWholeUtf8Text) {
  Headless app(data_.path());
  open(app);
  const fs::path md = trip_ / "attachments/md";
  fs::create_directories(md);
  const fs::path file = md / "form-answers-p-1.md";
  testing::write_text(file, "");
  EXPECT_EQ(
      app.text("read_form_answers_file", read_req("p-1", "markdown")),
      ok_text(R"({"path":"attachments/md/form-answers-p-1.md","text":"","max_bytes":4194304})"));
  testing::write_text(file, std::string(kCap + 1, 'a'));
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "markdown")),
            err_text("answers file refused: answers_file_too_large"));
  testing::write_text(file, "caf\xe9");
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "markdown")),
            err_text("answers file refused: not_utf8"));
  // A FIFO under the answers name is refused at once: no writer is waited for.
  fs::remove(file);
  ASSERT_EQ(testing::run_program({"mkfifo", file.string()}).status, 0);
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "markdown")),
            err_text("answers file refused: not_a_regular_file"));
  // The next notebook command was not held up behind it.
  EXPECT_EQ(app.ok("is_notebook_open"), true);
  // A folder under the answers name is neither written nor replaced.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "markdown", "x")),
            err_text("answers file refused: not_a_regular_file"));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(testing::names_in(md), std::vector<std::string>{"form-answers-p-1.md"});
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "form_answers_rejected reason=answers_file_too_large",
                          "form_answers_rejected reason=not_utf8",
                          "form_answers_rejected reason=not_a_regular_file",
                          "form_answers_rejected reason=not_a_regular_file",
                      }));
}

TEST_F(FormAnswersCommandsTest, AnExternalFolderMustBeAnAbsoluteFolderOutsideTheNotebook) {
  Headless app(data_.path());
  open(app);
  fs::create_directories(trip_ / "attachments");
  const fs::path a_file = mine_ / "a-file.txt";
  testing::write_text(a_file, "x");
  const struct {
    std::string folder, message;
  } cases[] = {
      {"mine", "answers folder refused: relative_path"},
      {"", "answers folder refused: empty_path"},
      {(mine_ / "../mine").string(), "answers folder refused: dot_dot_segment"},
      {(mine_ / "missing").string(), "answers folder refused: canonicalize_failed"},
      {a_file.string(), "answers folder refused: folder_not_a_directory"},
      {trip_.string(), "answers folder refused: folder_inside_notebook"},
      {(trip_ / "attachments").string(), "answers folder refused: folder_inside_notebook"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        app.text("write_form_answers_file", write_req("p-1", "json", "{}", external(c.folder))),
        err_text(c.message))
        << c.folder;
  }
  // A sibling folder whose name starts with the notebook's is outside it.
  const fs::path sibling = base_ / "Trip.quillmark-answers";
  fs::create_directory(sibling);
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "json", "{}", external(sibling))),
            ok_text(R"({"path":"form-answers-p-1.json","bytes":2})"));
  // A link to the folder is taken by its target.
  fs::create_directory_symlink(mine_, base_ / "mine-link");
  EXPECT_EQ(app.text("write_form_answers_file",
                     write_req("p-1", "csv", "a", external(base_ / "mine-link"))),
            ok_text(R"({"path":"form-answers-p-1.csv","bytes":1})"));
  EXPECT_EQ(testing::read_text(mine_ / "form-answers-p-1.csv"), "a");
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "csv", external(mine_))),
            ok_text(R"({"path":"form-answers-p-1.csv","text":"a","max_bytes":4194304})"));
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "json", external(mine_))),
            ok_text(R"({"path":"form-answers-p-1.json","text":null,"max_bytes":4194304})"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(
      events(),
      (std::vector<std::string>{
          "form_answers_rejected reason=relative_path",
          "form_answers_rejected reason=empty_path",
          "form_answers_rejected reason=dot_dot_segment",
          "form_answers_rejected reason=canonicalize_failed folder=" + (mine_ / "missing").string(),
          "form_answers_rejected reason=folder_not_a_directory folder=" + a_file.string(),
          "form_answers_rejected reason=folder_inside_notebook folder=" + trip_.string(),
          "form_answers_rejected reason=folder_inside_notebook folder=" +
              (trip_ / "attachments").string(),
          "form_answers_written destination=external folder=" + sibling.string() +
              " file=form-answers-p-1.json bytes=2",
          "form_answers_written destination=external folder=" + mine_.string() +
              " file=form-answers-p-1.csv bytes=1",
      }));
}

TEST_F(FormAnswersCommandsTest, ALinkedAttachmentsFolderReceivesNothing) {
  Headless app(data_.path());
  open(app);
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside / "md");
  fs::create_directory_symlink(outside, trip_ / "attachments");
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "markdown", "x")),
            err_text("internal: answers file io failed"));
  EXPECT_EQ(testing::names_in(outside / "md"), std::vector<std::string>{});
  testing::write_text(outside / "md/form-answers-p-1.md", "outside");
  EXPECT_EQ(app.text("read_form_answers_file", read_req("p-1", "markdown")),
            err_text("internal: answers file io failed"));
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(events(), (std::vector<std::string>{"form_answers_rejected reason=io",
                                                "form_answers_rejected reason=io"}));
}

TEST_F(FormAnswersCommandsTest, ANotebookOpenReadOnlyTakesAnswersFiles) {
  {
    Headless app(data_.path());
    open(app);
    EXPECT_EQ(app.finish(), 0);
  }
  testing::set_user_version(trip_ / "notebook.db", 19);
  Headless app(data_.path());
  reopen(app);
  EXPECT_EQ(app.text("write_form_answers_file", write_req("p-1", "json", "{}")),
            ok_text(R"({"path":"attachments/json/form-answers-p-1.json","bytes":2})"));
  EXPECT_EQ(
      app.text("read_form_answers_file", read_req("p-1", "json")),
      ok_text(
          R"({"path":"attachments/json/form-answers-p-1.json","text":"{}","max_bytes":4194304})"));
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::form_answers_headless_test
