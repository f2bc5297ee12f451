// Process-level tests of the rollback-copy commands: the real `quillmark
// --headless`, notebooks made in temporary folders (one at an older schema
// version, so that opening it migrates it and leaves a rollback copy), and
// copies crafted beside the database behind the program's back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "svc-file/bundle_manifest.h"
#include "testing/notebook/sql.h"
#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::rollback_headless_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// One message serves fractions, negative numbers and numbers too large, so the tests cannot tell
// from it which check refused.
constexpr std::string_view kOutOfRange =
    "the request carried a schema version that is not a whole number in range.";

// The failure body of a refused erase, as the front end reads it.
Json erase_refusal(std::string_view message) {
  return Json{{"step", "rollback_file_erase"}, {"message", message}, {"locked_reason", nullptr}};
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the program
// sees the full size at once.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Members are initialised in the order they are declared, so `notebook_` has to stay below
// `notebooks_`, whose path it uses. It is only a path: each test that needs the folder has it
// made.
class RollbackHeadlessTest : public ::testing::Test {
 protected:
  testing::TempDir data_;
  testing::TempDir notebooks_;
  fs::path notebook_ = notebooks_.path() / "Notes.quillmark";
};

TEST_F(RollbackHeadlessTest, AMigratedNotebookListsItsCopyAndErasingItFreesItsSize) {
  fs::create_directories(notebook_);
  ASSERT_TRUE(bundle::write_manifest(notebook_, bundle::new_manifest(migrations::kLatestVersion))
                  .has_value());
  // Leaves a database at schema 12 beside a manifest that names the latest version. The program's
  // open then migrates it, and the copy is named after the version it came from:
  // `notebook.db.bak-v12`.
  testing::open_notebook_at(notebook_, 12);
  Headless app(data_.path());
  app.ok("open_notebook", testing::req({{"path", notebook_.string()}}));

  const fs::path copy = notebook_ / "notebook.db.bak-v12";
  struct stat st{};
  // Taken before the erase, because the size is needed again for `bytes_freed` once the file is
  // gone.
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  const Json listed = app.ok("list_rollback_files");
  EXPECT_EQ(listed,
            (Json{{"files", Json::array({Json{{"version", 12.0},
                                              {"size_bytes", double(st.st_size)},
                                              {"modified_unix_secs", double(st.st_mtim.tv_sec)}}})},
                  {"notebook_open", true}}));

  const Json erased = app.ok("erase_rollback_file", testing::req({{"version", 12}}));
  EXPECT_EQ(erased, (Json{{"version", 12.0}, {"bytes_freed", double(st.st_size)}}));
  EXPECT_FALSE(fs::exists(copy));
  // Compared as text, which also fixes the order of the keys and the empty array, where a
  // comparison of parsed values would let more pass.
  EXPECT_EQ(app.text("list_rollback_files"),
            testing::ok_text(R"({"files":[],"notebook_open":true})"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(RollbackHeadlessTest, OnlyWellNamedCopiesAreListedHighestFirst) {
  Headless app(data_.path());
  testing::open_root(app, notebook_);
  // Written after the notebook was opened, so the list has to come from the folder as it is now.
  // Four of the seven names must drop out: a word for the number, a trailing `.tmp`, 4294967296,
  // which is one more than 32 bits hold, and a plus sign.
  for (std::string_view name : {"notebook.db.bak-v3", "notebook.db.bak-v17", "notebook.db.bak-v12",
                                "notebook.db.bak-repair", "notebook.db.bak-v17.tmp",
                                "notebook.db.bak-v4294967296", "notebook.db.bak-v+5"}) {
    write_file(notebook_ / name, "copy");
  }
  const Json listed = app.ok("list_rollback_files");
  ASSERT_EQ(listed["files"].size(), 3u) << listed.dump();
  // The order is by number: 17, 12, 3. Sorting the names as text, highest first, would put v3
  // before v17.
  EXPECT_EQ(listed["files"][0]["version"], 17.0);
  EXPECT_EQ(listed["files"][1]["version"], 12.0);
  EXPECT_EQ(listed["files"][2]["version"], 3.0);
  EXPECT_EQ(listed["files"][2]["size_bytes"], 4.0);

  // The largest version is in range; there is simply no such copy.
  EXPECT_EQ(app.err("erase_rollback_file", testing::req({{"version", 4294967295.0}})),
            erase_refusal("the rollback copy for schema v4294967295 could not be erased: it is no "
                          "longer there; the list was out of date"));
  // Negative zero names version 0.
  write_file(notebook_ / "notebook.db.bak-v0", "zero!");
  // The answer gives the version as 0.0, without the sign, and 5 bytes is the length of "zero!",
  // so it was the v0 copy that went and not one of the 4-byte ones.
  EXPECT_EQ(app.text("erase_rollback_file", Json::parse(R"({"req":{"version":-0.0}})")),
            testing::ok_text(R"({"version":0.0,"bytes_freed":5.0})"));
  // A one-element array reads as the record.
  EXPECT_EQ(app.text("erase_rollback_file", Json::parse(R"({"req":[17]})")),
            testing::ok_text(R"({"version":17.0,"bytes_freed":4.0})"));
  EXPECT_FALSE(fs::exists(notebook_ / "notebook.db.bak-v17"));
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(RollbackHeadlessTest, WithoutANotebookNothingIsListedAndBadVersionsAreRefusedFirst) {
  Headless app(data_.path());
  EXPECT_EQ(app.text("list_rollback_files"),
            testing::ok_text(R"({"files":[],"notebook_open":false})"));
  // 17 is a valid version, so this request gets as far as the missing notebook. The bad versions
  // below meet the same state but are told about the number, which shows that the range is checked
  // first.
  EXPECT_EQ(app.err("erase_rollback_file", testing::req({{"version", 17}})),
            erase_refusal("no notebook is open, so there was nothing to erase."));
  for (std::string_view version : {"17.5", "-1", "4294967296", "1e300"}) {
    // The body is built as text so that each number reaches the parser as written, whole or with a
    // fraction or exponent.
    EXPECT_EQ(app.err("erase_rollback_file",
                      Json::parse(R"({"req":{"version":)" + std::string(version) + "}}")),
              erase_refusal(kOutOfRange))
        << version;
  }
  // A version sent as a string fails while the arguments are read, before the command runs, so the
  // error is a bare string and not a refusal record with a step.
  const Json as_text = app.err("erase_rollback_file", testing::req({{"version", "17"}}));
  ASSERT_TRUE(as_text.is_string()) << as_text.dump();
  EXPECT_EQ(as_text,
            "invalid args `req` for command `erase_rollback_file`: invalid type: string "
            "\"17\", expected f64");
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace qm::desktop::rollback_headless_test
