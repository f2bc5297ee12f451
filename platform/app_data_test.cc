#include "platform/app_data.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/test_support.h"

namespace qm {
namespace {

using testing::ScopedEnv;

TEST(AppDataFolder, FollowsXdgDataHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/data", "/home/u", "/data/com.kestrelia.quillmark"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.kestrelia.quillmark"},
      {"", "/home/u", "/home/u/.local/share/com.kestrelia.quillmark"},
      {nullptr, "/home/u", "/home/u/.local/share/com.kestrelia.quillmark"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "not/absolute", std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto folder = app_data_folder();
    ASSERT_EQ(folder.has_value(), c.expected.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace qm
