// A notebook with something of every kind in it, made through the program
// under test, and everything it shows read back through the program: for
// tests that compare a notebook with a copy of it (a restored backup).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::testing {

namespace notebook_contents_detail {

inline constexpr std::string_view kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:museum@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240310T090000Z\r\nDTEND:20240310T100000Z\r\nSUMMARY:Museum\r\n"
    "LOCATION:Pergamon\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240301\r\nSUMMARY:Arrival\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// The request of a canvas placed on `page`, with `fields` of its own.
inline Headless::Json placed(Headless::Json fields, std::string_view page) {
  fields.update({{"page_id", page},
                 {"x", 0},
                 {"y", 0},
                 {"width", 300},
                 {"height", 200},
                 {"z_index", 0},
                 {"settings", "{}"}});
  return req(fields);
}

}  // namespace notebook_contents_detail

// Fills the open notebook whose root is `root`: two pages, a rich-text
// document and a picture on the first, a table and a calendar on the
// second, a tag on the first page. Source files go into `files`.
inline void fill_notebook(Headless& app, const std::string& root,
                          const std::filesystem::path& files) {
  using namespace notebook_contents_detail;
  const std::string day1 = append_node(app, "page", root, "Day 1");
  const std::string day2 = append_node(app, "page", root, "Day 2");
  const std::string text = app.ok("create_rich_text_instance", placed({}, day1))["id"];
  app.ok("set_rich_text_instance_doc",
         req({{"instance_id", text}, {"data", R"({"type":"doc","content":[{"text":"hi"}]})"}}));
  const std::filesystem::path red = files / "red.png";
  EXPECT_EQ(run_program({"convert", "-size", "40x30", "xc:red", red.string()}).status, 0);
  app.event({{"event", "drop"}, {"paths", {red.string()}}});
  const std::string hash = app.ok("add_photo", req({{"path", red.string()}}))["blob_sha256"];
  place_canvas(app, day1, hash);
  app.ok("paste_dataset", placed({{"text", "name,age\nAda,36\nAlan,41\n"}}, day2));
  const std::filesystem::path ics = files / "trip.ics";
  write_text(ics, kCalendar);
  app.event({{"event", "drop"}, {"paths", {ics.string()}}});
  app.ok("add_ics", placed({{"path", ics.string()}}, day2));
  const std::string tag = app.ok("create_or_get_tag", req({{"name", "Travel"}}))["id"];
  app.ok("apply_tag", req({{"tag_id", tag}, {"source_kind", "node"}, {"source_id", day1}}));
}

// What the open notebook shows under `root`: its pages, each canvas with
// what its kind reads back (documents, table rows, calendar events, the
// picture's bytes), and the tags.
inline Headless::Json read_back(Headless& app, const std::string& root) {
  using Json = Headless::Json;
  const Json pages = app.ok("get_children", req({{"parent_id", root}}));
  Json shown = {{"root", root}, {"pages", pages}, {"canvases", Json::array()}};
  for (const Json& page : pages) {
    for (const Json& canvas : app.ok("list_instances", req({{"page_id", page["id"]}}))) {
      const std::string id = canvas["id"];
      const std::string kind = canvas["kind"];
      Json content;
      if (kind == "rich_text") {
        content = app.ok("get_rich_text_instance", req({{"instance_id", id}}));
      } else if (kind == "calendar") {
        content = app.ok("list_calendar_events", req({{"instance_id", id}}));
      } else if (kind == "picture") {
        content = app.ok("get_blob_bytes", req({{"sha256", canvas["source_hash"]}}));
      } else {
        content =
            app.ok("list_dataset",
                   req({{"instance_id", id}, {"sort_col_key", nullptr}, {"descending", false}}));
      }
      shown["canvases"].push_back({{"canvas", canvas}, {"content", content}});
    }
  }
  shown["tags"] = app.ok("list_all_tags", req(Json::object()));
  return shown;
}

}  // namespace qm::testing
