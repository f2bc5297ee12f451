// A notebook with something of every kind in it, made through the program
// under test, and everything it shows read back through the program: for
// tests that compare a notebook with a copy of it (a restored backup).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/program.h"
#include "testing/test_support.h"

namespace qm::testing {

// The request of a canvas placed on `page`, with `fields` of its own.
inline Headless::Json placed_canvas(Headless::Json fields, std::string_view page) {
  fields.update({{"page_id", page},
                 {"x", 0},
                 {"y", 0},
                 {"width", 300},
                 {"height", 200},
                 {"z_index", 0},
                 {"settings", "{}"}});
  return req(fields);
}

namespace notebook_contents_detail {

inline constexpr std::string_view kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:museum@example.com\r\nDTSTAMP:20240101T000000Z\r\n"
    "DTSTART:20240310T090000Z\r\nDTEND:20240310T100000Z\r\nSUMMARY:Museum\r\n"
    "LOCATION:Pergamon\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240301\r\nSUMMARY:Arrival\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

}  // namespace notebook_contents_detail

// Fills the open notebook whose root is `root`: two pages, a rich-text
// document and a picture on the first, a table and a calendar on the
// second, a tag on the first page. Source files go into `files`.
inline void fill_notebook(Headless& app, const std::string& root,
                          const std::filesystem::path& files) {
  using namespace notebook_contents_detail;
  const std::string day1 = append_node(app, "page", root, "Day 1");
  const std::string day2 = append_node(app, "page", root, "Day 2");
  const std::string text = app.ok("create_rich_text_instance", placed_canvas({}, day1))["id"];
  app.ok("set_rich_text_instance_doc",
         req({{"instance_id", text}, {"data", R"({"type":"doc","content":[{"text":"hi"}]})"}}));
  const std::filesystem::path red = files / "red.png";
  EXPECT_EQ(run_program({"convert", "-size", "40x30", "xc:red", red.string()}).status, 0);
  app.event({{"event", "drop"}, {"paths", {red.string()}}});
  const std::string hash = app.ok("add_photo", req({{"path", red.string()}}))["blob_sha256"];
  place_canvas(app, day1, hash);
  app.ok("paste_dataset", placed_canvas({{"text", "name,age\nAda,36\nAlan,41\n"}}, day2));
  const std::filesystem::path ics = files / "trip.ics";
  write_text(ics, kCalendar);
  app.event({{"event", "drop"}, {"paths", {ics.string()}}});
  app.ok("add_ics", placed_canvas({{"path", ics.string()}}, day2));
  const std::string tag = app.ok("create_or_get_tag", req({{"name", "Travel"}}))["id"];
  app.ok("apply_tag", req({{"tag_id", tag}, {"source_kind", "node"}, {"source_id", day1}}));
}

// How large a notebook fill_journal makes: pages in all, and photos dropped
// in all (the last with the first one's bytes).
struct JournalShape {
  int pages = 40;
  int photos = 20;
};

// A picture of `files` with bytes of its own, made with ImageMagick.
inline std::filesystem::path drawn_photo(const std::filesystem::path& files, int n) {
  const std::filesystem::path photo = files / ("photo-" + std::to_string(n) + ".png");
  const std::string colour = "rgb(" + std::to_string(n * 7 % 256) + "," +
                             std::to_string(n * 13 % 256) + "," + std::to_string(n * 29 % 256) +
                             ")";
  EXPECT_EQ(run_program({"convert", "-size", "40x30", "xc:" + colour, photo.string()}).status, 0);
  return photo;
}

// Drops the photo at `path` on the window and places it on `page` at `x`;
// answers the canvas.
inline Headless::Json drop_photo(Headless& app, std::string_view page,
                                 const std::filesystem::path& path, int x = 0) {
  app.event({{"event", "drop"}, {"paths", {path.string()}}});
  const std::string hash = app.ok("add_photo", req({{"path", path.string()}}))["blob_sha256"];
  return place_canvas(app, page, hash, {.x = x});
}

// Fills the open notebook whose root is `root` the way a journal grows:
// what fill_notebook makes, then pages up to `shape.pages` (every fourth
// with a rich-text note), a sketch with a stroke, a dropped CSV table and
// photos up to `shape.photos`, one to a page, the last a second drop of the
// first photo's bytes; the Travel tag on a second page too. Source files go
// into `files`.
inline void fill_journal(Headless& app, const std::string& root, const std::filesystem::path& files,
                         JournalShape shape = {}) {
  using namespace notebook_contents_detail;
  fill_notebook(app, root, files);
  std::vector<std::string> pages;
  for (const Headless::Json& page : app.ok("get_children", req({{"parent_id", root}}))) {
    pages.push_back(page["id"]);
  }
  while (static_cast<int>(pages.size()) < shape.pages) {
    const std::string name = "Day " + std::to_string(pages.size() + 1);
    pages.push_back(append_node(app, "page", root, name));
    if (pages.size() % 4 == 0) {
      const std::string note =
          app.ok("create_rich_text_instance", placed_canvas({}, pages.back()))["id"];
      const std::string doc =
          R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text",)"
          R"("text":"lighthouse note )" +
          std::to_string(pages.size()) + R"("}]}]})";
      app.ok("set_rich_text_instance_doc", req({{"instance_id", note}, {"data", doc}}));
    }
  }
  const std::string sketch = app.ok("create_sketch_instance", placed_canvas({}, pages[2]))["id"];
  app.ok("set_sketch_instance_doc",
         req({{"instance_id", sketch}, {"data", R"({"v":1,"strokes":[[1,2,3],[4,5,6]]})"}}));
  const std::filesystem::path csv = files / "ferries.csv";
  write_text(csv, "ferry,departs\nAurora,08:15\nBorealis,17:40\n");
  app.event({{"event", "drop"}, {"paths", {csv.string()}}});
  app.ok("add_dataset", placed_canvas({{"path", csv.string()}}, pages[3]));
  // fill_notebook dropped one photo (red.png) already.
  for (int n = 2; n < shape.photos; ++n) {
    drop_photo(app, pages[static_cast<std::size_t>(n) % pages.size()], drawn_photo(files, n), n);
  }
  const std::filesystem::path again = files / "red-again.png";
  std::filesystem::copy_file(files / "red.png", again);
  drop_photo(app, pages[4], again);
  const std::string tag = app.ok("create_or_get_tag", req({{"name", "Travel"}}))["id"];
  app.ok("apply_tag", req({{"tag_id", tag}, {"source_kind", "node"}, {"source_id", pages[5]}}));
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
      } else if (kind == "sketch") {
        content = app.ok("get_sketch_instance", req({{"instance_id", id}}));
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
