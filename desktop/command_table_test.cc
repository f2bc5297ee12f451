#include "desktop/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::desktop {
namespace {

bool takes(const CommandSpec& entry, std::string_view key) {
  const auto args = entry.args.view();
  return std::any_of(args.begin(), args.end(), [&](const ArgSpec& a) { return a.key == key; });
}

bool takes_json(const CommandSpec& entry) {
  const auto args = entry.args.view();
  return std::any_of(args.begin(), args.end(),
                     [](const ArgSpec& a) { return a.kind == ArgKind::Json; });
}

TEST(CommandTableTest, EveryNameFindsItsOwnEntryAndNearMissesFindNothing) {
  for (const CommandSpec& entry : command_table()) {
    const std::string name(entry.name);
    EXPECT_EQ(find_command(name), &entry) << name;

    std::string upper = name;
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    std::string hyphen = name;
    std::replace(hyphen.begin(), hyphen.end(), '_', '-');
    for (const std::string& miss :
         {upper, name + " ", " " + name, hyphen, name.substr(0, name.size() - 1), name + "s"}) {
      const CommandSpec* found = find_command(miss);
      EXPECT_TRUE(found == nullptr) << "'" << miss << "' found " << found->name;
    }
  }
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command(std::string(35, 'a')), nullptr);
  EXPECT_EQ(find_command(std::string_view("get_node\0", 9)), nullptr);
}

TEST(CommandTableTest, MatchesTheShapeOfTheCommandInterface) {
  int with_req = 0, strings_only = 0, nothing = 0;
  int worker = 0, blocking = 0, main_thread = 0, backup_error = 0;
  for (const CommandSpec& entry : command_table()) {
    if (takes(entry, "req")) {
      ++with_req;
    } else if (takes_json(entry)) {
      ++strings_only;
    } else {
      ++nothing;
    }
    worker += entry.pool == Pool::Worker;
    blocking += entry.pool == Pool::Blocking;
    main_thread += entry.pool == Pool::MainThread;
    backup_error += entry.error == ErrorForm::BackupCommandError;
    // Only the blocking family answers with the structured backup error.
    if (entry.error == ErrorForm::BackupCommandError) {
      EXPECT_EQ(entry.pool, Pool::Blocking);
    }
  }
  EXPECT_EQ(command_table().size(), 119u);
  EXPECT_EQ(with_req, 102);
  EXPECT_EQ(strings_only, 7);
  EXPECT_EQ(nothing, 10);
  EXPECT_EQ(worker, 89);
  EXPECT_EQ(blocking, 29);
  EXPECT_EQ(main_thread, 1);
  EXPECT_EQ(backup_error, 25);
  EXPECT_EQ(find_command("quit_gate_refused")->pool, Pool::MainThread);
  // The passphrase is taken after the request.
  const ArgList& confirm = find_command("confirm_backup_encryption")->args;
  EXPECT_EQ(confirm[0].key, "req");
  EXPECT_EQ(confirm[1].key, "passphrase");
}

TEST(CommandTableTest, BlockingCommandsThatDoNotCompleteAnswerTheirFallback) {
  const std::string backup_error =
      R"({"step":"write","message":"the backup task did not run to completion",)"
      R"("locked_reason":null})";
  for (const CommandSpec& entry : command_table()) {
    if (entry.pool != Pool::Blocking) continue;
    const Answer answer = blocking_fallback(entry);
    SCOPED_TRACE(std::string(entry.name));
    if (entry.error == ErrorForm::BackupCommandError) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, backup_error);
    } else if (entry.name == "check_notebook_health" || entry.name == "repair_notebook") {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.json, R"("the task did not run to completion")");
    } else if (entry.name == "cancel_backup_encryption") {
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.json, "null");
    } else {
      ASSERT_EQ(entry.name, "forget_all_backup_keys");
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(answer.json,
                R"({"cleared":0,"failed":0,"credentials_cleared":0,"credentials_failed":0,)"
                R"("set_intact":false,"unqualified":false})");
    }
  }
}

// The commands whose family has not plugged its handler in yet. Remove a
// name here when its family lands.
const std::set<std::string> kNotYetAvailable = {
    // Notebook tree.
    // Canvas instances and documents.
    // Search.
    // Tags and item metadata.
    // Tables.
    // Calendar.
    // Backup destinations.
    // Backup and encryption.
};

TEST(CommandTableTest, ListsTheCommandsThatAreNotAvailableYet) {
  std::set<std::string> unavailable;
  for (const CommandSpec& entry : command_table()) {
    if (!entry.available) unavailable.emplace(entry.name);
  }
  std::string listing;
  for (const std::string& name : unavailable) listing += "  " + name + "\n";
  EXPECT_EQ(unavailable, kNotYetAvailable) << "not available yet (" << unavailable.size() << "):\n"
                                           << listing;
}

// The README's command list is the table's own rendering, between two
// marker lines; regenerate it with `quillmark --list-commands`.
TEST(CommandTableTest, ReadmeListsEveryCommandAsTheTableDoes) {
  std::ifstream in(testing::source_dir() + "/README.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const std::string begin = "<!-- command list: begin -->\n";
  const std::string end = "<!-- command list: end -->";
  const auto from = readme.find(begin);
  const auto to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const std::string listed = readme.substr(from + begin.size(), to - from - begin.size());
  EXPECT_EQ(listed, render_command_list())
      << "README.md is out of date; replace its command list with `quillmark --list-commands`";
}

}  // namespace
}  // namespace qm::desktop
