// Test support for process tests that use the search as their witness: what
// `search_query` finds for one word, as sorted item keys ("kind:id").
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process/headless.h"

namespace qm::testing {

// The query tree of one whole word (no prefix).
inline Headless::Json word_query(std::string_view token) {
  return {{"op", "leaf"}, {"leaf", {{"kind", "text"}, {"token", token}, {"prefix", false}}}};
}

// The items the first 50 hits of `query` name, as "item_kind:item_id",
// sorted.
inline std::vector<std::string> search_keys(Headless& app, const Headless::Json& query) {
  const Headless::Json page =
      app.ok("search_query", req({{"query", query}, {"limit", 50}, {"offset", 0}}));
  std::vector<std::string> out;
  for (const Headless::Json& hit : page["hits"]) {
    out.push_back(hit["item_kind"].get<std::string>() + ":" + hit["item_id"].get<std::string>());
  }
  std::ranges::sort(out);
  return out;
}

// The same for one word.
inline std::vector<std::string> search_word(Headless& app, std::string_view word) {
  return search_keys(app, word_query(word));
}

}  // namespace qm::testing
