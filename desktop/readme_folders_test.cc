// The README's table of folders is the rule a newcomer reads: every
// production file includes only its own folder and the folders its row
// lets it include (with what those include in turn).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace qm::desktop::readme_folders_test {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each library folder's row: the folders named in its "May include" cell.
std::map<std::string, std::set<std::string>> table_rows(const std::string& readme) {
  const auto from = readme.find("### Folders\n");
  const auto to = readme.find("\n## ", from);
  std::istringstream section(readme.substr(from, to - from));
  const std::regex row(R"(^\| `([a-z/-]+)/` \|[^|]*\|(.*)\|$)");
  const std::regex named("`([a-z/-]+)/`");
  std::map<std::string, std::set<std::string>> rows;
  for (std::string line; std::getline(section, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    std::set<std::string>& may = rows[m[1]];
    const std::string cell = m[2];
    for (std::sregex_iterator it(cell.begin(), cell.end(), named), end; it != end; ++it) {
      may.insert((*it)[1]);
    }
  }
  return rows;
}

// The folder a path inside the tree belongs to: the deepest folder of the
// table it lies in ("backup/format", "api-host/backup"), else its first part.
std::string folder_of(const std::string& relative,
                      const std::map<std::string, std::set<std::string>>& rows) {
  const auto slash = relative.find('/');
  if (slash == std::string::npos) return {};
  std::string folder = relative.substr(0, slash);
  for (const auto& [row, may] : rows) {
    if (relative.starts_with(row + "/") && row.size() > folder.size()) folder = row;
  }
  return folder;
}

// What a folder may include: its row's folders and, in turn, theirs.
std::set<std::string> closure(const std::map<std::string, std::set<std::string>>& rows,
                              const std::string& folder) {
  std::set<std::string> out;
  std::vector<std::string> next{folder};
  while (!next.empty()) {
    const std::string at = next.back();
    next.pop_back();
    const auto row = rows.find(at);
    if (row == rows.end()) continue;
    for (const std::string& may : row->second) {
      if (out.insert(may).second) next.push_back(may);
    }
  }
  return out;
}

TEST(ReadmeFolders, EveryProductionIncludeIsOneTheTableAllows) {
  const fs::path root = testing::source_dir();
  const auto rows = table_rows(read_file(root / "README.md"));
  ASSERT_TRUE(rows.contains("svc-file")) << "README.md has no table of folders";
  const std::regex include(R"re(#include "([^"]+)")re");
  std::vector<std::string> faults;
  for (const auto& [folder, may] : rows) {
    if (folder == "testing" || folder == "web") continue;  // rows in words, not folders
    const std::set<std::string> allowed = closure(rows, folder);
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = entry.path().filename().string();
      const bool source = name.ends_with(".h") || name.ends_with(".cc");
      if (!entry.is_regular_file() || !source || name.ends_with("_test.cc")) continue;
      const std::string relative = fs::relative(entry.path(), root).generic_string();
      if (folder_of(relative, rows) != folder) continue;  // a deeper row's file (backup/format)
      const std::string text = read_file(entry.path());
      for (std::sregex_iterator it(text.begin(), text.end(), include), end; it != end; ++it) {
        const std::string target = folder_of((*it)[1], rows);
        if (target.empty() || target == folder || allowed.contains(target)) continue;
        if (!fs::exists(root / target)) continue;  // a library's header, not ours
        if (target == "testing") continue;         // test programs; the test script's rule
        faults.push_back(relative + " includes " + std::string((*it)[1]));
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << "README.md's table of folders does not allow:\n"
                              << ::testing::PrintToString(faults);
}

}  // namespace
}  // namespace qm::desktop::readme_folders_test
