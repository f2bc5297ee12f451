// Process-level tests that pages made by copying are searchable at once:
// the real `quillmark --headless` makes a page with a rich-text canvas, then
// a template of it, a page from that template and a copy of its canvases
// onto another page, and after each the program's own `search_query` finds
// the new page by a word of its name and its canvas by a word of its text,
// with no rebuild of the index in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/process/headless.h"
#include "testing/process/sqlite3_shell.h"
#include "testing/process/trip_notebook.h"
#include "testing/test_support.h"

namespace qm::desktop::template_search_headless_test {
namespace {

using Json = nlohmann::ordered_json;
using testing::append_node;
using testing::Headless;
using testing::req;
using testing::sql_text;

// "kind:id" of every hit of the word `token`, sorted.
std::vector<std::string> hits(Headless& app, std::string_view token) {
  const Json query = {{"op", "leaf"},
                      {"leaf", {{"kind", "text"}, {"token", token}, {"prefix", false}}}};
  const Json page = app.ok("search_query", req({{"query", query}, {"limit", 50}, {"offset", 0}}));
  std::vector<std::string> keys;
  for (const Json& hit : page["hits"]) {
    keys.push_back(hit["item_kind"].get<std::string>() + ":" + hit["item_id"].get<std::string>());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

class TemplateSearchTest : public testing::TripNotebookTest {
 protected:
  // The one canvas on `page`.
  std::string canvas_on(std::string_view page) const {
    return sql("SELECT id FROM canvas_instances WHERE page_id = " + sql_text(page));
  }
};

TEST_F(TemplateSearchTest, EveryPageCopyIsFoundByItsNameAndItsTextAtOnce) {
  Headless app(data_.path());
  const std::string root = open_trip(app);
  const std::string page = append_node(app, "page", root, "Harbour walk");
  const std::string other = append_node(app, "page", root, "Empty");
  // Kept by the template, so that every copy holds the text.
  const std::string text = app.ok("create_rich_text_instance",
                                  req({{"page_id", page},
                                       {"x", 0},
                                       {"y", 0},
                                       {"width", 300},
                                       {"height", 200},
                                       {"z_index", 0},
                                       {"settings", R"({"templateKeepContent":true})"}}))["id"];
  app.ok("set_rich_text_instance_doc",
         req({{"instance_id", text},
              {"data", R"({"type":"doc","content":[{"type":"paragraph","content":[)"
                       R"({"type":"text","text":"Past the lighthouse"}]}]})"}}));
  std::vector<std::string> pages{"node:" + page};
  std::vector<std::string> canvases{"canvas:" + text};
  ASSERT_EQ(hits(app, "harbour"), pages);
  ASSERT_EQ(hits(app, "lighthouse"), canvases);

  const std::string made = app.ok("make_template", req({{"source_page_id", page}}))["id"];
  pages.push_back("node:" + made);
  canvases.push_back("canvas:" + canvas_on(made));
  EXPECT_EQ(hits(app, "harbour"), sorted(pages)) << "make_template";
  EXPECT_EQ(hits(app, "lighthouse"), sorted(canvases)) << "make_template";

  const std::string from =
      app.ok("new_from_template", req({{"template_page_id", made}, {"parent_id", root}}))["id"];
  pages.push_back("node:" + from);
  canvases.push_back("canvas:" + canvas_on(from));
  EXPECT_EQ(hits(app, "harbour"), sorted(pages)) << "new_from_template";
  EXPECT_EQ(hits(app, "lighthouse"), sorted(canvases)) << "new_from_template";

  const Json copied =
      app.ok("copy_page_canvases", req({{"source_page_id", page}, {"dest_page_id", other}}));
  EXPECT_EQ(copied, Json(1));
  canvases.push_back("canvas:" + canvas_on(other));
  EXPECT_EQ(hits(app, "lighthouse"), sorted(canvases)) << "copy_page_canvases";
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::template_search_headless_test
