// The notebook guard on a real notebook in a temporary folder: its two
// refusals (the work never runs), the work's own answer passed through, a
// poisoned handle used all the same, and the read-only refusal of writes.
#include "api-host/notebook_guard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "svc-file/errors/database.h"
#include "testing/notebook/sql.h"
#include "testing/test_support.h"

namespace qm::notebook_guard {
namespace {

namespace fs = std::filesystem;

using Answer = std::expected<std::string, std::string>;

class NotebookGuardTest : public ::testing::Test {
 protected:
  NotebookGuardTest() : root_(fs::canonical(dir_.path()) / "Notes.quillmark") {
    fs::create_directory(root_);
    EXPECT_TRUE(NotebookBundle::create(root_).has_value());
  }

  void open() {
    auto bundle = NotebookBundle::open(root_);
    ASSERT_TRUE(bundle) << bundle.error().display();
    handle_.active.lock()->emplace(std::move(*bundle));
  }
  void close() { handle_.active.lock()->reset(); }

  // Runs a work that records that it ran and answers the bundle's root.
  Answer run() {
    ran_ = false;
    return with_open_notebook(
        handle_, [&](const NotebookBundle& notebook, const BundleConnection& conn) -> Answer {
          ran_ = true;
          EXPECT_EQ(conn.shared, notebook.connection()->shared);
          return notebook.root().string();
        });
  }

  testing::TempDir dir_;
  fs::path root_;
  NotebookHandle handle_;
  bool ran_ = false;
};

TEST_F(NotebookGuardTest, RefusesWithoutAnOpenNotebookOrItsDatabase) {
  EXPECT_EQ(run(), std::unexpected(std::string("no active notebook")));
  EXPECT_FALSE(ran_);

  open();
  (*handle_.active.lock())->release_connection();
  EXPECT_EQ(run(), std::unexpected(std::string("internal: notebook db unavailable")));
  EXPECT_FALSE(ran_);
}

TEST_F(NotebookGuardTest, RunsTheWorkOnTheOpenNotebookAndAnswersWhatItAnswers) {
  open();
  EXPECT_EQ(run(), root_.string());
  EXPECT_TRUE(ran_);

  const Answer refused =
      with_open_notebook(handle_, [](const NotebookBundle&, const BundleConnection&) -> Answer {
        return std::unexpected(std::string("node not found: n1"));
      });
  EXPECT_EQ(refused, std::unexpected(std::string("node not found: n1")));
}

TEST_F(NotebookGuardTest, APoisonedHandleIsUsedAllTheSame) {
  open();
  handle_.active.lock().poison();
  ASSERT_TRUE(handle_.active.is_poisoned());
  EXPECT_EQ(run(), root_.string());
  EXPECT_TRUE(ran_);
}

TEST_F(NotebookGuardTest, OnlyAWritableNotebookTakesWrites) {
  open();
  const auto writable = with_open_notebook(
      handle_, [](const NotebookBundle&, const BundleConnection& conn) -> Answer {
        if (auto ok = require_writable(conn); !ok) return std::unexpected(ok.error().display());
        return "written";
      });
  EXPECT_EQ(writable, "written");

  close();
  testing::set_user_version(root_ / "notebook.db", migrations::kLatestVersion + 1);
  open();
  const auto refused = with_open_notebook(
      handle_, [](const NotebookBundle&, const BundleConnection& conn) -> Answer {
        auto ok = require_writable(conn);
        if (!ok) {
          EXPECT_TRUE(ok.error().is<svc_error::ReadOnlyBundle>());
          return std::unexpected(ok.error().display());
        }
        return "written";
      });
  EXPECT_EQ(refused, std::unexpected(std::string(
                         "notebook bundle is open in read-only mode (forward-compat drift)")));
}

}  // namespace
}  // namespace qm::notebook_guard
