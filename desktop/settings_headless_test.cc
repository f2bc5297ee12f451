// Process-level tests of the settings commands: the real `quillmark
// --headless`, its application data folder in a temporary folder, real
// notebooks, and the settings files read and written on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api-host/settings_records.h"
#include "records/record.h"
#include "testing/owned_temp_names.h"
#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

// The reply of `get_app_settings` without a file: the 23 keys in order.
const Json kDefaultAppSettings = Json::parse(R"({
  "theme": "dark", "recent_bundle_paths": [], "external_reference_downloads": false,
  "backup_destination_path": null, "backup_destination_id": null, "backup_history": [],
  "palette": "calibracer", "font_sans": "inter", "font_serif": "literata",
  "font_mono": "jetbrains-mono", "ui_scale": 110, "corner_style": "rounded",
  "search_mode_default": "plain", "show_oncanvas_controls": false, "hide_canvas_frames": false,
  "show_true_stored_values": false, "rich_text_native_scrollbar": false,
  "check_notebook_on_open": true, "canvas_padding_px": 0, "auto_layout_fits_contents": false,
  "protect_group_sizes": true, "canvas_selection_frame": "default", "notice_duration": "normal"
})");

// The reply of `get_bundle_settings` without a file, and also a valid record to send. The order of
// the keys matters, because replies are compared as text.
const Json kDefaultBundleSettings = Json::parse(R"({
  "h1_default_enabled": true, "page_layout_mode": "reflow", "hide_original_on_convert": false,
  "column_clear_clears_matching_cells": true, "hide_canvas_frames": false,
  "link_highlight_mode": "persistent"
})");

// `defaults` with the members of `changes` put in.
Json with(Json defaults, const Json& changes) {
  // Assigning to a key that is there keeps its place, and a new key goes to the end. The result
  // therefore dumps in the order of the defaults as long as `changes` brings no unknown key.
  for (const auto& [key, value] : changes.items()) defaults[key] = value;
  return defaults;
}

// Wraps the settings as the argument of `set_app_settings`; the notebook command needs a
// bundle_root beside them and has its requests built in the tests.
Json settings_req(const Json& settings) { return {{"req", {{"settings", settings}}}}; }

// What Python's json module makes of a file's text, laid out with two spaces
// a level and non-ASCII characters as they are.
std::string python_layout(const fs::path& file, const fs::path& scratch) {
  // The output has one fixed name in `scratch`, away from the settings file, so it does not show
  // up when a test lists the settings folder. Each call writes over the last.
  const fs::path out = scratch / "python-layout.json";
  // The script stands between double quotes on the shell's command line, so it may hold single
  // quotes but no double quotes. The two paths stand between single quotes and must hold no
  // apostrophe.
  const std::string script =
      "import json,sys; t=open(sys.argv[1],encoding='utf-8').read(); "
      "open(sys.argv[2],'wb').write(json.dumps(json.loads(t),indent=2,ensure_ascii=False)"
      ".encode('utf-8'))";
  const std::string command =
      "python3 -c \"" + script + "\" '" + file.string() + "' '" + out.string() + "'";
  // The failure comes back as the text to compare, so the caller's check fails with the reason in
  // view and does not read the output of an earlier call.
  if (std::system(command.c_str()) != 0) return "python3 failed on " + file.string();
  return testing::read_text(out);
}

// Gives the tests the places of the two settings files and the audit lines. Files are written and
// read directly on disk, beside the running program, to check both what it reads and what it
// leaves.
class SettingsCommandsTest : public testing::TripNotebookTest {
 protected:
  fs::path app_files() const { return data_.path() / "com.kestrelia.quillmark" / "quillmark"; }
  fs::path app_settings_file() const { return app_files() / "app-settings.json"; }

  // Opens (creating) the notebook `name`, which registers its root.
  fs::path open_notebook(Headless& app, const std::string& name) {
    // Returns the path that the requests pass as bundle_root. Without the opening, the notebook
    // commands answer "bundle not opened".
    const fs::path root = base_ / name;
    testing::open_root(app, root);
    return root;
  }

