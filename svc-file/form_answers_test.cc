// The answers files on a real file system: naming and placing, the checks on
// the page id and the format in their order, the caps, the encoding, and what
// is refused under the answers name (a folder, a link, a FIFO) or on the way
// to it (a linked folder inside the notebook). Every read here that could
// wait on a FIFO would hang the test instead of failing it.
#include "svc-file/form_answers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/owned_temp.h"
#include "svc-file/errors/form_answers.h"
#include "testing/owned_temp_names.h"
#include "testing/test_support.h"

namespace qm::form_answers {
namespace {

namespace fs = std::filesystem;

// The reason word of a refusal, the stage of an I/O failure, or "ok".
template <class T>
std::string outcome(const SvcResult<T>& result) {
  if (result) return "ok";
  if (const auto* refused = result.error().template get<svc_error::FormAnswersRefused>()) {
    return std::string(refused->reason.text);
  }
  if (const auto* io = result.error().template get<svc_error::FormAnswersIo>()) {
    return "io:" + std::string(io->op.text);
  }
  return result.error().debug();
}

TEST(FormAnswersNames, PageIdThenFormatDecideTheNameAndPlace) {
  EXPECT_EQ(file_name("p-1", "csv").value_or("?"), "form-answers-p-1.csv");
  EXPECT_EQ(file_name("0190A_b", "json").value_or("?"), "form-answers-0190A_b.json");
  EXPECT_EQ(bundle_display_path("p-1", "markdown").value_or("?"),
            "attachments/md/form-answers-p-1.md");
  const auto location = bundle_path("/n/Trip.quillmark", "p-1", "csv");
  ASSERT_TRUE(location.has_value());
  EXPECT_EQ(location->full_path(), "/n/Trip.quillmark/attachments/csv/form-answers-p-1.csv");
  EXPECT_EQ(external_path("/home/u/answers", "p-1", "json")->full_path(),
            "/home/u/answers/form-answers-p-1.json");

  const struct {
    std::string page_id, format, outcome;
  } cases[] = {
      {"p-1", "md", "unsupported_format"},
      {"p-1", "JSON", "unsupported_format"},
      {"p-1", "txt", "unsupported_format"},
      {"p-1", "", "unsupported_format"},
      {"p.1", "json", "invalid_page_id"},
      {"p/1", "json", "invalid_page_id"},
      {"..", "json", "invalid_page_id"},
      {"p 1", "json", "invalid_page_id"},
      {"pé", "json", "invalid_page_id"},
      {"", "json", "invalid_page_id"},
      {std::string(65, 'a'), "json", "invalid_page_id"},
      {std::string(64, 'a'), "json", "ok"},
      {"p.1", "txt", "invalid_page_id"},  // the page id is checked first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(file_name(c.page_id, c.format)), c.outcome) << c.page_id << " " << c.format;
    EXPECT_EQ(outcome(bundle_display_path(c.page_id, c.format)), c.outcome) << c.page_id;
    EXPECT_EQ(outcome(bundle_path("/n", c.page_id, c.format)), c.outcome) << c.page_id;
    EXPECT_EQ(outcome(external_path("/n", c.page_id, c.format)), c.outcome) << c.page_id;
  }
}

class FormAnswersFiles : public ::testing::Test {
 protected:
  AnswersLocation in_notebook(std::string_view format = "markdown") const {
    return *bundle_path(root_, "p-1", format);
  }

