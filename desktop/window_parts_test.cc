// The window shell's parts that need no display: asset serving, the page
// origin rule, the scripts handed to the page, dialog patterns, and the
// mapping of toolkit log levels.
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <string>

#include "desktop/asset_server.h"
#include "desktop/assets/assets.h"
#include "desktop/dialog_options.h"
#include "desktop/glib_log_bridge.h"
#include "desktop/page_origin.h"
#include "desktop/page_scripts.h"

namespace qm::desktop {
namespace {

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetServerTest, ServesThePageAndItsAssetsDecompressedAndNothingElse) {
  const AssetResponse page = serve_asset("/");
  ASSERT_EQ(page.status, 200);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves room
  // for a charset after the type.
  EXPECT_EQ(page.content_type.rfind("text/html", 0), 0u) << page.content_type;
  EXPECT_NE(text(page.body).find("<div id=\"app\">"), std::string::npos);
  EXPECT_EQ(serve_asset("/index.html").body, page.body);

  for (const assets::Asset& asset : assets::all()) {
    const AssetResponse r = serve_asset(asset.path);
    EXPECT_EQ(r.status, 200) << asset.path;
    EXPECT_EQ(r.content_type, asset.content_type);
    // The recorded size is compared with the body as served, so it has to be the size after
    // decompression.
    EXPECT_EQ(r.body.size(), asset.size);
  }
  // Lookup is by exact path: another letter case, a trailing slash, a missing leading slash or a
  // bare folder each miss. "/" above is an alias for the index page, not a sign of looser
  // matching.
  for (const char* missing :
       {"/nope.js", "/INDEX.HTML", "/index.html/", "index.html", "/assets/"}) {
    const AssetResponse r = serve_asset(missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(text(r.body), "Not Found");
  }
  // A request outside the application's origin gets the same answer.
  const AssetResponse outside = asset_not_found();
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.reason, "Not Found");
  EXPECT_EQ(outside.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text(outside.body), "Not Found");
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
  // Compared as a whole list, so granting the page one more shell call, or reordering them, fails
  // here until the expectation is changed too.
  EXPECT_EQ(config.granted_shell_calls,
            (std::vector<std::string>{"__shell.close_window", "__shell.open_dialog",
                                      "__shell.save_dialog"}));
  // Only a debug build may take its page from the development server.
  EXPECT_EQ(build_config_on_config_thread(true).dev_mode, kDevServerBuild);
  // Asking for development mode in a build without it is not an error: the start page simply stays
  // the embedded one.
  EXPECT_EQ(start_uri(build_config(true)),
            kDevServerBuild ? "http://localhost:5173/" : "quillmark://app/index.html");
}

TEST(ConfigThreadTest, BuildsOnAThreadOfItsOwnWithAnEightMiBStack) {
  const pthread_t caller = pthread_self();
  std::size_t stack = 0;
  bool other_thread = false;
  // The callback runs on the new thread and writes this test's locals by reference. Reading them
  // afterwards is sound because the call returns the very config the callback builds, so the
  // callback has finished by then.
  const AppConfig config = build_config_on_thread([&] {
    other_thread = !pthread_equal(pthread_self(), caller);
    pthread_attr_t attr;
    // Reads the attributes of the running thread, not those that were asked for. The checks in
    // here are EXPECT because ASSERT returns without a value, which a callback that must return a
    // config cannot do.
    EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    EXPECT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
    return build_config(false);
  });
  EXPECT_TRUE(other_thread);
  // At least, not exactly: the thread library may round a stack size up. The constant itself is
  // pinned below, 8 × 1024 × 1024 = 8,388,608.
  EXPECT_GE(stack, kConfigThreadStackBytes);
  EXPECT_EQ(kConfigThreadStackBytes, 8'388'608u);
  EXPECT_EQ(config.window.label, "main");
}

TEST(ConfigThreadDeathTest, FailuresOfTheConfigurationThreadAreFatal) {
  // The threadsafe style starts the test program afresh for each death test instead of going on in
  // a bare fork, which matters as the statements under test deal with threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception is thrown on the configuration thread, yet the whole process must exit with
  // status 1, its message ending in the exception's own text.
  EXPECT_EXIT(build_config_on_thread([]() -> AppConfig { throw std::runtime_error("no icon"); }),
              ::testing::ExitedWithCode(1),
              "\\[quillmark\\] fatal: the generated configuration failed during its "
              "creation: no icon");
  // No system gives a thread a stack of half the address space.
  EXPECT_EXIT(build_config_on_thread([] { return build_config(false); }, std::size_t{1} << 62),
              ::testing::ExitedWithCode(1),
              "\\[quillmark\\] fatal: unable to create thread with 8MiB stack: .+ \\(os "
              "error [0-9]+\\)");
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
  // The flag is set by hand because build_config(true) leaves it off in a build without the
  // development server; this way the last column is checked in every build.
  AppConfig dev = build_config(false);
  dev.dev_mode = true;  // as a debug build run with --dev
  EXPECT_EQ(start_uri(dev), "http://localhost:5173/");
  for (const auto& c : cases) {
    EXPECT_EQ(is_trusted_page(c.uri, config), c.trusted) << c.uri;
    // Development mode adds the local server's origin and takes none away: the application's own
    // pages stay trusted under both configs.
    EXPECT_EQ(is_trusted_page(c.uri, dev), c.trusted_in_dev) << c.uri;
  }
}

TEST(PageScriptsTest, DropEventsCarryThePathsAsJsonText) {
  // One path for each case of the encoding. Quotes and backslashes are escaped for JSON. The byte
  // 0xff is not UTF-8 and cannot stand in JSON text, so that whole path turns into a file: URI,
  // where the byte becomes %FF and the literal percent sign %25, which keeps the name recoverable.
  // The é is valid UTF-8 and its path goes through unchanged.
  const std::vector<std::filesystem::path> paths = {"/tmp/a \"quoted\".csv", "/tmp/b\\c.ics",
                                                    std::string("/tmp/\xff%.png"), "/tmp/é.png"};
  EXPECT_EQ(drop_script(paths),
            "window.dispatchEvent(new CustomEvent(\"quillmark:drop\", {detail: {paths: "
            "[\"/tmp/a \\\"quoted\\\".csv\",\"/tmp/b\\\\c.ics\",\"file:///tmp/%FF%25.png\","
            "\"/tmp/é.png\"]}}));");
  EXPECT_EQ(close_requested_script(),
            "window.dispatchEvent(new CustomEvent(\"quillmark:close-requested\"));");
}

TEST(FileDialogTest, ExtensionPatternsIgnoreLetterCase) {
  // Each letter becomes a bracket holding both its cases, so "csv" also matches "CSV" and "Csv"; a
  // digit has no case and stays bare, as the 4 of "mp4" shows.
  EXPECT_EQ(case_blind_pattern("csv"), "*.[cC][sS][vV]");
  EXPECT_EQ(case_blind_pattern("mp4"), "*.[mM][pP]4");
  // A star inside brackets stands for itself, so an extension containing one cannot widen the
  // pattern to other files.
  EXPECT_EQ(case_blind_pattern("a*"), "*.[aA][*]");
  EXPECT_EQ(images_filter().extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "avif"}));
  EXPECT_EQ(dataset_filter().name, "Data table");
  EXPECT_EQ(calendar_filter().extensions, std::vector<std::string>{"ics"});
}

TEST(GlibLogBridgeTest, MapsLevelsAndDomains) {
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_WARNING), log::Level::Warn);
  // Message and info both land on Info, so the two cannot be told apart in the log afterwards.
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_INFO), log::Level::Info);
  EXPECT_EQ(GlibLogBridge::level_of(G_LOG_LEVEL_DEBUG), log::Level::Debug);
  EXPECT_EQ(GlibLogBridge::target_of("Gtk"), "Gtk");
  // GLib allows a record without a domain; null and the empty text both fall back to "glib", so
  // such a record still has a target.
  EXPECT_EQ(GlibLogBridge::target_of(nullptr), "glib");
  EXPECT_EQ(GlibLogBridge::target_of(""), "glib");
}

}  // namespace
}  // namespace qm::desktop