  // The audit lines of the settings area so far, as "op fields".
  std::vector<std::string> settings_events() const {
    // Reads the trail anew at each call, so it can be asked during a test or after the program has
    // ended. Lines of other areas are left out, for instance those about an unregistered root.
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find("quillmark.settings_mutation") != std::string::npos) {
        out.push_back(testing::audit_event(line));
      }
    }
    return out;
  }
  // The whole audit lines holding `needle`.
  std::vector<std::string> trail_lines_with(std::string_view needle) const {
    // Keeps the lines whole and searches every area, so a test can check the level of a line or
    // count refusals logged outside the settings area.
    std::vector<std::string> out;
    std::istringstream trail(testing::audit_trail(data_.path()));
    for (std::string line; std::getline(trail, line);) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The saved file is exactly what Python lays out of it.
  void expect_python_layout(const fs::path& file) {
    // The file is compared with Python's rendering of that same file. This checks indentation,
    // escapes and number forms but not the values, which the tests compare through the get
    // commands.
    const std::string text = testing::read_text(file);
    EXPECT_EQ(text, python_layout(file, dir_.path())) << file;
    // json.dumps ends without a line break, and so must the file.
    EXPECT_FALSE(text.ends_with('\n'));
  }
};

// Reads the settings first with no file and then with a file put there while the program runs,
// which shows that a get command reads the disk each time.
TEST_F(SettingsCommandsTest, WithoutAFileTheDefaultsAnswerAndNothingIsCreated) {
  Headless app(data_.path());
  const Json got = app.ok("get_app_settings");
  // Comparing the dumps is stricter than comparing the values: 110 and 110.0 are equal as JSON
  // numbers but differ as text.
  EXPECT_EQ(got.dump(), kDefaultAppSettings.dump()) << "the 23 keys, in order";
  // The start-up makes the program's files folder, owner-only, and nothing
  // in it.
  EXPECT_TRUE(fs::is_empty(app_files()));

  testing::write_text(
      app_settings_file(),
      R"({"schema_version":1,"payload":{"theme":"light","recent_bundle_paths":["/n"]}})");
  // The file gives two members; the other 21 come from the defaults, in their usual places.
  EXPECT_EQ(
      app.ok("get_app_settings").dump(),
      with(kDefaultAppSettings, {{"theme", "light"}, {"recent_bundle_paths", {"/n"}}}).dump());
  EXPECT_EQ(app.finish(), 0);
}

// The start-up removes the temporary files that saves of killed processes
// of this computer left in the program's files folder, of every kind; a
// file of another computer's process stays.
TEST_F(SettingsCommandsTest, TheStartUpSweepsWhatKilledSavesLeft) {
  // The leftovers must be there before the program is started, because the sweep belongs to the
  // start-up.
  fs::create_directories(app_files());
  const std::string foreign = testing::foreign_temp_name(".quillmark-tmp-save-");
  for (const std::string& name : {testing::stale_temp_name(".quillmark-tmp-save-"),
                                  testing::stale_temp_name(".quillmark-tmp-registry-"), foreign}) {
    // The text breaks off in the middle of a string, as a save cut short would leave it.
    testing::write_text(app_files() / name, R"({"schema_version":1,"payload":{"name":"page)");
  }
  // Starting and ending the program is enough; no settings command is called.
  Headless app(data_.path());
  EXPECT_EQ(app.finish(), 0);
  EXPECT_EQ(testing::names_in(app_files()), std::vector<std::string>{foreign});
}

