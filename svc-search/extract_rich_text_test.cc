#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "svc-search/extract.h"
#include "testing/test_support.h"

namespace qm::extract {
namespace {

using search_index::Field;
using search_index::SourceKind;

struct Texts {
  std::optional<std::string> title;
  std::optional<std::string> body;
  friend bool operator==(const Texts&, const Texts&) = default;
};

std::ostream& operator<<(std::ostream& os, const Texts& t) {
  return os << "title " << ::testing::PrintToString(t.title) << ", body "
            << ::testing::PrintToString(t.body);
}

// The rows of a document as title and body, checking what every row carries.
Texts texts_of(std::string_view document) {
  Texts out;
  for (const IndexRow& row : rich_text_rows("page", "canvas", document)) {
    EXPECT_EQ(row.source_kind, SourceKind::canvas);
    EXPECT_EQ(row.source_id, "canvas");
    EXPECT_EQ(row.scope, "page");
    EXPECT_TRUE(row.field == Field::title ? !out.title && !out.body : !out.body)
        << "title, then body";
    (row.field == Field::title ? out.title : out.body) = row.text;
  }
  return out;
}

// A document whose root also holds `levels` arrays nested in one another:
// with the root object, `levels` + 1 levels deep.
std::string nested_document(int levels) {
  return R"({"type":"doc","content":[{"type":"text","text":"deep"}],"x":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}";
}

std::string text(std::string_view s) {
  return R"({"type":"text","text":")" + std::string(s) + "\"}";
}
std::string node(std::string_view type, std::string_view content) {
  return R"({"type":")" + std::string(type) + R"(","content":[)" + std::string(content) + "]}";
}
std::string doc(std::string_view content) { return node("doc", content); }

TEST(RichTextRows, TakeHeadingsAsTitleAndTheRestAsBody) {
  const std::string hello_world = node("heading", text("Hello ") + "," + text("world"));
  const struct {
    const char* what;
    std::string document;
    Texts texts;
  } cases[] = {
      {"two texts in a heading, a line feed between", doc(hello_world), {"Hello \nworld", {}}},
      {"a heading and a paragraph",
       doc(hello_world + "," + node("paragraph", text("Body"))),
       {"Hello \nworld", "Body"}},
      {"text deep under a heading",
       doc(node("heading", node("span", node("em", text("Deep"))))),
       {"Deep", {}}},
      {"a numFmt's raw, its content ignored",
       doc(node("paragraph", text("Total") +
                                 R"(,{"type":"numFmt","attrs":{"raw":"12.5"},"content":[)" +
                                 text("hidden") + "]}")),
       {{}, "Total\n12.5"}},
      {"a numFmt in a heading",
       doc(node("heading", R"({"type":"numFmt","attrs":{"raw":"7"}})")),
       {"7", {}}},
      {"a text node's content ignored",
       doc(R"({"type":"text","text":"shown","content":[)" + text("hidden") + "]}"),
       {{}, "shown"}},
      {"texts kept as they stand", doc(node("paragraph", text("  padded  "))), {{}, "  padded  "}},
      {"blank and empty texts only",
       doc(node("paragraph", text("  ") + "," + text("")) + "," + node("heading", text("\\u3000"))),
       {}},
      {"no text at all", doc(""), {}},
      {"children that are not objects, types that are not strings",
       doc(R"(1,"s",null,{"type":5,"content":[)" + text("kept") + "]}"),
       {{}, "kept"}},
      {"a text that is not a string", doc(R"({"type":"text","text":5})"), {}},
      {"root type Doc", R"({"type":"Doc","content":[)" + text("x") + "]}", {}},
      {"root without a type", R"({"content":[)" + text("x") + "]}", {}},
      {"root that is an array", "[" + doc(text("x")) + "]", {}},
      {"not JSON", R"({"type":"doc","content":[)", {}},
      {"trailing characters", doc(text("x")) + "x", {}},
      {"127 levels", nested_document(126), {{}, "deep"}},
      {"128 levels", nested_document(127), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(c.document), c.texts) << c.what;
}

// The front end's editor library writes these documents
// (testdata/prosemirror_documents.mjs with web/node_modules).
std::vector<std::pair<std::string, std::string>> editor_documents() {
  const std::string dir = testing::source_dir();
  const auto run = testing::run_program(
      {"node", dir + "/svc-search/testdata/prosemirror_documents.mjs", dir + "/web"});
  EXPECT_EQ(run.status, 0) << "node and the editor's packages are needed: scripts/install-deps.sh";
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return out;
}

TEST(RichTextRows, ReadDocumentsWrittenByTheEditor) {
  const std::map<std::string, Texts> expected = {
      {"headings", {"Quarterly \nplan\nRisks", "Revenue grew.\nNone known."}},
      {"nested_lists", {{}, "One\nOne, first\nOne, second\nDeepest\nTwo"}},
      {"marks",
       {{},
        "plain \nbold\n and \nboth\n \na link\nx = 1\nquoted\nafter a break\n"
        "let x = 1;\nlet y = 2;"}},
      {"empty", {}},
  };
  const auto documents = editor_documents();
  ASSERT_EQ(documents.size(), expected.size());
  for (const auto& [name, json] : documents) {
    ASSERT_TRUE(expected.contains(name)) << name;
    EXPECT_EQ(texts_of(json), expected.at(name)) << name << ": " << json;
  }
}

}  // namespace
}  // namespace qm::extract