  testing::TempDir dir_;
  fs::path root_ = dir_ / "Trip.quillmark";
  void SetUp() override { fs::create_directory(root_); }
};

TEST_F(FormAnswersFiles, AWriteCreatesTheFoldersAndAReadGivesTheTextBack) {
  const AnswersLocation location = in_notebook();
  EXPECT_EQ(read_file(location).value_or("?"), std::nullopt);  // no folder yet: no file
  EXPECT_EQ(write_file(location, "# Answers\n").value_or(0), 10u);
  EXPECT_EQ(testing::read_text(root_ / "attachments/md/form-answers-p-1.md"), "# Answers\n");
  EXPECT_EQ(write_file(location, "é").value_or(0), 2u);  // replaced
  EXPECT_EQ(read_file(location).value_or("?"), "é");
  // Nothing but the file: the temporary file went with the rename.
  EXPECT_EQ(testing::names_in(root_ / "attachments/md"),
            std::vector<std::string>{"form-answers-p-1.md"});
  EXPECT_EQ(write_file(location, "").value_or(1), 0u);
  EXPECT_EQ(read_file(location).value_or("?"), "");
}

TEST_F(FormAnswersFiles, TheCapHoldsForWritingAndReading) {
  const AnswersLocation location = in_notebook("json");
  const std::string full(kMaxBytes, 'a');
  EXPECT_EQ(write_file(location, full).value_or(0), kMaxBytes);
  EXPECT_EQ(outcome(write_file(location, full + "a")), "payload_too_large");
  EXPECT_EQ(read_file(location).value_or("?")->size(), kMaxBytes);  // unchanged
  testing::write_text(location.full_path(), full + "a");
  EXPECT_EQ(outcome(read_file(location)), "answers_file_too_large");
  testing::write_text(location.full_path(), "caf\xe9");
  EXPECT_EQ(outcome(read_file(location)), "not_utf8");
  EXPECT_EQ(outcome(answers_text(std::string(kMaxBytes + 1, 'a'))), "answers_file_too_large");
}

TEST_F(FormAnswersFiles, OnlyARegularFileIsReadOrReplaced) {
  const AnswersLocation location = in_notebook("csv");
  fs::create_directories(location.full_path());
  EXPECT_EQ(outcome(write_file(location, "a")), "not_a_regular_file");
  EXPECT_EQ(outcome(read_file(location)), "not_a_regular_file");
  EXPECT_EQ(outcome(check_target(location.full_path())), "not_a_regular_file");
  EXPECT_TRUE(fs::is_directory(location.full_path()));
  fs::remove(location.full_path());

  // A link under the answers name is neither followed nor replaced.
  testing::write_text(dir_ / "elsewhere.csv", "secret");
  fs::create_symlink(dir_ / "elsewhere.csv", location.full_path());
  EXPECT_EQ(outcome(read_file(location)), "not_a_regular_file");
  EXPECT_EQ(outcome(write_file(location, "a")), "not_a_regular_file");
  EXPECT_EQ(testing::read_text(dir_ / "elsewhere.csv"), "secret");
  fs::remove(location.full_path());

  // A FIFO is refused at once: opening it waits for no writer.
  ASSERT_EQ(::mkfifo(location.full_path().c_str(), 0644), 0);
  EXPECT_EQ(outcome(read_file(location)), "not_a_regular_file");
  EXPECT_EQ(outcome(write_file(location, "a")), "not_a_regular_file");
  EXPECT_EQ(outcome(check_target(dir_ / "missing")), "ok");
}

TEST_F(FormAnswersFiles, ALinkedFolderInsideTheNotebookIsNeverFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "md");
  fs::create_directory_symlink(outside, root_ / "attachments");
  const AnswersLocation location = in_notebook();
  EXPECT_EQ(outcome(write_file(location, "x")), "io:create_answers_dir");
  EXPECT_EQ(testing::names_in(outside / "md"), std::vector<std::string>{});
  testing::write_text(outside / "md/form-answers-p-1.md", "outside");
  EXPECT_EQ(outcome(read_file(location)), "io:open_answers_dir");

  // The same with the link one level down.
  fs::remove(root_ / "attachments");
  fs::create_directory(root_ / "attachments");
  fs::create_directory_symlink(outside / "md", root_ / "attachments/md");
  EXPECT_EQ(outcome(write_file(location, "x")), "io:create_answers_dir");
  EXPECT_EQ(testing::read_text(outside / "md/form-answers-p-1.md"), "outside");
}

// A write sweeps what killed writes of this computer left, in the notebook
// and in an external folder; a live write's file, another computer's and
// other files stay.
TEST_F(FormAnswersFiles, AWriteSweepsTheTemporariesOfKilledWrites) {
  const std::string prefix = ".quillmark-tmp-answers-";
  for (const auto& [location, folder] :
       {std::pair{in_notebook(), root_ / "attachments/md"},
        std::pair{*external_path(dir_.path(), "p-1", "json"), dir_.path()}}) {
    fs::create_directories(folder);
    const std::string live = owned_temp::name(prefix);
    const std::string foreign = testing::foreign_temp_name(prefix);
    for (const std::string& name :
         {testing::stale_temp_name(prefix), live, foreign, std::string(".tmpabcDEF")}) {
      testing::write_text(folder / name, "answers so far");
    }
    ASSERT_EQ(write_file(location, "x").value_or(0), 1u);
    std::vector<std::string> left;
    for (const std::string& name : testing::names_in(folder)) {
      if (name.starts_with(".")) left.push_back(name);
    }
    std::vector<std::string> expected = {live, foreign, ".tmpabcDEF"};
    std::ranges::sort(expected);
    std::ranges::sort(left);
    EXPECT_EQ(left, expected) << folder;
  }
}

TEST_F(FormAnswersFiles, AnExternalFolderTakesTheFileDirectly) {
  const AnswersLocation location = *external_path(dir_.path(), "p-1", "json");
  EXPECT_EQ(write_file(location, "{}").value_or(0), 2u);
  EXPECT_EQ(testing::read_text(dir_ / "form-answers-p-1.json"), "{}");
  EXPECT_EQ(read_file(location).value_or("?"), "{}");
}

}  // namespace
}  // namespace qm::form_answers