// The envelope's rules, met through both get commands. `%P%` stands for a
// valid payload of the file's kind.
TEST_F(SettingsCommandsTest, EnvelopeRulesHoldForBothSettingsFiles) {
  // Runs one table of file texts against both files, so the two commands cannot drift apart in how
  // they read the envelope.
  Headless app(data_.path());
  const fs::path root = open_notebook(app, "Trip.quillmark");
  fs::create_directories(app_files());
  fs::create_directories(root / ".settings");

  // One of the two settings files with the command that reads it. `read` is the full record, the
  // defaults with the members of `payload` put in, because the reply fills in what the file leaves
  // out.
  struct Kind {
    std::string get;
    Json args;
    fs::path file;
    std::string payload;
    Json defaults;
    Json read;  // the record of `payload`
  };
  const Kind kinds[] = {
      {"get_app_settings", Json::object(), app_settings_file(),
       R"({"theme":"light","recent_bundle_paths":[]})", kDefaultAppSettings,
       with(kDefaultAppSettings, {{"theme", "light"}})},
      {"get_bundle_settings",
       {{"req", {{"bundle_root", root.string()}}}},
       root / ".settings" / "settings.json",
       R"({"h1_default_enabled":false,"page_layout_mode":"fixed_width"})",
       kDefaultBundleSettings,
       with(kDefaultBundleSettings,
            {{"h1_default_enabled", false}, {"page_layout_mode", "fixed_width"}})},
  };
  // `defaults` is expected for the file of zero bytes only; white space alone is already an error.
  enum class Outcome { defaults, payload, error };
  // Only the beginning of a message is compared, since its end depends on the position or on the
  // record's name, which differs between the two files. The version is judged before the payload:
  // version 2 with a null payload is reported as too new, while version 1 with the same payload is
  // a payload error. 4294967296 is one more than a u32 can hold.
  const struct {
    std::string name;
    std::string text;
    Outcome outcome;
    std::string message;  // the error's beginning
  } cases[] = {
      {"zero bytes", "", Outcome::defaults, ""},
      {"white space only", " \n\t\r\n", Outcome::error, "settings malformed: envelope parse: EOF"},
      {"byte-order mark", "\xEF\xBB\xBF{\"schema_version\":1,\"payload\":%P%}", Outcome::error,
       "settings malformed: envelope parse: expected value at line 1 column 1"},
      {"version twice", R"({"schema_version":1,"schema_version":1,"payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: duplicate field `schema_version` at line 1"},
      {"text after the brace", R"({"schema_version":1,"payload":%P%} x)", Outcome::error,
       "settings malformed: envelope parse: trailing characters at line 1"},
      {"bare number", "7", Outcome::error,
       "settings malformed: envelope parse: invalid type: integer `7`, expected struct OnDisk"},
      {"version as text", R"({"schema_version":"1","payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: invalid type: string \"1\", expected u32"},
      {"version 1.0", R"({"schema_version":1.0,"payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: invalid type: floating point `1.0`, expected u32"},
      {"version -1", R"({"schema_version":-1,"payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: invalid value: integer `-1`, expected u32"},
      {"version 2^32", R"({"schema_version":4294967296,"payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: invalid value: integer `4294967296`, expected u32"},
      {"no payload", R"({"schema_version":1})", Outcome::error,
       "settings malformed: envelope parse: missing field `payload`"},
      {"no version", R"({"payload":%P%})", Outcome::error,
       "settings malformed: envelope parse: missing field `schema_version`"},
      {"version 0", R"({"schema_version":0,"payload":%P%})", Outcome::error,
       "settings malformed: schema_version 0 is not a valid version"},
      {"version 2, null payload", R"({"schema_version":2,"payload":null})", Outcome::error,
       "settings schema_version 2 is newer than max known 1"},
      {"null payload", R"({"schema_version":1,"payload":null})", Outcome::error,
       "settings malformed: payload parse: invalid type: unit value, expected struct "},
      {"a third member", R"({"comment":[1,{"x":null}],"schema_version":1,"payload":%P%})",
       Outcome::payload, ""},
      {"reversed members", "{\n\"payload\": %P%,\n\"schema_version\": 1\n}", Outcome::payload, ""},
      {"array form", R"([1,%P%])", Outcome::payload, ""},
  };
  for (const Kind& kind : kinds) {
    for (const auto& c : cases) {
      std::string text = c.text;
      // The 3 is the length of the mark. Texts without it, such as the one with no payload, are
      // written as they stand.
      if (const auto at = text.find("%P%"); at != std::string::npos) {
        text.replace(at, 3, kind.payload);
      }
      testing::write_text(kind.file, text);
      // call() hands back the reply with its `ok` or `err` member, so one line serves all three
      // outcomes.
      const Json answer = app.call(kind.get, kind.args);
      const std::string label = kind.get + ", " + c.name + ": " + answer.dump();
      switch (c.outcome) {
        case Outcome::defaults:
          // If the reply has no `ok`, the value is null and the comparison fails with the label in
          // view, where plain indexing would not report the case as well.
          EXPECT_EQ(answer.value("ok", Json()).dump(), kind.defaults.dump()) << label;
          break;
        case Outcome::payload:
          EXPECT_EQ(answer.value("ok", Json()).dump(), kind.read.dump()) << label;
          break;
        case Outcome::error:
          // Must stop the test if it fails, because the next line reads the member as a string.
          ASSERT_TRUE(answer.contains("err")) << label;
          EXPECT_TRUE(answer["err"].get<std::string>().starts_with(c.message)) << label;
          break;
      }
      // Holds for broken texts as well: a file that cannot be read is left for its owner and not
      // replaced by the defaults.
      EXPECT_EQ(testing::read_text(kind.file), text) << "reading never rewrites: " << label;
    }
  }

  // A key repeated inside the payload keeps its last value.
  testing::write_text(
      app_settings_file(),
      R"({"schema_version":1,"payload":{"theme":"a","recent_bundle_paths":[],"theme":"b"}})");
  // The theme is "a" first and "b" last, so "b" is read. In the envelope a repeated schema_version
  // is an error.
  EXPECT_EQ(app.ok("get_app_settings")["theme"], "b");
  // kinds[1] is the notebook's entry, so this and the next check depend on the order of that
  // table.
  testing::write_text(kinds[1].file, R"({"schema_version":1,"payload":{"h1_default_enabled":true,)"
                                     R"("page_layout_mode":"reflow","h1_default_enabled":false}})");
  EXPECT_EQ(app.ok("get_bundle_settings", kinds[1].args)["h1_default_enabled"], false);
  EXPECT_EQ(app.finish(), 0);
}

// Sends one changed member at a time over the same base and checks the stored record after each
// save, with the layout of the file.
TEST_F(SettingsCommandsTest, SetAppSettingsStoresTheNormalisedRecord) {
  Headless app(data_.path());
  const Json base = {{"theme", "light"}, {"recent_bundle_paths", Json::array()}};
  // Entry i is named "n" and its number. In ascending order its time is 1700000000 + i, so later
  // entries are newer. The times are floating-point numbers, so they dump with ".0", as the stored
  // ones do.
  auto history = [](int n, bool ascending) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) {
      const int t = ascending ? i : n - i;
      out.push_back({{"notebook_id", "n" + std::to_string(i)},
                     {"destination_id", "d"},
                     {"last_success_at", 1700000000.0 + t}});
    }
    return out;
  };
  Json twelve = Json::array(), last_ten = Json::array();
  for (int i = 0; i < 12; ++i) {
    twelve.push_back("/p" + std::to_string(i));
    // Of /p0 to /p11 the first two are dropped and /p2 to /p11 remain, in their order.
    if (i >= 2) last_ten.push_back("/p" + std::to_string(i));
  }
  // 65 entries, oldest first: the 64 newest remain, newest first.
  const Json sixty_five = history(65, true);
  Json newest_64 = Json::array();
  // Runs from entry 64 down to entry 1, which makes 64 entries; entry 0, the oldest, is the one
  // that falls away.
  for (int i = 64; i >= 1; --i) newest_64.push_back(sixty_five[i]);
  // The entries come in the order 1, 0, 2. Being fewer than 64 they are stored just as sent, so
  // the sorting seen with 65 entries belongs to the cutting down.
  const Json unsorted =
      Json::array({history(3, true)[1], history(3, true)[0], history(3, true)[2]});

  // A scale of 300 or 50 is brought to the nearest bound, 160 or 90, but text, -5, 70000 and 120.5
  // give the default 110. So a large number is not simply held to the upper bound. An unknown key
  // is dropped without an error.
  const struct {
    std::string name;
    Json sent;    // members over `base`
    Json stored;  // members over the defaults with `base`
  } cases[] = {
      {"ui_scale 300", {{"ui_scale", 300}}, {{"ui_scale", 160}}},
      {"ui_scale 50", {{"ui_scale", 50}}, {{"ui_scale", 90}}},
      {"ui_scale text", {{"ui_scale", "x"}}, {{"ui_scale", 110}}},
      {"ui_scale -5", {{"ui_scale", -5}}, {{"ui_scale", 110}}},
      {"ui_scale 70000", {{"ui_scale", 70000}}, {{"ui_scale", 110}}},
      {"ui_scale 120.5", {{"ui_scale", 120.5}}, {{"ui_scale", 110}}},
      {"ui_scale 120", {{"ui_scale", 120}}, {{"ui_scale", 120}}},
      {"canvas padding -1", {{"canvas_padding_px", -1}}, {{"canvas_padding_px", 0}}},
      {"a boolean as text", {{"protect_group_sizes", "no"}}, {{"protect_group_sizes", true}}},
      {"12 recent folders", {{"recent_bundle_paths", twelve}}, {{"recent_bundle_paths", last_ten}}},
      {"65 history entries", {{"backup_history", sixty_five}}, {{"backup_history", newest_64}}},
      {"3 unsorted entries", {{"backup_history", unsorted}}, {{"backup_history", unsorted}}},
      {"palette null", {{"palette", nullptr}}, {{"palette", "calibracer"}}},
      {"unknown key", {{"accent", "teal"}}, Json::object()},
  };
  // What is stored when a case changes nothing: the defaults with the two base members.
  const Json stored_base = with(kDefaultAppSettings, base);
  for (const auto& c : cases) {
    // Each case sends the base afresh and its save replaces the file, so nothing of one case shows
    // in the next.
    EXPECT_EQ(app.ok("set_app_settings", settings_req(with(base, c.sent))), nullptr) << c.name;
    EXPECT_EQ(app.ok("get_app_settings").dump(), with(stored_base, c.stored).dump()) << c.name;
    expect_python_layout(app_settings_file());
  }

  const std::string stored = testing::read_text(app_settings_file());
  // A null theme is refused, although a null palette above became the default. The refusal comes
  // while the arguments are read, before anything is stored.
  EXPECT_EQ(app.err("set_app_settings", settings_req(with(base, {{"theme", nullptr}}))),
            "invalid args `req` for command `set_app_settings`: invalid type: unit value, expected "
            "a string");
  EXPECT_EQ(testing::read_text(app_settings_file()), stored);
  EXPECT_EQ(app.finish(), 0);
  // One event for each save that went through; the refused request adds none.
  EXPECT_EQ(settings_events().size(), std::size(cases));
  EXPECT_EQ(settings_events().front(), "settings_changed_app scope=app schema_version=1");
}

// Sends characters and numbers on which JSON writers commonly differ, then checks the notable
// spots by hand and the whole file against Python.
TEST_F(SettingsCommandsTest, SavedFilesAreLaidOutAsPythonLaysThemOut) {
  Headless app(data_.path());
  const Json settings = {
      {"theme", "Th\u00e8me \u2014 \u65e5\u672c \U0001F600"},
      {"recent_bundle_paths", {"/a\u0001b\u001f\b\f\n\r\t\"\\/\u007f\u2028", ""}},
      {"backup_destination_path", "/mnt/caf\u00e9"},
      {"backup_history",
       {{{"notebook_id", "n"}, {"destination_id", "d"}, {"last_success_at", 1700000000}},
        {{"notebook_id", "m"}, {"destination_id", "d"}, {"last_success_at", 1700000000.0}}}},
  };
  app.ok("set_app_settings", settings_req(settings));
  const std::string text = testing::read_text(app_settings_file());
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"payload\": {\n    \"theme\": "))
      << text;
  // The comparison with Python cannot stand in for this check: a time written as a bare integer
  // would be read as an integer and printed the same way.
  EXPECT_NE(text.find("\"last_success_at\": 1700000000.0\n"), std::string::npos) << text;
  // Control characters below 0x20 are escaped, with the short form where JSON has one and four
  // lowercase hex digits otherwise. The slash, DEL and U+2028 stand as they are.
  EXPECT_NE(text.find("\"/a\\u0001b\\u001f\\b\\f\\n\\r\\t\\\"\\\\/\x7f\u2028\""), std::string::npos)
      << text;
  expect_python_layout(app_settings_file());

  const fs::path root = open_notebook(app, "Trip.quillmark");
  app.ok("set_bundle_settings",
         {{"req", {{"bundle_root", root.string()}, {"settings", kDefaultBundleSettings}}}});
  // The notebook's file is held to the same layout as the program's own.
  expect_python_layout(root / ".settings" / "settings.json");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SettingsCommandsTest, ARequestOverTheCapIsRefusedAndAuditedWithoutAWrite) {
  // A theme long enough that the compact request is exactly at the cap.
  AppSettings padded;
  // With an empty theme the request has `bare` bytes. Each "t" adds exactly one byte, since it
  // needs no escape, so 1048576 - bare of them bring the request to the cap.
  padded.theme.clear();
  const std::size_t bare = records::to_text(SetAppSettingsRequest{padded}).size();
  padded.theme = std::string(1048576 - bare, 't');
  // The same record as JSON, which the process is sent and which can be made one character longer
  // below.
  Json at_cap = Json::parse(records::to_text(padded));
  // Guards the sum above: if the padding were off, the two requests below would not lie on either
  // side of the limit.
  ASSERT_EQ(records::to_text(SetAppSettingsRequest{padded}).size(), 1048576u);

  Headless app(data_.path());
  // A request of exactly 1048576 bytes is still accepted.
  EXPECT_EQ(app.ok("set_app_settings", settings_req(at_cap)), nullptr);
  const std::string stored = testing::read_text(app_settings_file());
  // One more character makes 1048577 bytes, the number the audit line reports.
  at_cap["theme"] = at_cap["theme"].get<std::string>() + "t";
  EXPECT_EQ(app.err("set_app_settings", settings_req(at_cap)),
            "settings payload exceeds 1048576 byte cap");
  EXPECT_EQ(testing::read_text(app_settings_file()), stored);
  EXPECT_EQ(app.finish(), 0);

  EXPECT_EQ(settings_events(),
            (std::vector<std::string>{
                "settings_changed_app scope=app schema_version=1",
                "settings_payload_too_large scope=app observed_bytes=1048577 cap_bytes=1048576"}));
  const auto refused = trail_lines_with("settings_payload_too_large");
  // Stops the test here if there is no such line, since the next check reads the first one.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("WARN"), std::string::npos) << refused[0];
}

