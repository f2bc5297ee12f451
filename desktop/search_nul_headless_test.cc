// A NUL typed inside a search word, through the real `quillmark --headless`:
// both query languages refuse the word with a notice on its span and give no
// tree, and a tree sent with such a word is refused by the tree check
// instead of failing in the full-text engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/process/headless.h"
#include "testing/test_support.h"

namespace qm::desktop::search_nul_headless_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::Headless;

const std::string kNulWord("tr\0am", 5);

Json parse_req(const std::string& text, std::string_view mode) {
  return {{"req", {{"text", text}, {"mode", mode}}}};
}
Json search_req(Json condition) {
  return {{"req",
           {{"query", {{"op", "leaf"}, {"leaf", std::move(condition)}}},
            {"limit", 20},
            {"offset", 0}}}};
}

TEST(SearchNul, BothLanguagesRefuseTheWordAndTheTreeCheckRefusesTheLeaf) {
  testing::TempDir data;
  testing::TempDir dir;
  Headless app(data.path());
  const std::string root = testing::open_root(app, fs::canonical(dir.path()) / "Trip.quillmark");
  testing::append_node(app, "page", root, "tram");

  const Json refused = {
      {"query", nullptr},
      {"diagnostics",
       {{{"start", 5}, {"end", 10}, {"message", "a word contains a NUL character"}}}}};
  for (const std::string_view mode : {"advanced", "plain"}) {
    const Json parsed = app.ok("parse_search_query", parse_req("tram " + kNulWord, mode));
    EXPECT_EQ(parsed, refused) << mode;
  }
  const Json phrase = app.ok("parse_search_query", parse_req("\"a " + kNulWord + "\"", "advanced"));
  EXPECT_EQ(phrase["query"], nullptr) << phrase.dump();

  const Json text_leaf = {{"kind", "text"}, {"token", kNulWord}, {"prefix", false}};
  const Json prefix_leaf = {{"kind", "text"}, {"token", kNulWord}, {"prefix", true}};
  const Json phrase_leaf = {{"kind", "phrase"}, {"words", {"a", kNulWord}}};
  for (const Json& leaf : {text_leaf, prefix_leaf, phrase_leaf}) {
    const Json answer = app.err("search_query", search_req(leaf));
    EXPECT_EQ(answer, "search query contains an invalid filter") << leaf.dump();
  }
  // The word without its NUL finds the page.
  const Json found =
      app.ok("search_query", search_req({{"kind", "text"}, {"token", "tram"}, {"prefix", false}}));
  EXPECT_EQ(found["returned"], 1) << found.dump();
  EXPECT_EQ(app.finish(), 0);
}

}  // namespace
}  // namespace qm::desktop::search_nul_headless_test
