// Process-level test of the window events through the real program
// (`quillmark --headless`): a file whose name is not UTF-8 dropped and picked
// as its bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::desktop::headless_state_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class HeadlessStateTest : public ::testing::Test {
 protected:
  testing::ChildProcess start() {
    return testing::start_quillmark({"--headless"}, testing::program_env(data_.path()));
  }
  qm::testing::TempDir data_;
};

TEST_F(HeadlessStateTest, ANameThatIsNotUtf8IsDroppedAndPickedAsItsBytes) {
  const fs::path odd = data_ / std::string("caf\xe9 \xff.png");
  qm::testing::write_text(odd, "x");
  const std::string uri = "file://" + data_.path().string() + "/caf%E9%20%FF.png";
  const std::string gone_uri = "file://" + data_.path().string() + "/gone%E9.png";
  auto app = start();
  ASSERT_TRUE(app.write_line(Json{{"event", "drop"}, {"paths", {uri}}}.dump()));
  EXPECT_EQ(app.read_line(), Json({{"event", "quillmark:drop"}, {"paths", {uri}}}).dump());
  ASSERT_TRUE(app.write_line(Json{{"event", "drop"}, {"paths", {"relative.png"}}}.dump()));
  EXPECT_EQ(Json::parse(app.read_line().value_or("{}")).value("error", ""),
            "a dropped path is absolute or a file: URI: \"relative.png\"");
  // The page's open dialog answers the chosen name in the same form.
  ASSERT_TRUE(app.write_line(Json{{"event", "dialog"}, {"answer", uri}}.dump()));
  ASSERT_TRUE(app.write_line(R"({"id":1,"cmd":"__shell.open_dialog"})"));
  EXPECT_EQ(Json::parse(app.read_line().value_or("{}")).value("event", ""), "dialog_shown");
  EXPECT_EQ(app.read_line(), Json({{"id", 1}, {"ok", uri}}).dump());
  // Only a file that is not there is refused, so the bytes reached the file
  // system unchanged.
  ASSERT_TRUE(app.write_line(Json{{"event", "drop"}, {"paths", {gone_uri}}}.dump()));
  EXPECT_TRUE(app.read_line().has_value());
  EXPECT_EQ(app.wait(), 0) << app.stderr_text();
  const std::string text = testing::audit_trail(data_.path());
  const auto first = text.find("drop_allow_list_canonicalize_failed");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("drop_allow_list_canonicalize_failed", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace qm::desktop::headless_state_test