// Goes through the notebook's settings in turn: no file, files that are refused on reading, a
// save, a folder that is not registered, and a request that is too large.
TEST_F(SettingsCommandsTest, NotebookSettingsFollowTheirRecordAndTheRegisteredRoot) {
  Headless app(data_.path());
  const fs::path root = open_notebook(app, "Trip.quillmark");
  const fs::path file = root / ".settings" / "settings.json";
  const Json get_args = {{"req", {{"bundle_root", root.string()}}}};
  // Takes the folder as an argument because the test also sends an unregistered and an oversized
  // one.
  auto set_args = [&](const Json& settings, const fs::path& bundle) {
    return Json{{"req", {{"bundle_root", bundle.string()}, {"settings", settings}}}};
  };

  EXPECT_EQ(app.ok("get_bundle_settings", get_args).dump(), kDefaultBundleSettings.dump());
  EXPECT_FALSE(fs::exists(root / ".settings")) << "reading creates nothing";

  // The file's record: both first fields required, words matched exactly.
  fs::create_directory(root / ".settings");
  const struct {
    std::string payload;
    std::string message;
  } refused[] = {
      {R"({"h1_default_enabled":true})",
       "settings malformed: payload parse: missing field `page_layout_mode`"},
      {R"({"h1_default_enabled":true,"page_layout_mode":"Reflow"})",
       "settings malformed: payload parse: unknown variant `Reflow`, expected `reflow` or "
       "`fixed_width`"},
      {R"({"h1_default_enabled":true,"page_layout_mode":"reflow","link_highlight_mode":"HOVER"})",
       "settings malformed: payload parse: unknown variant `HOVER`, expected `persistent` or "
       "`hover`"},
  };
  // Each payload is put in a valid envelope, so the errors come from the record itself.
  for (const auto& r : refused) {
    testing::write_text(file, R"({"schema_version":1,"payload":)" + r.payload + "}");
    const Json err = app.err("get_bundle_settings", get_args);
    EXPECT_TRUE(err.get<std::string>().starts_with(r.message)) << err;
  }
  // Takes the test's own folder away, so the save below has to create it again.
  fs::remove_all(root / ".settings");

  // The set command reads the link highlight mode leniently.
  const Json sent =
      with(kDefaultBundleSettings,
           {{"hide_canvas_frames", true}, {"link_highlight_mode", "HOVER"}, {"extra", 1}});
  // "HOVER" is not an exact match and becomes "persistent" here, where the same word in a file is
  // an error. The unknown member `extra` is dropped, and the changed hide_canvas_frames is kept.
  EXPECT_EQ(app.ok("set_bundle_settings", set_args(sent, root)), nullptr);
  // Pins the whole file: the envelope, the order of the members, two spaces a level and no line
  // break at the end.
  EXPECT_EQ(testing::read_text(file),
            "{\n  \"schema_version\": 1,\n  \"payload\": {\n"
            "    \"h1_default_enabled\": true,\n    \"page_layout_mode\": \"reflow\",\n"
            "    \"hide_original_on_convert\": false,\n"
            "    \"column_clear_clears_matching_cells\": true,\n"
            "    \"hide_canvas_frames\": true,\n    \"link_highlight_mode\": \"persistent\"\n"
            "  }\n}");
  // The save leaves no temporary file beside the settings.
  EXPECT_EQ(testing::names_in(root / ".settings"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(app.ok("get_bundle_settings", get_args)["hide_canvas_frames"], true);

  // Another notebook's folder is not the registered root.
  const fs::path other = base_ / "Other.quillmark";
  // The folder exists but was never opened, so the refusals below are due to the registration and
  // not to a missing folder.
  fs::create_directory(other);
  EXPECT_EQ(app.err("set_bundle_settings", set_args(kDefaultBundleSettings, other)),
            "bundle not opened");
  EXPECT_EQ(app.err("get_bundle_settings", {{"req", {{"bundle_root", other.string()}}}}),
            "bundle not opened");
  EXPECT_FALSE(fs::exists(other / ".settings"));

  // The size is checked before the root.
  const std::string huge = "/" + std::string(2 << 20, 'a');
  // `huge` has 2097153 characters, which alone is over the cap, and it is not registered either.
  // The answer names the size, which shows which check comes first.
  EXPECT_EQ(app.err("set_bundle_settings", set_args(kDefaultBundleSettings, huge)),
            "settings payload exceeds 1048576 byte cap");
  EXPECT_EQ(app.finish(), 0);

  // The expected size is worked out from the same request as a record. Its settings are left at
  // their defaults, so this relies on those taking as many bytes as kDefaultBundleSettings.
  EXPECT_EQ(settings_events(),
            (std::vector<std::string>{
                "settings_changed_bundle scope=bundle schema_version=1",
                "settings_payload_too_large scope=bundle observed_bytes=" +
                    std::to_string(records::to_text(SetBundleSettingsRequest{huge, {}}).size()) +
                    " cap_bytes=1048576"}));
  // These lines belong to another area of the trail, which is why the list above does not hold
  // them.
  EXPECT_EQ(trail_lines_with("bundle_root_not_registered").size(), 2u)
      << "the two refusals of the other folder, not the oversized request";
}

// Puts a linked folder, a linked file and a FIFO in turn where the notebook's settings belong;
// each must give an error and not be followed or waited for.
TEST_F(SettingsCommandsTest, ANotebooksLinksAndFifosAreRefusedAtOnce) {
  Headless app(data_.path());
  const fs::path root = open_notebook(app, "Trip.quillmark");
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  // The target holds valid settings, so a program that followed the link would answer with them,
  // and the test would see a reply where it expects an error.
  testing::write_text(elsewhere / "settings.json",
                      R"({"schema_version":1,"payload":{"h1_default_enabled":false,)"
                      R"("page_layout_mode":"fixed_width"}})");
  const Json get_args = {{"req", {{"bundle_root", root.string()}}}};
  const Json set_args = {
      {"req", {{"bundle_root", root.string()}, {"settings", kDefaultBundleSettings}}}};

  fs::create_directory_symlink(elsewhere, root / ".settings");
  // The number 40 is Linux's ELOOP, which a no-follow open gives for a link. Reading reports the
  // stage "read", and the save below already stops at "create_dir".
  EXPECT_EQ(app.err("get_bundle_settings", get_args),
            "settings io error during read: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(app.err("set_bundle_settings", set_args),
            "settings io error during create_dir: Too many levels of symbolic links (os error 40)");
  // The refused save put no new file into the folder behind the link.
  EXPECT_EQ(testing::names_in(elsewhere), std::vector<std::string>{"settings.json"});
  // Removes the link itself, not the folder it points to, whose file is needed for the next link.
  fs::remove(root / ".settings");

  fs::create_directory(root / ".settings");
  // Now the folder is real and only the file is a link, so the last part of the path has to be
  // checked as well.
  fs::create_symlink(elsewhere / "settings.json", root / ".settings" / "settings.json");
  EXPECT_EQ(app.err("get_bundle_settings", get_args),
            "settings io error during read: Too many levels of symbolic links (os error 40)");
  fs::remove(root / ".settings" / "settings.json");

  // Nobody will ever write into this FIFO: an ordinary open would wait.
  ASSERT_EQ(::mkfifo((root / ".settings" / "settings.json").c_str(), 0644), 0);
  // The message has no system error number, because the refusal goes by the kind of file and not
  // by a failed call.
  EXPECT_EQ(app.err("get_bundle_settings", get_args),
            "settings io error during read: not a regular file");
  EXPECT_EQ(app.finish(), 0);
}

TEST_F(SettingsCommandsTest, WhatStandsInTheWayOfASaveStopsItWithItsStage) {
  Headless app(data_.path());
  const Json settings = with(kDefaultAppSettings, {{"theme", "light"}});
  fs::create_directories(app_files().parent_path());

  // A plain file where the folder belongs: nothing is written.
  testing::write_text(app_files(), "not a folder");
  const Json refused = app.err("set_app_settings", settings_req(settings));
  EXPECT_TRUE(refused.get<std::string>().starts_with("settings io error during create_dir: "))
      << refused;
  EXPECT_EQ(testing::read_text(app_files()), "not a folder");
  fs::remove(app_files());

  // A folder under the file's name: the rename fails, the folder stays as it
  // was and no temporary file is left.
  fs::create_directories(app_settings_file() / "inside");
  // The new text is put in place by a rename, and a file cannot be renamed over a folder; the
  // stage is therefore "persist", after the temporary file was made.
  EXPECT_EQ(app.err("set_app_settings", settings_req(settings)),
            "settings io error during persist: Is a directory (os error 21)");
  // Reading meets the same folder and reports it as an error; the defaults are not given in its
  // place.
  EXPECT_EQ(app.err("get_app_settings"),
            "settings io error during read: Is a directory (os error 21)");
  // A temporary file left by the failed save would show up as a second name here.
  EXPECT_EQ(testing::names_in(app_files()), std::vector<std::string>{"app-settings.json"});
  // The folder in the way keeps its contents.
  EXPECT_EQ(testing::names_in(app_settings_file()), std::vector<std::string>{"inside"});
  EXPECT_EQ(app.finish(), 0);
  EXPECT_TRUE(settings_events().empty()) << "a failed save is not audited";
}

}  // namespace
}  // namespace qm::desktop
