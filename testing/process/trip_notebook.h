// The fixture of the process-level tests of commands that work in one
// notebook: "Trip.quillmark" in a temporary folder (by its real path, which
// is the one the program answers), the program's application data folder in
// another, and the notebook's database read behind the program's back with
// the sqlite3 shell.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/test_support.h"

namespace qm::testing {

class TripNotebookTest : public ::testing::Test {
 protected:
  // Opens the notebook, creating it the first time; answers the id of its
  // first root.
  std::string open_trip(Headless& app) const { return open_root(app, trip_); }
  // Opens the notebook that is there.
  void reopen(Headless& app) const { app.ok("open_notebook", req({{"path", trip_.string()}})); }

  // Everything `statement` reads from the notebook's database, its lines
  // joined by "\n".
  std::string sql(std::string_view statement) const { return sqlite3_text(db_, statement); }
  // The audit events of `area` written so far (testing/process/headless.h).
  std::vector<std::string> events_of(std::string_view area) const {
    return audit_events(data_.path(), area);
  }

  TempDir data_;
  TempDir dir_;
  const std::filesystem::path base_ = std::filesystem::canonical(dir_.path());
  const std::filesystem::path trip_ = base_ / "Trip.quillmark";
  const std::filesystem::path db_ = trip_ / "notebook.db";
};

}  // namespace qm::testing
