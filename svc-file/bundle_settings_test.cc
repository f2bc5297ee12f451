#include "svc-file/bundle_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// How the file's payload is read: the array form and the tagged form of a
// word, beside the object form the commands' tests cover.
TEST(BundleSettingsFile, ThePayloadReadsInEveryFormOfTheRecord) {
  testing::TempDir root;
  fs::create_directory(bundle::settings_dir(root.path()));
  const fs::path file = bundle::settings_dir(root.path()) / bundle::kSettingsFileName;
  BundleSettings hover;
  hover.link_highlight_mode = LinkHighlightMode::hover;
  BundleSettings fixed_false;
  fixed_false.h1_default_enabled = false;
  fixed_false.page_layout_mode = PageLayoutMode::fixed_width;
  const struct {
    std::string payload;
    std::optional<BundleSettings> read;  // none: refused
    std::string message;
  } cases[] = {
      {R"([false,"fixed_width"])", fixed_false, ""},
      {R"([true,"reflow",false,true,false,{"hover":null}])", hover, ""},
      {R"({"h1_default_enabled":true,"page_layout_mode":"reflow","link_highlight_mode":{"hover":null}})",
       hover, ""},
      {R"([true])", std::nullopt,
       "settings malformed: payload parse: invalid length 1, expected struct BundleSettings with 6 "
       "elements"},
      {R"([true,"reflow",false,true,false,"hover",true])", std::nullopt,
       "settings malformed: payload parse: invalid length 7, expected fewer elements in array"},
      {R"({"h1_default_enabled":true,"page_layout_mode":"reflow","link_highlight_mode":{"hover":1}})",
       std::nullopt, "settings malformed: payload parse: invalid type: integer `1`, expected unit"},
      {R"({"h1_default_enabled":1,"page_layout_mode":"reflow"})", std::nullopt,
       "settings malformed: payload parse: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    testing::write_text(file, R"({"schema_version":1,"payload":)" + c.payload + "}");
    const auto loaded = BundleSettings::load(root.path());
    if (c.read) {
      ASSERT_TRUE(loaded) << c.payload << ": " << loaded.error().display();
      EXPECT_EQ(*loaded, *c.read) << c.payload;
    } else {
      ASSERT_FALSE(loaded) << c.payload;
      EXPECT_TRUE(loaded.error().display().starts_with(c.message))
          << c.payload << ": " << loaded.error().display();
    }
  }
}

}  // namespace
}  // namespace qm
