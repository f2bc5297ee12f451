// The window shell's parts that need no display: asset serving, the page
// origin rule, the scripts handed to the page, dialog patterns, and the
// mapping of toolkit log levels.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "desktop/asset_server.h"
#include "desktop/assets/assets.h"
#include "desktop/glib_log_bridge.h"
#include "desktop/gtk_file_dialog.h"
#include "desktop/page_origin.h"
#include "desktop/page_scripts.h"

namespace qm::lib {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetServerTest, ServesThePageAndItsAssetsDecompressedAndNothingElse) {
  const AssetResponse page = serve_asset("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type.rfind("text/html", 0), 0u) << page.content_type;
  EXPECT_NE(text(page.body).find("<div id=\"app\">"), std::string::npos);
  EXPECT_EQ(serve_asset("/index.html").body, page.body);

  for (const assets::Asset& asset : assets::all()) {
    const AssetResponse r = serve_asset(asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.content_type, asset.content_type);
    EXPECT_EQ(r.body.size(), asset.size);
  }
  for (const char* missing :
       {"/nope.js", "/INDEX.HTML", "/index.html/", "index.html", "/assets/"}) {
    const AssetResponse r = serve_asset(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(text(r.body), "Not Found");
  }
}

TEST(ConfigTest, FixesTheIdentityTheWindowAndTheGrant) {
  const AppConfig config = build_config_on_config_thread(false);
  EXPECT_EQ(config.product_name, "Quillmark");
  EXPECT_EQ(config.version, "0.9.3");
  EXPECT_EQ(config.identifier, "com.kestrelia.quillmark");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Quillmark");
  EXPECT_EQ(std::make_pair(config.window.width, config.window.height), std::make_pair(1024, 768));
  EXPECT_EQ(std::make_pair(config.window.min_width, config.window.min_height),
            std::make_pair(900, 600));
  EXPECT_FALSE(config.dev_mode);
  EXPECT_EQ(config.granted_shell_calls,
            (std::vector<std::string>{"__shell.close_window", "__shell.open_dialog",
                                      "__shell.save_dialog"}));
  EXPECT_TRUE(build_config_on_config_thread(true).dev_mode);
}

TEST(PageOriginTest, OnlyTheApplicationsOwnPagesAreTrusted) {
  AppConfig config = build_config(false);
  EXPECT_EQ(start_uri(config), "quillmark://app/index.html");
  const struct {
    const char* uri;
    bool trusted;
    bool trusted_in_dev;
  } cases[] = {
      {"quillmark://app/index.html", true, true},
      {"quillmark://app/", true, true},
      {"quillmark://app", true, true},
      {"quillmark://app.evil/index.html", false, false},
      {"quillmark://app:1/index.html", false, false},
      {"quillmark://other/index.html", false, false},
      {"http://localhost:5173/", false, true},
      {"http://localhost:5173/src/main.ts", false, true},
      {"http://localhost:51730/", false, false},
      {"http://localhost:5173.evil.example/", false, false},
      {"https://localhost:5173/", false, false},
      {"http://other.invalid/", false, false},
      {"about:blank", false, false},
      {"", false, false},
  };
  AppConfig dev = build_config(true);
  EXPECT_EQ(start_uri(dev), "http://localhost:5173/");
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_page(c.uri, config), c.trusted) << c.uri;
    EXPECT_EQ(is_trusted_page(c.uri, dev), c.trusted_in_dev) << c.uri;
  }
}

TEST(PageScriptsTest, DropEventsCarryThePathsAsJsonText) {
  const std::vector<std::filesystem::path> paths = {"/tmp/a \"quoted\".csv", "/tmp/b\\c.ics",
                                                    std::string("/tmp/\xff.png"), "/tmp/é.png"};
  EXPECT_EQ(drop_script(paths),
            "window.dispatchEvent(new CustomEvent(\"quillmark:drop\", {detail: {paths: "
            "[\"/tmp/a \\\"quoted\\\".csv\",\"/tmp/b\\\\c.ics\",\"/tmp/é.png\"]}}));");
  EXPECT_EQ(close_requested_script(),
            "window.dispatchEvent(new CustomEvent(\"quillmark:close-requested\"));");
}

TEST(FileDialogTest, ExtensionPatternsIgnoreLetterCase) {
  EXPECT_EQ(case_blind_pattern("csv"), "*.[cC][sS][vV]");
  EXPECT_EQ(case_blind_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(case_blind_pattern("a*"), "*.[aA][*]");
  EXPECT_EQ(images_filter().extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "avif"}));
  EXPECT_EQ(dataset_filter().name, "Data table");
  EXPECT_EQ(calendar_filter().extensions, std::vector<std::string>{"ics"});
}

TEST(GlibLogBridgeTest, MapsLevelsAndDomains) {
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_INFO), log::Level::Info);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_DEBUG), log::Level::Debug);
  EXPECT_EQ(GlibLogBridge::target_of("Gtk"), "Gtk");
  EXPECT_EQ(GlibLogBridge::target_of(nullptr), "glib");
  EXPECT_EQ(GlibLogBridge::target_of(""), "glib");
}

}  // namespace
}  // namespace qm::lib
