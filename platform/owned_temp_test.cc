#include "platform/owned_temp.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/fs.h"
#include "testing/owned_temp_names.h"
#include "testing/test_support.h"

namespace qm::owned_temp::owned_temp_test {

namespace fs = std::filesystem;
constexpr std::string_view kPrefix = ".writer-tmp-";

using testing::ended_process_id;

// This computer's part of a name, as `name` writes it.
std::string machine_part() { return testing::machine_part(kPrefix); }

TEST(OwnedTemp, OnlyThisComputersNamesOfEndedProcessesAreStale) {
  const std::string here = machine_part();
  const std::string other = here == "00000000" ? "11111111" : "00000000";
  const std::string dead = std::to_string(ended_process_id());
  struct Case {
    std::string name;
    bool stale;
  };
  const Case cases[] = {
      {name(kPrefix), false},  // this process, alive
      {std::string(kPrefix) + here + "-" + dead + "-123-abcDEF", true},
      {std::string(kPrefix) + here + "-1-999999999-abcDEF", true},  // the id given again later
      {std::string(kPrefix) + other + "-" + dead + "-123-abcDEF", false},
      {std::string(".other-tmp-") + here + "-" + dead + "-123-abcDEF", false},
      {std::string(kPrefix) + here + "-" + dead + "-123-abcDE", false},
      {std::string(kPrefix) + here + "-x" + dead + "-123-abcDEF", false},
      {".tmpabcDEF", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_stale(c.name, kPrefix), c.stale) << c.name;
}

TEST(OwnedTemp, ASweepRemovesOnlyStaleFiles) {
  testing::TempDir tmp;
  const std::string dead = std::to_string(ended_process_id());
  const std::string stale = std::string(kPrefix) + machine_part() + "-" + dead + "-123-abcDEF";
  const std::string stale_folder = std::string(kPrefix) + machine_part() + "-" + dead + "-124-abcDEF";
  const std::string live = name(kPrefix);
  for (const std::string& file : {stale, live, std::string(".tmpabcDEF")}) {
    std::ofstream(tmp / file) << "x";
  }
  fs::create_directory(tmp / stale_folder);  // a folder is never removed
  UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  sweep(dir.get(), kPrefix);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) {
    left.insert(entry.path().filename().string());
  }
  EXPECT_EQ(left, (std::set<std::string>{live, ".tmpabcDEF", stale_folder}));
}

}  // namespace qm::owned_temp::owned_temp_test
